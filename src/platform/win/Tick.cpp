/*
 * Supplies the millisecond tick and sleep calls on top of the C++ standard clock; a replaceable
 * source feeds GetTickCount alone, while the 64-bit counter and Sleep stay on the real clock.
 */
#include "platform/win/Tick.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
std::atomic<TickSource> g_source{nullptr};
}

ULONGLONG GetTickCount64() {
  using namespace std::chrono;
  return static_cast<ULONGLONG>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

DWORD GetTickCount() {
  if (TickSource s = g_source.load(std::memory_order_acquire)) return s();
  // The cast keeps the low 32 bits, so a clock at 4294967301 ms gives 5.
  return static_cast<DWORD>(GetTickCount64());
}

void SetTickSource(TickSource source) { g_source.store(source, std::memory_order_release); }

void Sleep(DWORD ms) {
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
