#pragma once
#include <atomic>
#include <cstdint>

// A 64-bit millisecond clock driven by the 32-bit system tick counter. Each update adds the
// ticks since the last one, taken modulo 2^32, so the clock keeps counting across the wrap.
// The clock must be updated at least once per wrap (about 49.7 days) to stay exact.
class ThreadClock {
 public:
  uint64_t Get() const { return ms_.load(std::memory_order_acquire); }
  void Update();

 private:
  std::atomic<uint64_t> ms_{0};
};
