#pragma once
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/win/Types.h"

#ifndef _WIN32
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
#endif

// A Windows-style event: manual reset (stays set until Reset) or auto reset
// (one successful wait consumes it). Waits are bounded by a time-out in ms or INFINITE.
// On Windows it is a kernel event and the waits are the platform's.
class Event {
 public:
  explicit Event(bool manualReset, bool initialState = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was signalled within timeoutMs (0 polls without waiting).
  bool Wait(DWORD timeoutMs);
  // Without consuming an auto-reset event.
  bool IsSet() const;

  // Waits for the first of the events; returns WAIT_OBJECT_0 + index or WAIT_TIMEOUT.
  // When several are set, the lowest index wins, as on Windows.
  static DWORD WaitAny(Event* const* events, size_t count, DWORD timeoutMs);
  static DWORD WaitAny(Event& first, Event& second, DWORD timeoutMs) {
    Event* both[2] = {&first, &second};
    return WaitAny(both, 2, timeoutMs);
  }

 private:
#ifdef _WIN32
  HANDLE handle_;
#else
  struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool notified = false;
  };
  bool TryConsumeLocked();

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<Waiter*> waiters_;
  bool signalled_;
#endif
  const bool manual_;
};
