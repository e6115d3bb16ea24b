/*
 * Checks CMemAllocator and the media samples it hands out: property negotiation, commit and
 * decommit, waiting for a buffer, and the state that a sample carries. The tests share one order
 * of calls: SetProperties, then Commit, then Take, and a buffer goes back when the last reference
 * to its sample is dropped. Most use a single buffer, which makes waiting predictable and
 * guarantees that a second Take gets the same buffer again.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <thread>

#include "platform/com/CUnknown.h"
#include "platform/dshow/Allocator.h"

namespace {
ALLOCATOR_PROPERTIES Props(LONG buffers, LONG size, LONG align = 1, LONG prefix = 0) {
  return ALLOCATOR_PROPERTIES{buffers, size, align, prefix};
}

// GetBuffer returns a sample that already carries a reference. Attach adopts it without adding
// another, so dropping the result returns the buffer. On failure s stays null and the result is
// empty.
ComPtr<IMediaSample> Take(IMemAllocator* a, DWORD flags = 0, HRESULT* hr = nullptr) {
  IMediaSample* s = nullptr;
  const HRESULT r = a->GetBuffer(&s, nullptr, nullptr, flags);
  if (hr) *hr = r;
  return ComPtr<IMediaSample>::Attach(s);
}
}  // namespace

TEST(DshowAllocator, GrantsWhatItCanAndCountsOutTheBuffers) {
  auto allocator = MakeComObject<CMemAllocator>();
  // Caps the grant: 3 buffers of 1000 bytes are asked for, 1 of 100 is given, and SetProperties
  // still succeeds. The caller has to look at actual.
  allocator->LimitGrant(1, 100);
  ALLOCATOR_PROPERTIES request = Props(3, 1000), actual{};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  EXPECT_EQ(actual.cBuffers, 1);
  EXPECT_EQ(actual.cbBuffer, 100);

  // An alignment of 3 is not a power of two.
  ALLOCATOR_PROPERTIES badAlign = Props(1, 10, 3);
  EXPECT_EQ(allocator->SetProperties(&badAlign, &actual), VFW_E_BADALIGN);
  EXPECT_EQ(Take(allocator.Get()), nullptr);  // not committed
  ASSERT_EQ(allocator->Commit(), S_OK);
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);

  HRESULT hr;
  auto first = Take(allocator.Get(), 0, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(first->GetSize(), 100);
  // The one buffer is held by first. Without AM_GBF_NOWAIT this call would wait for it and the
  // test would hang.
  Take(allocator.Get(), AM_GBF_NOWAIT, &hr);
  EXPECT_EQ(hr, VFW_E_TIMEOUT);

  allocator->Decommit();
  // Decommit does not take back a buffer that is out, so the properties stay locked until first is
  // released.
  EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);
  first.Reset();
  EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
}

TEST(DshowAllocator, AlignsAfterThePrefix) {
  auto allocator = MakeComObject<CMemAllocator>();
  // The pointer itself has to be a multiple of 64, with 12 usable bytes in front of it. One buffer
  // needs 12 + 100 = 112 bytes, which is no multiple of 64, so the second one shows that the
  // spacing is rounded up too.
  ALLOCATOR_PROPERTIES request = Props(2, 100, 64, 12), actual{};
  ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
  ASSERT_EQ(allocator->Commit(), S_OK);
  auto a = Take(allocator.Get()), b = Take(allocator.Get());
  for (auto* s : {a.Get(), b.Get()}) {
    BYTE* p = nullptr;
    ASSERT_EQ(s->GetPointer(&p), S_OK);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    p[-12] = 1;  // the prefix is there (ASan checks)
    p[99] = 1;
  }
}

TEST(DshowAllocator, WaitersWakeOnReturnedBufferOrDecommit) {
  auto allocator = MakeComObject<CMemAllocator>();
  ALLOCATOR_PROPERTIES request = Props(1, 16), actual{};
  allocator->SetProperties(&request, &actual);
  allocator->Commit();
  auto held = Take(allocator.Get());

  // Whether the waiter is already blocked or not, it gets the buffer once it is returned.
  auto waiter = std::async(std::launch::async, [&] {
    HRESULT hr;
    auto s = Take(allocator.Get(), 0, &hr);
    return hr;
  });
  held.Reset();
  // The waiter's sample is destroyed before its result is ready, so the buffer is back and the
  // next Take cannot block.
  EXPECT_EQ(waiter.get(), S_OK);

  held = Take(allocator.Get());
  auto cut = std::async(std::launch::async, [&] {
    HRESULT hr;
    Take(allocator.Get(), 0, &hr);
    return hr;
  });
  // Works at either moment: a waiter already blocked is woken, and one that comes later finds the
  // allocator decommitted.
  allocator->Decommit();
  EXPECT_EQ(cut.get(), VFW_E_NOT_COMMITTED);
}

TEST(DshowAllocator, SampleKeepsItsAllocatorAlive) {
  // Counts are compared with this value, because other objects may be alive in the process.
  const long before = CUnknown::ObjectCount();
  ComPtr<IMediaSample> sample;
  {
    auto allocator = MakeComObject<CMemAllocator>();
    ALLOCATOR_PROPERTIES request = Props(1, 8), actual{};
    allocator->SetProperties(&request, &actual);
    allocator->Commit();
    sample = Take(allocator.Get());
  }
  BYTE* p = nullptr;
  sample->GetPointer(&p);
  p[7] = 0xAA;  // still valid memory
  // The local pointer is gone, yet one counted object remains until the sample is released.
  EXPECT_EQ(CUnknown::ObjectCount(), before + 1);
  sample.Reset();
  EXPECT_EQ(CUnknown::ObjectCount(), before);
}

TEST(DshowSample, TimesFlagsAndLengthAndAFreshStateOnReuse) {
  auto allocator = MakeComObject<CMemAllocator>();
  ALLOCATOR_PROPERTIES request = Props(1, 32), actual{};
  allocator->SetProperties(&request, &actual);
  allocator->Commit();
  auto s = Take(allocator.Get());
  REFERENCE_TIME start = 0, stop = 0;
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);

  // A start without a stop is reported as one unit long, 100 to 101, with its own success code. A
  // missing start clears both times, whatever the stop is.
  const struct {
    bool giveStart, giveStop;
    HRESULT expected;
    REFERENCE_TIME start, stop;
  } times[] = {
      {true, true, S_OK, 100, 200},
      {true, false, VFW_S_NO_STOP_TIME, 100, 101},
      {false, true, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0},
  };
  for (const auto& t : times) {
    REFERENCE_TIME a = 100, b = 200;
    s->SetTime(t.giveStart ? &a : nullptr, t.giveStop ? &b : nullptr);
    start = stop = 0;
    EXPECT_EQ(s->GetTime(&start, &stop), t.expected);
    if (SUCCEEDED(t.expected)) {
      EXPECT_EQ(start, t.start);
      EXPECT_EQ(stop, t.stop);
    }
  }
  LONGLONG ms = 0, me = 0;
  EXPECT_EQ(s->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
  LONGLONG a = 5, b = 6;
  s->SetMediaTime(&a, &b);
  EXPECT_EQ(s->GetMediaTime(&ms, &me), S_OK);
  EXPECT_EQ(me, 6);

  s->SetSyncPoint(TRUE);
  s->SetDiscontinuity(TRUE);
  s->SetPreroll(TRUE);
  EXPECT_EQ(s->IsSyncPoint(), S_OK);
  EXPECT_EQ(s->IsDiscontinuity(), S_OK);
  EXPECT_EQ(s->IsPreroll(), S_OK);
  s->SetPreroll(FALSE);
  EXPECT_EQ(s->IsPreroll(), S_FALSE);
  EXPECT_EQ(s->IsSyncPoint(), S_OK);

  // The buffer has 32 bytes: 33 and -1 are refused, while 32 itself is allowed.
  EXPECT_EQ(s->SetActualDataLength(33), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
  EXPECT_EQ(s->SetActualDataLength(32), S_OK);
  EXPECT_EQ(s->GetActualDataLength(), 32);

  // Sets a time once more, so that the clean state after reuse is due to the handing out and not
  // to the last table row, which cleared it.
  REFERENCE_TIME t = 1;
  s->SetTime(&t, &t);
  s.Reset();
  s = Take(allocator.Get());  // the same buffer, handed out clean
  EXPECT_EQ(s->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
  EXPECT_EQ(s->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
  EXPECT_EQ(s->IsSyncPoint(), S_FALSE);
  EXPECT_EQ(s->IsDiscontinuity(), S_FALSE);
  EXPECT_EQ(s->GetActualDataLength(), 0);
}

TEST(DshowSample, CarriesACopyOfATypeChangeUntilClearedOrHandedOutAgain) {
  auto allocator = MakeComObject<CMemAllocator>();
  ALLOCATOR_PROPERTIES request = Props(1, 8), actual{};
  allocator->SetProperties(&request, &actual);
  allocator->Commit();
  auto s = Take(allocator.Get());
  // A non-null start value makes it visible that GetMediaType writes null when there is no type.
  AM_MEDIA_TYPE* got = reinterpret_cast<AM_MEDIA_TYPE*>(1);
  EXPECT_EQ(s->GetMediaType(&got), S_FALSE);
  EXPECT_EQ(got, nullptr);

  CMediaType changed(&MEDIATYPE_Video);
  const BYTE format[3] = {1, 2, 3};
  changed.SetFormat(format, sizeof format);
  ASSERT_EQ(s->SetMediaType(&changed), S_OK);
  changed.ResetFormatBuffer();  // the sample keeps its own copy
  ASSERT_EQ(s->GetMediaType(&got), S_OK);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->majortype, MEDIATYPE_Video);
  ASSERT_EQ(got->cbFormat, 3u);
  EXPECT_EQ(got->pbFormat[2], 3);
  // GetMediaType gives the caller a copy of its own, which the caller has to free.
  DeleteMediaType(got);

  EXPECT_EQ(s->SetMediaType(nullptr), S_OK);
  EXPECT_EQ(s->GetMediaType(&got), S_FALSE);
  s->SetMediaType(&changed);
  s.Reset();
  s = Take(allocator.Get());
  EXPECT_EQ(s->GetMediaType(&got), S_FALSE);
}
