#pragma once
// Small helpers of the RTP code: the receive clock and a rate limit for log lines that a peer can
// trigger once per packet.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace rtp {

// The high-resolution receive clock, in microseconds of the monotonic clock. Microseconds keep
// the "x 1,000,000" interval products of the statistics far from 64-bit overflow.
inline int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}
inline int64_t NowMs() { return NowUs() / 1000; }

// RTP clock ticks to 100-ns units, truncating toward zero like ticks * 10^7 / rate, without
// the 64-bit overflow of that product (a 90 kHz time line overflows it after 118 days).
// A clock rate of 0 gives 0: such a stream has no time line.
inline int64_t TicksToHns(int64_t ticks, uint32_t clockRate) {
  if (clockRate == 0) return 0;
  const int64_t rate = clockRate;
  return (ticks / rate) * 10'000'000 + (ticks % rate) * 10'000'000 / rate;
}

// Lets one line through per interval and counts the ones held back, so that a flood of bad
// packets costs no more than a counter increment. Lock-free: callable under any lock.
class LogRateLimit {
 public:
  explicit LogRateLimit(int64_t intervalMs = 1000) : intervalMs_(intervalMs) {}

  // True when a line may be written now; `suppressed` then tells how many were held back since
  // the last one written.
  bool Allow(int64_t nowMs, uint64_t& suppressed) {
    int64_t last = lastMs_.load(std::memory_order_relaxed);
    if (last != kNever && nowMs - last < intervalMs_) {
      held_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (!lastMs_.compare_exchange_strong(last, nowMs, std::memory_order_relaxed)) {
      held_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    suppressed = held_.exchange(0, std::memory_order_relaxed);
    return true;
  }
  bool Allow(uint64_t& suppressed) { return Allow(NowMs(), suppressed); }
  void Reset() {
    lastMs_.store(kNever, std::memory_order_relaxed);
    held_.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr int64_t kNever = INT64_MIN;
  const int64_t intervalMs_;
  std::atomic<int64_t> lastMs_{kNever};
  std::atomic<uint64_t> held_{0};
};

}  // namespace rtp
