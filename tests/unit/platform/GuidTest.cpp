/*
 * Checks four small platform pieces: GUID text conversion, reference counting in the COM pointer,
 * saving and restoring the system error values, and the replaceable tick counter. The pointer test
 * runs against a stack object that records its own count, so the outcome can be read after the
 * pointers are gone. The tick test swaps in a fake source and has to put the real one back before
 * it ends.
 */
#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/com/Guid.h"
#include "platform/win/LastError.h"
#include "platform/win/Tick.h"

TEST(Guid, ParsesAndFormatsRegistryText) {
  constexpr GUID filter = MakeGuid("5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57");
  EXPECT_EQ(filter.Data1, 0x5D0E2C41u);
  EXPECT_EQ(filter.Data4[7], 0x57);
  EXPECT_EQ(GuidToString(filter), "{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57}");
  for (const char* text : {"{5d0e2c41-7a93-4f16-b8e2-3c9a1f6d0b57}", "5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57"}) {
    auto g = GuidFromString(text);
    ASSERT_TRUE(g) << text;
    EXPECT_EQ(*g, filter);
  }
  for (const char* bad : {"", "{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B5}", "{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B5G}",
                          "{5D0E2C41x7A93-4F16-B8E2-3C9A1F6D0B57}", "(5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57)"}) {
    EXPECT_FALSE(GuidFromString(bad)) << bad;
  }
  EXPECT_NE(std::hash<GUID>{}(filter), std::hash<GUID>{}(GUID_NULL));
}

namespace {
// Counts how often its count reached zero instead of deleting itself, so a double release shows.
struct Counted : IUnknown {
  // Starts at 1 for the creator's reference, which Attach takes over without adding another.
  ULONG refs = 1;
  int zeroes = 0;
  virtual ~Counted() = default;
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid != IID_IUnknown) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG r = --refs;
    if (r == 0) ++zeroes;
    return r;
  }
};
}  // namespace

TEST(ComPtr, CountsReferencesAndReleasesOnce) {
  Counted object;
  {
    auto p = ComPtr<IUnknown>::Attach(&object);
    ComPtr<IUnknown> copy = p;
    ComPtr<IUnknown> viaQi;
    ASSERT_EQ(p.As(viaQi), S_OK);
    // One reference each for p, copy and viaQi; the QueryInterface behind As added the third.
    EXPECT_EQ(static_cast<Counted*>(p.Get())->refs, 3u);
    ComPtr<IUnknown> moved = std::move(copy);
    EXPECT_FALSE(copy);
    // The move hands copy's reference on, so the count stays at 3.
    EXPECT_EQ(static_cast<Counted*>(p.Get())->refs, 3u);
  }
  EXPECT_EQ(object.refs, 0u);
  EXPECT_EQ(object.zeroes, 1);
}

TEST(LastError, IsPerThreadAndRestorable) {
  SetLastError(1804);
  errno = EINTR;
  auto saved = SavedSystemError::Capture();
  // The error value belongs to a thread, so a new one starts at 0 and does not see 1804.
  std::thread([] { EXPECT_EQ(GetLastError(), 0u); }).join();
  SetLastError(5);
  errno = 0;
  saved.Restore();
  EXPECT_EQ(GetLastError(), 1804u);
  EXPECT_EQ(errno, EINTR);
}

namespace {
DWORD g_fakeTick;
DWORD FakeTick() { return g_fakeTick; }
}  // namespace

TEST(Tick, SourceCanBeReplacedForTheWrap) {
  g_fakeTick = 0xFFFFFFF0u;
  SetTickSource(&FakeTick);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  // 0xFFFFFFF0 + 0x20 is 0x100000010, and 32 bits keep 0x10.
  g_fakeTick += 0x20;  // wraps
  EXPECT_EQ(GetTickCount(), 0x10u);
  SetTickSource(nullptr);
  const ULONGLONG a = GetTickCount64();
  Sleep(2);
  EXPECT_GE(GetTickCount64(), a + 1);
}
