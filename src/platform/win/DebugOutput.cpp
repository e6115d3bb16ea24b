/*
 * Delivers debug text to an installed sink or, without one, to the destination the environment
 * names. Installing swaps a shared pointer in a mutex-guarded slot; output copies that pointer
 * under the same mutex, calls it after unlocking, and puts the thread's error state back at the
 * end.
 */
#include "platform/win/DebugOutput.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/win/LastError.h"

namespace {

// Never destroyed, so output from static destructors still finds it.
struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const DebugOutputSink> sink;
};

SinkSlot& Slot() {
  alignas(SinkSlot) static unsigned char storage[sizeof(SinkSlot)];
  static SinkSlot* const slot = ::new (storage) SinkSlot();
  return *slot;
}

// Loops because write may take only part of the text; an interrupted call is retried, any other
// failure drops the rest.
void WriteAll(int fd, const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

void SetDebugOutputSink(DebugOutputSink sink) {
  // Declared before the lock, so the replaced sink swapped into it is released after the mutex is
  // unlocked.
  auto next = sink ? std::make_shared<const DebugOutputSink>(std::move(sink)) : nullptr;
  SinkSlot& slot = Slot();
  std::lock_guard<std::mutex> hold(slot.mutex);
  slot.sink.swap(next);
}

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  const SavedSystemError saved = SavedSystemError::Capture();
  std::shared_ptr<const DebugOutputSink> sink;
  {
    SinkSlot& slot = Slot();
    std::lock_guard<std::mutex> hold(slot.mutex);
    // This copy keeps the sink alive if another thread replaces it during the call.
    sink = slot.sink;
  }
  if (sink) {
    (*sink)(text);
  } else if (const char* where = secure_getenv("TQ_DEBUG_OUTPUT")) {
    if (std::strcmp(where, "stderr") == 0) {
      WriteAll(STDERR_FILENO, text, std::strlen(text));
    } else if (std::strcmp(where, "syslog") == 0) {
      syslog(LOG_DEBUG, "%s", text);
    }
  }
  saved.Restore();
}
