/*
 * Implements waitable flags with a mutex and condition variables. A wait on one event sleeps on
 * that event's own condition variable, while a wait on several puts one record in each event's
 * list; setting an event wakes both kinds. Waking grants nothing by itself: the flag must still be
 * consumed under the event's mutex.
 */
#include "platform/win/Event.h"

#include <algorithm>
#include <chrono>

Event::Event(bool manualReset, bool initialState) : signalled_(initialState), manual_(manualReset) {}

Event::~Event() {
  // Fence out a Set that may still hold the lock before the mutex goes away.
  std::lock_guard lock(m_);
}

// The caller must hold m_, so that testing and clearing an auto-reset flag is one step and a
// single waiter gets it.
bool Event::TryConsumeLocked() {
  if (!signalled_) return false;
  if (!manual_) signalled_ = false;
  return true;
}

void Event::Set() {
  std::lock_guard lock(m_);
  signalled_ = true;
  if (manual_) cv_.notify_all(); else cv_.notify_one();
  // Records are woken even when a plain waiter may take the flag first; a loser rescans and sleeps
  // again.
  for (Waiter* w : waiters_) {
    std::lock_guard wl(w->m);
    w->notified = true;
    w->cv.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard lock(m_);
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(m_);
  return signalled_;
}

bool Event::Wait(DWORD timeoutMs) {
  std::unique_lock lock(m_);
  if (TryConsumeLocked()) return true;
  if (timeoutMs == 0) return false;
  if (timeoutMs == INFINITE) {
    cv_.wait(lock, [this] { return signalled_; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return signalled_; })) {
    return false;
  }
  return TryConsumeLocked();
}

DWORD Event::WaitAny(Event* const* events, size_t count, DWORD timeoutMs) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs == INFINITE ? 0 : timeoutMs);
  Waiter waiter;
  // Registered before the first scan, so a Set that lands after the scan still finds the record.
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard lock(events[i]->m_);
    events[i]->waiters_.push_back(&waiter);
  }
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    for (size_t i = 0; i < count && result == WAIT_TIMEOUT; ++i) {
      std::lock_guard lock(events[i]->m_);
      if (events[i]->TryConsumeLocked()) result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
    }
    if (result != WAIT_TIMEOUT || timeoutMs == 0) break;
    std::unique_lock wl(waiter.m);
    if (timeoutMs == INFINITE) {
      waiter.cv.wait(wl, [&] { return waiter.notified; });
    } else if (!waiter.cv.wait_until(wl, deadline, [&] { return waiter.notified; })) {
      // Set locks m_ and then the record's mutex, so holding the latter while taking m_ could
      // deadlock.
      wl.unlock();
      // One last look: a Set may have landed just at the deadline.
      for (size_t i = 0; i < count && result == WAIT_TIMEOUT; ++i) {
        std::lock_guard lock(events[i]->m_);
        if (events[i]->TryConsumeLocked()) result = WAIT_OBJECT_0 + static_cast<DWORD>(i);
      }
      break;
    }
    // Cleared before the rescan: a Set during it raises the flag again and the next wait returns
    // at once.
    waiter.notified = false;
  }
  // The record lives on this stack frame, so it must leave every list before returning.
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard lock(events[i]->m_);
    auto& ws = events[i]->waiters_;
    ws.erase(std::remove(ws.begin(), ws.end(), &waiter), ws.end());
  }
  return result;
}
