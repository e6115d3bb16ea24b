#include "session/ThreadClock.h"

#include "platform/win/Tick.h"

void ThreadClock::Update() {
  uint64_t cur = ms_.load(std::memory_order_acquire);
  for (;;) {
    // The tick is read after the clock value it is compared with, so a racing update that
    // stored a later tick makes the exchange fail instead of adding almost 2^32 ms.
    const uint32_t tick = GetTickCount();
    const uint32_t delta = tick - static_cast<uint32_t>(cur);
    if (ms_.compare_exchange_weak(cur, cur + delta, std::memory_order_acq_rel, std::memory_order_acquire)) return;
  }
}
