/*
 * Checks how CSourceSeeking stores start, stop and rate, when it calls the change hooks and what
 * it keeps when a hook refuses. Seeking implements the hooks so that they count calls, note the
 * start they see and return a result chosen by the test. A change is stored, then the hook runs,
 * and a failure from the hook brings the old values back. A last test covers time formats, the
 * unknown duration and the capability check.
 */
#include <gtest/gtest.h>

#include "platform/dshow/SourceSeeking.h"

namespace {
// CSourceSeeking mixed into something with an IUnknown, with hooks that record and can refuse.
class Seeking final : public CSourceSeeking {
 public:
  Seeking() : CSourceSeeking(&lock_) {}
  // The tests create this object on the stack, so the reference counts are fixed and Release
  // deletes nothing.
  STDMETHOD(QueryInterface)(REFIID, void**) override { return E_NOTIMPL; }
  STDMETHOD_(ULONG, AddRef)() override { return 1; }
  STDMETHOD_(ULONG, Release)() override { return 1; }

  HRESULT ChangeStart() override {
    ++starts;
    // Read inside the hook to prove that the new start is already stored when a pin is told about
    // it.
    seenStart = m_rtStart;
    return refuseStart;
  }
  HRESULT ChangeStop() override {
    ++stops;
    return refuseStop;
  }
  HRESULT ChangeRate() override {
    ++rates;
    return refuseRate;
  }
  void SetCaps(DWORD caps) { m_dwSeekingCaps = caps; }

  int starts = 0, stops = 0, rates = 0;
  REFERENCE_TIME seenStart = -1;
  HRESULT refuseStart = S_OK, refuseStop = S_OK, refuseRate = S_OK;

 private:
  CCritSec lock_;
};

// The stop position reported as long as none has been set.
constexpr REFERENCE_TIME kNoStop = 0x0FFFFFFFFFFFFFFF;
}  // namespace

TEST(DshowSourceSeeking, StoresPositionsAsTheFlagsSayAndCallsTheHooks) {
  // Incremental stops count from the new start: start 100 with stop 20 gives 120. With
  // AM_SEEKING_NoPositioning the passed value is ignored, as in the last row, and no hook is
  // called.
  const struct {
    DWORD startFlags, stopFlags;
    LONGLONG start, stop;
    LONGLONG wantStart, wantStop;
    int starts, stops;
  } cases[] = {
      {AM_SEEKING_AbsolutePositioning, AM_SEEKING_NoPositioning, 300000000, 0, 300000000, kNoStop, 1, 0},
      {AM_SEEKING_NoPositioning, AM_SEEKING_AbsolutePositioning, 0, 50, 0, 50, 0, 1},
      {AM_SEEKING_AbsolutePositioning, AM_SEEKING_AbsolutePositioning, 10, 90, 10, 90, 1, 1},
      {AM_SEEKING_RelativePositioning, AM_SEEKING_NoPositioning, 7, 0, 7, kNoStop, 1, 0},  // from 0
      {AM_SEEKING_AbsolutePositioning, AM_SEEKING_IncrementalPositioning, 100, 20, 100, 120, 1, 1},
      {AM_SEEKING_NoPositioning, AM_SEEKING_NoPositioning, 1, 1, 0, kNoStop, 0, 0},
  };
  for (const auto& c : cases) {
    Seeking s;
    // Copies, because SetPositions takes its values through non-const pointers and may write to
    // them.
    LONGLONG start = c.start, stop = c.stop;
    EXPECT_EQ(s.SetPositions(&start, c.startFlags, &stop, c.stopFlags), S_OK);
    LONGLONG gotStart = -1, gotStop = -1;
    s.GetPositions(&gotStart, &gotStop);
    EXPECT_EQ(gotStart, c.wantStart);
    EXPECT_EQ(gotStop, c.wantStop);
    EXPECT_EQ(s.starts, c.starts);
    EXPECT_EQ(s.stops, c.stops);
    if (c.starts) {
      EXPECT_EQ(s.seenStart, c.wantStart);  // stored before the hook runs
    }
  }

  Seeking s;
  LONGLONG start = 5, stop = 10;
  EXPECT_EQ(s.SetPositions(&start, AM_SEEKING_AbsolutePositioning | AM_SEEKING_ReturnTime, &stop,
                           AM_SEEKING_IncrementalPositioning | AM_SEEKING_ReturnTime),
            S_OK);
  // ReturnTime writes the absolute position back over the increment: 5 + 10 = 15.
  EXPECT_EQ(stop, 15);
  EXPECT_EQ(s.SetPositions(nullptr, AM_SEEKING_AbsolutePositioning, nullptr, 0), E_POINTER);
  // An increment has a meaning for the stop alone; for the start it is refused.
  EXPECT_EQ(s.SetPositions(&start, AM_SEEKING_IncrementalPositioning, nullptr, 0), E_INVALIDARG);
}

