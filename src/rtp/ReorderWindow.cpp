/*
 * Derives the wait from the worst lateness of this period and the one before. Recording a packet
 * and asking for the window both roll the period forward first, so an old peak fades even when no
 * packet is late.
 */
#include "rtp/ReorderWindow.h"

#include <algorithm>

namespace {
// Quantisation of the millisecond clock that stamps the packets.
constexpr int64_t kSlackMs = 2;
}  // namespace

ReorderWindow::ReorderWindow(uint32_t minMs, uint32_t maxMs) { SetBounds(minMs, maxMs); }

void ReorderWindow::SetBounds(uint32_t minMs, uint32_t maxMs) {
  max_ = std::min(maxMs, kLimitMs);
  min_ = std::min(minMs, max_);
  started_ = false;
  current_ = 0;
  // With the default upper bound of 500 this is 166, and FromPeak makes 166 + 83 + 2 = 251 ms of
  // it.
  previous_ = max_ / 3;
}

void ReorderWindow::Roll(int64_t nowMs) {
  if (!started_) {
    started_ = true;
    periodStart_ = nowMs;
    return;
  }
  const int64_t elapsed = nowMs - periodStart_;
  if (elapsed < kPeriodMs) return;
  // A whole quiet period in between: nothing recent to keep.
  previous_ = elapsed >= 2 * kPeriodMs ? 0 : current_;
  current_ = 0;
  periodStart_ = nowMs;
}

void ReorderWindow::Note(int64_t lateMs, int64_t nowMs) {
  Roll(nowMs);
  current_ = std::max(current_, std::min<int64_t>(lateMs, kLimitMs));
}

void ReorderWindow::OnReordered(int64_t lateMs, int64_t nowMs) {
  if (lateMs > 0) Note(lateMs, nowMs);
}

void ReorderWindow::OnLate(int64_t lateMs, int64_t nowMs) {
  if (lateMs < 0) lateMs = GetMs(nowMs);
  Note(lateMs, nowMs);
}

uint32_t ReorderWindow::FromPeak(int64_t peak) const {
  if (max_ == 0) return 0;
  const int64_t window = peak + peak / 2 + kSlackMs;
  // std::clamp needs min_ <= max_, which SetBounds ensures.
  return static_cast<uint32_t>(std::clamp<int64_t>(window, min_, max_));
}

uint32_t ReorderWindow::GetMs(int64_t nowMs) {
  Roll(nowMs);
  return FromPeak(std::max(current_, previous_));
}
