/*
 * Keeps commands sorted by priority and hands them out from the front, with lock_ guarding the
 * list and the closed flag. Public methods take the lock and call the Locked helpers, which expect
 * it to be held; Insert, the Remove methods and Clear signal the change once the lock is free.
 * Removal destroys or aborts a command, while a pop passes it to the caller untouched. Commands
 * are destroyed under the non-recursive lock, so their destructors must not call back into the
 * queue.
 */
#include "session/CommandQueue.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "session/Request.h"

CommandQueue::~CommandQueue() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    ClearLocked();
  }
  // Fence: whoever still held the lock has left it before the mutex goes away.
  std::lock_guard fence(lock_);
}

HRESULT CommandQueue::Insert(CommandItem* cmd) {
  if (!cmd) return E_POINTER;
  bool droppedNew = false;
  {
    std::lock_guard guard(lock_);
    if (closed_ || maxLength_ == 0) {
      if (cmd->autoDelete) DestroyCommand(cmd);
      return E_FAIL;
    }
    droppedNew = InsertLocked(cmd);
  }
  // From here on cmd must not be touched: another thread may already have popped and destroyed it.
  SignalChanged();
  return droppedNew ? E_FAIL : S_OK;
}

bool CommandQueue::InsertLocked(CommandItem* cmd) {
  if (cmd->priority == kFrontPriority) {
    // Commands of this priority come out newest first, as a second one goes ahead of the first.
    items_.push_front(cmd);
  } else {
    // From the back: behind every command of equal or higher priority.
    size_t i = items_.size();
    while (i > 0 && cmd->Compare(items_[i - 1]) > 0) --i;
    // Inserting priority 5 into 99, 5, 2 passes the 2, stops at the equal 5 and lands at index 2,
    // so equal commands keep their order of arrival.
    items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), cmd);
  }
  bool droppedNew = false;
  while (items_.size() > maxLength_) {
    CommandItem* last = items_.back();
    if (last == cmd) droppedNew = true;
    RemoveLocked(last);
  }
  return droppedNew;
}

CommandItem* CommandQueue::PeekFront() {
  std::lock_guard guard(lock_);
  if (closed_ || items_.empty()) return nullptr;
  return items_.front();
}

CommandItem* CommandQueue::PopFront() {
  return PopFrontIf([](const CommandItem&) { return true; });
}

size_t CommandQueue::RemoveLocked(CommandItem* cmd) {
  const size_t before = items_.size();
  // Takes out each entry that holds this pointer, so none is left dangling when the command is
  // destroyed below.
  items_.erase(std::remove(items_.begin(), items_.end(), cmd), items_.end());
  const size_t removed = before - items_.size();
  if (removed > 0 && cmd->autoDelete) {
    DestroyCommand(cmd);
  } else if (cmd->kind == kRequestKind) {
    if (auto* request = dynamic_cast<Request*>(cmd)) {
      request->SetResult(E_ABORT);
      // Last: a waiting requester may free the request as soon as it wakes.
      request->Completion().Set();
    }
  }
  return removed;
}

size_t CommandQueue::Remove(CommandItem* cmd) {
  if (!cmd) return 0;
  size_t removed = 0;
  {
    std::lock_guard guard(lock_);
    removed = RemoveLocked(cmd);
  }
  if (removed > 0) SignalChanged();
  return removed;
}

size_t CommandQueue::RemoveAt(size_t index) {
  size_t removed = 0;
  {
    std::lock_guard guard(lock_);
    if (index >= items_.size()) return 0;
    removed = RemoveLocked(items_[index]);
  }
  if (removed > 0) SignalChanged();
  return removed;
}

size_t CommandQueue::RemoveKind(int32_t kind) {
  size_t removed = 0;
  {
    std::lock_guard guard(lock_);
    // Collected first, because RemoveLocked erases from items_ and would invalidate the loop over
    // it. A command is listed once, since one call removes all its entries and may destroy it.
    std::vector<CommandItem*> matches;
    for (CommandItem* cmd : items_) {
      if (cmd->kind == kind && std::find(matches.begin(), matches.end(), cmd) == matches.end()) matches.push_back(cmd);
    }
    for (CommandItem* cmd : matches) removed += RemoveLocked(cmd);
  }
  if (removed > 0) SignalChanged();
  return removed;
}

size_t CommandQueue::RemoveKindCode(int32_t kind, int32_t code) {
  if (kind != kTimedCommandKind && kind != kRequestKind && kind != kReservedKeyedKind && kind != kReportKind) return 0;
  size_t removed = 0;
  {
    std::lock_guard guard(lock_);
    std::vector<CommandItem*> matches;
    for (CommandItem* cmd : items_) {
      int32_t c = 0;
      if (cmd->kind == kind && GetCommandCode(*cmd, c) && c == code &&
          std::find(matches.begin(), matches.end(), cmd) == matches.end()) {
        matches.push_back(cmd);
      }
    }
    for (CommandItem* cmd : matches) removed += RemoveLocked(cmd);
  }
  if (removed > 0) SignalChanged();
  return removed;
}

void CommandQueue::ClearLocked() {
  // As removing the first command until none is left, in one pass: a command queued twice is
  // still destroyed or aborted once.
  std::deque<CommandItem*> taken;
  taken.swap(items_);
  std::unordered_set<CommandItem*> seen;
  for (CommandItem* cmd : taken) {
    // For A, B, A the second A is skipped by its pointer value alone; the object may be gone by
    // then.
    if (!seen.insert(cmd).second) continue;
    if (cmd->autoDelete) {
      DestroyCommand(cmd);
    } else if (cmd->kind == kRequestKind) {
      if (auto* request = dynamic_cast<Request*>(cmd)) {
        request->SetResult(E_ABORT);
        request->Completion().Set();
      }
    }
  }
}

void CommandQueue::Clear() {
  {
    std::lock_guard guard(lock_);
    ClearLocked();
  }
  SignalChanged();
}

void CommandQueue::Close() {
  std::lock_guard guard(lock_);
  // Commands already held stay in the list until they are removed, cleared or destroyed with the
  // queue.
  closed_ = true;
}

bool CommandQueue::FrontDueTime(uint64_t& due) const {
  std::lock_guard guard(lock_);
  if (closed_ || items_.empty() || items_.front()->kind != kTimedCommandKind) return false;
  const auto* timed = dynamic_cast<const TimedCommand*>(items_.front());
  if (!timed) return false;
  // Copied under the lock, as another thread may destroy the command once it is released.
  due = timed->dueTime;
  return true;
}

size_t CommandQueue::Size() const {
  std::lock_guard guard(lock_);
  return items_.size();
}
