#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/com/HResult.h"
#include "platform/win/Event.h"
#include "session/CommandItem.h"

// The priority-ordered queue of a MainThread. Every operation runs under the queue's own lock,
// which is innermost: nothing else is taken while it is held.
//
// The queue owns the autoDelete commands it holds: removing one destroys it. A request that is
// removed without being run is aborted instead (result E_ABORT, completion signalled).
class CommandQueue {
 public:
  static constexpr size_t kMaxLength = 10000;

  // changed, when given, is signalled (outside the queue's lock) after every insertion and
  // removal, so that a thread waiting for its front to come due looks again; it must outlive
  // the queue.
  explicit CommandQueue(Event* changed = nullptr) : changed_(changed) {}
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // S_OK when queued. E_FAIL when the queue is closed, or when the command was queued last in
  // a full queue and so was dropped at once; the command is then destroyed or aborted.
  HRESULT Insert(CommandItem* cmd);

  // The first command, or null when the queue is empty or closed. The pointer is only valid
  // while nobody else removes the command.
  CommandItem* PeekFront();
  CommandItem* PopFront();
  // Pops the first command when pred(command) holds: the look and the pop are one step, so the
  // command cannot be removed by another thread in between.
  template <class Pred>
  CommandItem* PopFrontIf(Pred pred);

  // Each returns the number of queue entries removed.
  size_t Remove(CommandItem* cmd);
  size_t RemoveAt(size_t index);
  size_t RemoveKind(int32_t kind);
  // Only for the kinds that carry a code (timed commands, requests, reports); 0 for others.
  size_t RemoveKindCode(int32_t kind, int32_t code);
  void Clear();

  // Refuses every later Insert and makes the queue look empty.
  void Close();
  size_t Size() const;
  // Whether the first command is a timed command, and if so its due time.
  bool FrontDueTime(uint64_t& due) const;

 private:
  // True when the new command was the one dropped at the length limit.
  bool InsertLocked(CommandItem* cmd);
  size_t RemoveLocked(CommandItem* cmd);
  void ClearLocked();
  void SignalChanged() {
    if (changed_) changed_->Set();
  }

  Event* const changed_;

  mutable std::mutex lock_;
  std::deque<CommandItem*> items_;
  bool closed_ = false;
  size_t maxLength_ = kMaxLength;
};

template <class Pred>
CommandItem* CommandQueue::PopFrontIf(Pred pred) {
  std::lock_guard guard(lock_);
  if (closed_ || items_.empty() || !pred(*items_.front())) return nullptr;
  CommandItem* cmd = items_.front();
  items_.pop_front();
  return cmd;
}