TEST(DshowSourceSeeking, RefusedChangeLeavesEverythingAsItWas) {
  for (bool refuseStop : {false, true}) {
    Seeking s;
    LONGLONG start = 100, stop = 200;
    s.SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning);
    s.refuseStart = refuseStop ? S_OK : E_FAIL;
    s.refuseStop = refuseStop ? E_FAIL : S_OK;
    LONGLONG newStart = 999, newStop = 2000;
    EXPECT_EQ(s.SetPositions(&newStart, AM_SEEKING_AbsolutePositioning, &newStop, AM_SEEKING_AbsolutePositioning), E_FAIL);
    LONGLONG gotStart = -1, gotStop = -1;
    s.GetPositions(&gotStart, &gotStop);
    EXPECT_EQ(gotStart, 100);
    EXPECT_EQ(gotStop, 200);
    // The set-up call accounts for one start. The stop hook runs first, so its refusal leaves the
    // count at 1, while a refused start was itself called and makes it 2.
    EXPECT_EQ(s.starts, refuseStop ? 1 : 2);  // a refused stop does not go on to the start
  }

  Seeking s;
  // The hook would still accept here, so this refusal comes from SetRate itself.
  EXPECT_EQ(s.SetRate(0.0), E_INVALIDARG);
  s.refuseRate = E_INVALIDARG;
  EXPECT_EQ(s.SetRate(2.0), E_INVALIDARG);
  double rate = 0;
  s.GetRate(&rate);
  EXPECT_EQ(rate, 1.0);
  s.refuseRate = S_OK;
  EXPECT_EQ(s.SetRate(0.5), S_OK);
  s.GetRate(&rate);
  EXPECT_EQ(rate, 0.5);
}

TEST(DshowSourceSeeking, MediaTimeOnlyAndCapabilitiesByIntersection) {
  Seeking s;
  EXPECT_EQ(s.SetTimeFormat(&TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(s.SetTimeFormat(&TIME_FORMAT_NONE), E_INVALIDARG);
  EXPECT_EQ(s.IsFormatSupported(&FORMAT_None), S_FALSE);
  LONGLONG duration = 0;
  s.GetDuration(&duration);
  EXPECT_EQ(duration, -1);
  EXPECT_EQ(s.GetCurrentPosition(&duration), E_NOTIMPL);
  LONGLONG converted = 0;
  // A null target format stands for the current one, media time, so the value passes through
  // unchanged.
  EXPECT_EQ(s.ConvertTimeFormat(&converted, nullptr, 42, &TIME_FORMAT_MEDIA_TIME), S_OK);
  EXPECT_EQ(converted, 42);
  EXPECT_EQ(s.ConvertTimeFormat(&converted, &TIME_FORMAT_NONE, 42, nullptr), E_INVALIDARG);
  LONGLONG earliest = -5, latest = 0;
  EXPECT_EQ(s.GetAvailable(&earliest, &latest), S_OK);
  EXPECT_EQ(earliest, 0);
  EXPECT_EQ(latest, -1);  // the duration: unknown

  // The answer is the bitwise overlap with 0x37: 0x21 is fully contained, 0x09 keeps 0x01 and
  // gives S_FALSE, and 0x48 has nothing in common and fails.
  s.SetCaps(0x37);
  const struct {
    DWORD asked;
    HRESULT result;
    DWORD left;
  } caps[] = {{0x21, S_OK, 0x21}, {0x09, S_FALSE, 0x01}, {0x48, E_FAIL, 0x00}};
  for (const auto& c : caps) {
    DWORD d = c.asked;
    EXPECT_EQ(s.CheckCapabilities(&d), c.result);
    EXPECT_EQ(d, c.left);
  }
}
