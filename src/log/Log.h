#pragma once
// The process-wide log: debugger output and a rotating log file, configured in the registry.
//
// Every message is written in two steps: Check decides whether the message is wanted and, when it
// is, takes the log lock; Write formats the line and releases the lock. Use TQLOG, which holds the
// lock in a guard so that no path can leave it held.
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/File.h"
#include "platform/win/LastError.h"
#include "platform/win/Printf.h"

enum LogMarker : int32_t {
  LOG_MARK_PLAIN = 0,  // ":::"
  LOG_MARK_DOT = 1,    // ":.:"
  LOG_MARK_ERROR = 2,  // ":E:"
  LOG_MARK_INFO = 3,   // ":_:"
  LOG_MARK_DEBUG = 4,  // ":D:"
};

class Log;

// Holds the log lock from a true Check until Write (or its own destruction).
class LogGuard {
 public:
  LogGuard() = default;
  explicit LogGuard(Log* log) : log_(log) {}
  LogGuard(LogGuard&& o) noexcept : log_(o.log_) { o.log_ = nullptr; }
  LogGuard& operator=(LogGuard&&) = delete;
  LogGuard(const LogGuard&) = delete;
  ~LogGuard();
  explicit operator bool() const { return log_ != nullptr; }
  void Write(const char* format, ...) TQ_PRINTF_FORMAT(2, 3);

 private:
  Log* log_ = nullptr;
};

class Log {
 public:
  // Never destroyed, so static initialisers and destructors may log at any time.
  static Log& Get();
  // A log of its own, for tests; the system uses Get().
  Log();
  virtual ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Counts the registration and returns it as a log context: 1, 2, ... 99999, then 1 again.
  // The first registration of the process reads the configuration under
  // HKEY_LOCAL_MACHINE\SOFTWARE\Tarq Communications\<keyName>.
  int32_t Register(const char* identity, const char* keyName);
  void SetIdentity(const char* identity, int32_t debuggerThreshold);
  // `path` is Windows-style or POSIX; it must be absolute after drive mapping, else the default
  // "c:\log.log" is used. A size limit below 1 counts as 1.
  void SetFile(const char* path, int32_t fileThreshold, int32_t sizeLimitKB, int32_t backupCount);

  LogGuard Check(int32_t level, int32_t marker, int32_t number, const char* function);
  void Write(const char* format, ...) TQ_PRINTF_FORMAT(2, 3);
  void WriteV(const char* format, va_list args) TQ_PRINTF_FORMAT(2, 0);
  // Releases a pending Check without writing (the guard's destructor uses it).
  void Abandon();

  // Back to the state before the first Register: no identity, no file, thresholds 2 and 0, and
  // the next Register reads the registry again.
  void ResetForTest();

  // The file in use after mapping (empty when none); for tests and diagnostics.
  std::string FilePath();

  static constexpr size_t kLineMax = 4095;  // characters of a message line

 private:
  struct Record {
    SavedSystemError error;
    int32_t level = 0;
    int32_t marker = 0;
    int32_t number = 0;
    char function[128] = {};
  };

  void Finish();
  size_t BuildLine(const char* format, va_list args) TQ_PRINTF_FORMAT(2, 0);
  void WriteToFile(size_t length);
  bool OpenFile();
  void Refuse(const char* why);
  void Rotate();
  bool CopyToBackup(const char* name);
  void CloseFile();
  void Reset();

  std::recursive_mutex lock_;
  char line_[kLineMax + 2];  // the line, "\n" and the terminator: 4097 bytes
  std::string path_;
  bool createParents_ = false;  // the path lies in a drive directory we may create
  bool refused_ = false;        // the file is unsafe to write; cleared by a new path
  bool writing_ = false;        // a debugger sink that logs must not overwrite the line
  FileHandle file_ = kNoFile;
  int32_t depth_ = 0;
  int32_t backupIndex_ = 0;
  int32_t backupCount_ = 1;
  int32_t sizeLimitKB_ = 10000;
  Record pending_;
  std::atomic<int32_t> debuggerThreshold_{2};
  std::atomic<int32_t> fileThreshold_{0};
  std::vector<Record> saved_;
  std::string markerText_[5];
  int32_t registrations_ = 0;
  bool configured_ = false;
};

#define TQLOG(level, marker, number, label, ...)                                  \
  do {                                                                             \
    if (auto tq_log_guard_ = ::Log::Get().Check((level), (marker), (number), (label))) \
      tq_log_guard_.Write(__VA_ARGS__);                                            \
  } while (0)
#define TQLOG_ERROR(number, label, ...) TQLOG(2, LOG_MARK_ERROR, number, label, __VA_ARGS__)
#define TQLOG_INFO(number, label, ...) TQLOG(2, LOG_MARK_INFO, number, label, __VA_ARGS__)

// Text from outside (peers, files, addresses) goes through this before it is logged as a %s
// argument: control characters become \xNN and the text is cut to maxChars, so no one can forge
// a log line. Writes into buf (NUL-terminated) and returns it.
const char* LogSafe(const char* text, char* buf, size_t bufSize, size_t maxChars = 200);
