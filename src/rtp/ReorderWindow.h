#pragma once
// How long the packet buffer holds a gap in the sequence numbers before it takes the missing
// packets as lost: long enough for the packets the link reorders, short enough that a true loss
// costs little latency.
//
// The window follows the lateness of reordered packets: how long after a packet numbered after
// it each one arrived (the spread of the link's delay, as far as it reorders), and how long
// after its gap was declared a late packet came. The largest lateness of the last two periods,
// with half again as margin, within [min, max]. Before anything was measured it assumes a third
// of the upper bound (so a window of half of it): a stream's first pictures, the ones that start
// the decoder, are not given up on a guess. Pure: the caller passes the time.
#include <cstdint>

class ReorderWindow {
 public:
  static constexpr uint32_t kDefaultMinMs = 20;
  static constexpr uint32_t kDefaultMaxMs = 500;
  // Bounds beyond this are refused by the settings.
  static constexpr uint32_t kLimitMs = 10000;
  static constexpr int64_t kPeriodMs = 2000;

  explicit ReorderWindow(uint32_t minMs = kDefaultMinMs, uint32_t maxMs = kDefaultMaxMs);

  // A lower bound above the upper one is taken as the upper one; both are capped at kLimitMs.
  // Forgets what was measured. An upper bound of 0 turns the wait off.
  void SetBounds(uint32_t minMs, uint32_t maxMs);
  uint32_t GetMinMs() const { return min_; }
  uint32_t GetMaxMs() const { return max_; }

  // A packet arrived lateMs after one numbered after it.
  void OnReordered(int64_t lateMs, int64_t nowMs);
  // A packet arrived after its gap was declared: lateMs after the gap was first seen, or below
  // 0 when that is not known (the window then grows by half).
  void OnLate(int64_t lateMs, int64_t nowMs);

  // The window now, in milliseconds.
  uint32_t GetMs(int64_t nowMs);

 private:
  void Roll(int64_t nowMs);
  void Note(int64_t lateMs, int64_t nowMs);
  uint32_t FromPeak(int64_t peak) const;

  uint32_t min_ = kDefaultMinMs;
  uint32_t max_ = kDefaultMaxMs;
  bool started_ = false;
  int64_t periodStart_ = 0;
  int64_t current_ = 0;   // largest lateness of this period
  int64_t previous_ = 0;  // of the one before; the assumption until two periods passed
};
