/*
 * Gives non-Windows builds the Windows tick, sleep and local-time calls on top of the standard C++
 * and POSIX clocks. The replaceable source in g_source feeds GetTickCount alone, so GetTickCount64
 * and Sleep keep to real time even while a test drives the 32-bit counter.
 */
#include "platform/win/Tick.h"

#include <atomic>
#include <chrono>
#include <ctime>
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
  // The cast keeps the low 32 bits, so 4294967301 ms (2^32 + 5) comes out as 5.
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

void GetLocalTime(SYSTEMTIME* time) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm local;
  localtime_r(&now.tv_sec, &local);
  time->wYear = static_cast<WORD>(local.tm_year + 1900);
  time->wMonth = static_cast<WORD>(local.tm_mon + 1);
  time->wDayOfWeek = static_cast<WORD>(local.tm_wday);
  time->wDay = static_cast<WORD>(local.tm_mday);
  time->wHour = static_cast<WORD>(local.tm_hour);
  time->wMinute = static_cast<WORD>(local.tm_min);
  time->wSecond = static_cast<WORD>(local.tm_sec);
  time->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}
