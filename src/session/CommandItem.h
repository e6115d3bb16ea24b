#pragma once
// Commands that travel through a MainThread's queue.
//
// Ownership: a command with autoDelete set is destroyed by whoever removes or finishes it (the
// queue, the thread, a failed post). Requests (Request.h) are counted instead: "destroying" one
// drops a reference. DestroyCommand is the one place that does either.
#include <cstddef>
#include <cstdint>

#include "platform/com/HResult.h"

// Command kinds.
constexpr int32_t kErrorCommandKind = 10;
constexpr int32_t kSendRenewStreamCommandKind = 12;
constexpr int32_t kTimedCommandKind = 10000;
constexpr int32_t kPauseCommandKind = 10001;
constexpr int32_t kRequestKind = 10002;
constexpr int32_t kReservedKeyedKind = 10003;  // keyed by code in PostReplacing; no class uses it
constexpr int32_t kReportKind = 10004;

// Codes of the timed commands.
constexpr int32_t kKeepAliveCode = 11;
constexpr int32_t kCheckBufferCode = 13;
constexpr int32_t kClockDriftCode = 14;

constexpr int32_t kTimedCommandPriority = 2;
constexpr int32_t kPauseCommandPriority = 99;
// A command of exactly this priority goes straight to the front of the queue.
constexpr int32_t kFrontPriority = 100;

// Any Describe buffer of this size holds the whole text.
constexpr size_t kDescribeBufferSize = 512;

class CommandItem {
 public:
  CommandItem(int32_t kind, int32_t priority) : kind(kind), priority(priority) {}
  virtual ~CommandItem() = default;
  CommandItem(const CommandItem&) = delete;
  CommandItem& operator=(const CommandItem&) = delete;

  // Asked before the command is queued; a negative result refuses it.
  virtual HRESULT CanQueue() { return S_OK; }
  // Ordering against a queued command: greater than 0 sorts this one ahead of other.
  virtual int32_t Compare(const CommandItem* other) const;
  // Writes a text for the log, cut to size - 1 characters and NUL-terminated; returns buffer.
  virtual const char* Describe(char* buffer, size_t size) const;

  int32_t kind;
  int32_t priority;
  bool autoDelete = true;
};

// Destroys an autoDelete command or drops the reference a request's owner handed over.
void DestroyCommand(CommandItem* cmd);

// The code (sub-kind) of a timed command, request or report; false for other commands.
bool GetCommandCode(const CommandItem& cmd, int32_t& code);

// A command that is due at a time on the clock of the MainThread that runs it; a poster
// computes the due time as that thread's GetTime() plus a delay.
class TimedCommand : public CommandItem {
 public:
  TimedCommand(int32_t code, uint64_t dueTime, int32_t priority = kTimedCommandPriority)
      : CommandItem(kTimedCommandKind, priority), code(code), dueTime(dueTime) {}

  // Of one kind and priority, the earlier due time sorts first (compared in 32 bits, so the
  // order holds across the wrap of the low word).
  int32_t Compare(const CommandItem* other) const override;
  const char* Describe(char* buffer, size_t size) const override;

  int32_t code;
  uint64_t dueTime;
};

class KeepAliveCommand : public TimedCommand {
 public:
  explicit KeepAliveCommand(uint64_t dueTime) : TimedCommand(kKeepAliveCode, dueTime) {}
};

class CheckBufferCommand : public TimedCommand {
 public:
  explicit CheckBufferCommand(uint64_t dueTime) : TimedCommand(kCheckBufferCode, dueTime) {}
};

class ClockDriftCommand : public TimedCommand {
 public:
  explicit ClockDriftCommand(uint64_t dueTime) : TimedCommand(kClockDriftCode, dueTime) {}
};

// Puts the thread that runs it into the paused state.
class PauseCommand : public CommandItem {
 public:
  PauseCommand() : CommandItem(kPauseCommandKind, kPauseCommandPriority) {}
  const char* Describe(char* buffer, size_t size) const override;
};
