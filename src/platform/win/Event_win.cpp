/*
 * Each object owns one kernel event, created in the constructor and closed in the destructor, and
 * the kernel keeps the signalled state; only the reset mode is remembered here, because IsSet has
 * to undo its own look.
 */
#include <algorithm>
#include <new>
#include <vector>

#include "platform/win/Event.h"

Event::Event(bool manualReset, bool initialState)
    : handle_(CreateEventW(nullptr, manualReset, initialState, nullptr)), manual_(manualReset) {
  if (!handle_) throw std::bad_alloc();
}

Event::~Event() { CloseHandle(handle_); }

void Event::Set() { SetEvent(handle_); }

void Event::Reset() { ResetEvent(handle_); }

bool Event::IsSet() const {
  if (WaitForSingleObject(handle_, 0) != WAIT_OBJECT_0) return false;
  // The look consumed an auto-reset event: it is set again, as it was.
  if (!manual_) SetEvent(handle_);
  return true;
}

bool Event::Wait(DWORD timeoutMs) { return WaitForSingleObject(handle_, timeoutMs) == WAIT_OBJECT_0; }

DWORD Event::WaitAny(Event* const* events, size_t count, DWORD timeoutMs) {
  std::vector<HANDLE> handles(std::min<size_t>(count, MAXIMUM_WAIT_OBJECTS));
  for (size_t i = 0; i < handles.size(); ++i) handles[i] = events[i]->handle_;
  const DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeoutMs);
  // Only an index among the handles passes through, 0 or 1 for two events; a failed wait also
  // comes back as WAIT_TIMEOUT.
  return r < WAIT_OBJECT_0 + handles.size() ? r : WAIT_TIMEOUT;
}
