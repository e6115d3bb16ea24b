/*
 * Orders, describes and destroys queued commands. CommandQueue::InsertLocked calls Compare on the
 * new command, and a positive result moves it ahead of the queued one. Priority decides, except
 * that timed commands of equal kind and priority go by due time. DestroyCommand and GetCommandCode
 * find the concrete type with dynamic_cast.
 */
#include "session/CommandItem.h"

#include <cstdio>

#include "session/Report.h"
#include "session/Request.h"

namespace {
// Priorities are arbitrary 32-bit values: their difference is taken in 64 bits and clamped so
// that it cannot overflow.
int32_t PriorityDifference(int32_t a, int32_t b) {
  // INT32_MAX minus -1 is 2147483648, which is clamped to INT32_MAX, so the sign that the sort
  // relies on stays right.
  const int64_t d = int64_t{a} - int64_t{b};
  if (d > INT32_MAX) return INT32_MAX;
  if (d < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(d);
}
}  // namespace

int32_t CommandItem::Compare(const CommandItem* other) const {
  if (!other) return 1;
  return PriorityDifference(priority, other->priority);
}

const char* CommandItem::Describe(char* buffer, size_t size) const {
  if (buffer && size > 0) snprintf(buffer, size, "Command %d with priority %d", kind, priority);
  return buffer;
}

int32_t TimedCommand::Compare(const CommandItem* other) const {
  if (!other) return 1;
  if (other->priority == priority && other->kind == kind) {
    if (const auto* timed = dynamic_cast<const TimedCommand*>(other)) {
      // The unsigned difference wraps: with 0xFFFFFFF0 here and 0x00000010 in the other it is
      // 0x20, so this command is earlier and sorts ahead. The due times must be less than 2^31
      // apart.
      return static_cast<int32_t>(static_cast<uint32_t>(timed->dueTime) - static_cast<uint32_t>(dueTime));
    }
  }
  return PriorityDifference(priority, other->priority);
}

const char* TimedCommand::Describe(char* buffer, size_t size) const {
  if (buffer && size > 0) {
    snprintf(buffer, size, "TimedCommand %d with priority %d, to go off at %d", code, priority,
             static_cast<int32_t>(static_cast<uint32_t>(dueTime)));
  }
  return buffer;
}

const char* PauseCommand::Describe(char* buffer, size_t size) const {
  if (buffer && size > 0) snprintf(buffer, size, "PauseCommand with priority %d", priority);
  return buffer;
}

void DestroyCommand(CommandItem* cmd) {
  if (!cmd) return;
  if (auto* request = dynamic_cast<Request*>(cmd)) {
    // Others may still hold the request, so one reference is dropped and the object is not deleted
    // directly.
    request->Release();
  } else {
    delete cmd;
  }
}

bool GetCommandCode(const CommandItem& cmd, int32_t& code) {
  if (const auto* timed = dynamic_cast<const TimedCommand*>(&cmd)) {
    code = timed->code;
  } else if (const auto* request = dynamic_cast<const Request*>(&cmd)) {
    code = request->code;
  } else if (const auto* report = dynamic_cast<const Report*>(&cmd)) {
    code = report->code;
  } else {
    return false;
  }
  return true;
}
