#include "log/Log.h"
#include "log/PeerText.h"

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "log/RegKey.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/Paths.h"
#include "platform/win/Tick.h"

namespace {

constexpr const char* kMarkerSuffix[5] = {":::", ":.:", ":E:", ":_:", ":D:"};
constexpr char kDefaultPath[] = "c:\\log.log";
constexpr char kVendorKey[] = "Tarq Communications";
constexpr char kHeaderPrefix[] = "Log File (#";
constexpr DWORD kMaxLogPathChars = 260;
constexpr int32_t kMaxBackupAttempts = 100;  // copies are made under the log lock
constexpr int32_t kMaxContext = 99999;

// Caps instead of casting: a size of 0xFFFFFFFF becomes 2147483647, where a plain cast would give
// -1, which SetFile would then raise to a limit of just 1 KB.
int32_t Saturate(DWORD value) {
  return value > static_cast<DWORD>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(value);
}

void WriteHeader(FileHandle file, int32_t index) {
  char header[32];
  int n = std::snprintf(header, sizeof(header), "Log File (#%d)\n", static_cast<int>(index));
  const FilePart part{header, static_cast<size_t>(n)};
  FileAppend(file, &part, 1);
}

// The index in a header "Log File (#%d)\n"; false when the text is no such header.
bool ParseHeader(const char* text, int32_t* index) {
  const size_t prefix = sizeof(kHeaderPrefix) - 1;
  if (std::strncmp(text, kHeaderPrefix, prefix) != 0) return false;
  // strtoll reports overflow through errno and does not clear it on success, so an old ERANGE
  // would spoil a good index.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text + prefix, &end, 10);
  // Without digits *index is left untouched, so Rotate goes on with the index it already had. "Log
  // File (#7)" gives 7; parsing stops at the bracket.
  if (end == text + prefix) return false;
  // Out of 32-bit range is as bad as any other index outside the backup count.
  *index = (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) ? -1
                                                                      : static_cast<int32_t>(value);
  return true;
}

}  // namespace

// ---- guard ----

LogGuard::~LogGuard() {
  if (log_ != nullptr) log_->Abandon();
}

void LogGuard::Write(const char* format, ...) {
  if (log_ == nullptr) return;
  Log* log = log_;
  // Cleared before writing, because WriteV releases the hold. Otherwise the destructor would call
  // Abandon too and end an outer message that is still pending on this thread.
  log_ = nullptr;
  va_list args;
  va_start(args, format);
  log->WriteV(format, args);
  va_end(args);
}

// ---- log ----

Log& Log::Get() {
  alignas(Log) static unsigned char storage[sizeof(Log)];
  // Placement new into static storage registers no destructor at exit, and the static pointer
  // makes construction happen once even when threads race.
  static Log* const instance = ::new (storage) Log();
  return *instance;
}

Log::Log() {
  for (int i = 0; i < 5; ++i) markerText_[i] = kMarkerSuffix[i];
  saved_.reserve(8);
  line_[0] = '\0';
}

Log::~Log() {
  // Fence out any other user, and release before the mutex goes.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CloseFile();
}

int32_t Log::Register(const char* identity, const char* keyName) {
  const SavedSystemError error = SavedSystemError::Capture();
  std::lock_guard<std::recursive_mutex> hold(lock_);
  registrations_ = registrations_ >= kMaxContext ? 1 : registrations_ + 1;
  if (!configured_) {
    // Once per process, not whenever the counter comes round to 1 again.
    configured_ = true;
    // These values stand when the key or a value is missing. Both thresholds are then 0, so the
    // first Register turns off level 2 messages that the initial debugger threshold of 2 let
    // through.
    DWORD debugger = 0, file = 0, sizeKB = 10000, backups = 10;
    char path[kMaxLogPathChars + 1];
    std::strcpy(path, kDefaultPath);
    if (keyName != nullptr && keyName[0] != '\0') {
      // A closed key yields a closed subkey, so one IsOpen test covers the whole chain. The
      // parents are temporaries and close at the end of this statement; the last key has a handle
      // of its own.
      RegKeyRead key =
          RegKeyRead(HKEY_LOCAL_MACHINE).OpenSubKey("SOFTWARE").OpenSubKey(kVendorKey).OpenSubKey(keyName);
      if (key.IsOpen()) {
        key.ReadDWORD("DBGView", &debugger);
        key.ReadDWORD("DBGFile", &file);
        key.ReadDWORD("FileSizeKB", &sizeKB);
        key.ReadDWORD("NbrFiles", &backups);
        char configured[sizeof(path)];
        if (key.ReadString("logpath", configured, sizeof(configured)) == ERROR_SUCCESS) {
          std::memcpy(path, configured, sizeof(path));
        }
      }
    }
    // Thresholds keep the registry's two's complement reading (0xFFFFFFFF is -1: off); counts
    // and sizes saturate instead, so a huge value stays huge.
    SetIdentity(identity, static_cast<int32_t>(debugger));
    SetFile(path, static_cast<int32_t>(file), Saturate(sizeKB), Saturate(backups));
  }
  const int32_t context = registrations_;
  error.Restore();
  return context;
}

void Log::SetIdentity(const char* identity, int32_t debuggerThreshold) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Atomic because Check reads the thresholds before it takes the lock; the prefixes below are
  // read only under it.
  debuggerThreshold_.store(debuggerThreshold, std::memory_order_relaxed);
  for (int i = 0; i < 5; ++i) {
    markerText_[i] = identity ? identity : "";
    // Built ahead so that BuildLine only copies: identity "cam" with marker 2 gives "cam:E:".
    markerText_[i] += kMarkerSuffix[i];
  }
}

void Log::SetFile(const char* path, int32_t fileThreshold, int32_t sizeLimitKB, int32_t backupCount) {
  const SavedSystemError error = SavedSystemError::Capture();
  std::lock_guard<std::recursive_mutex> hold(lock_);
  fileThreshold_.store(fileThreshold, std::memory_order_relaxed);
  sizeLimitKB_ = std::max<int32_t>(sizeLimitKB, 1);
  backupCount_ = backupCount;
  if (fileThreshold > 0) {
    const char* given = path ? path : "";
    std::string mapped = MapWindowsPath(given);
    bool inDrive = IsDrivePath(given);
    if (!IsAbsoluteLocalPath(mapped)) {
      mapped = MapWindowsPath(kDefaultPath);
      inDrive = true;
      char text[PATH_MAX + 64];
      std::snprintf(text, sizeof(text), "Log path not absolute, using %s\n", mapped.c_str());
      OutputDebugStringA(text);
    }
    if (mapped != path_) {
      CloseFile();
      path_ = std::move(mapped);
      createParents_ = inDrive;
      refused_ = false;
      OpenFile();
    }
  }
  error.Restore();
}

LogGuard Log::Check(int32_t level, int32_t marker, int32_t number, const char* function) {
  // A message is wanted when either threshold is at least its level. With thresholds 2 and 0,
  // level 2 passes and level 3 leaves here without touching the lock.
  if (debuggerThreshold_.load(std::memory_order_relaxed) < level &&
      fileThreshold_.load(std::memory_order_relaxed) < level) {
    return LogGuard();
  }
  const SavedSystemError error = SavedSystemError::Capture();
  // Still held on return, which keeps pending_ and line_ for this thread until Finish. The mutex
  // is recursive so that this thread can call Check again in between.
  lock_.lock();
  if (writing_) {  // a debugger sink logging from inside Write: dropped
    lock_.unlock();
    return LogGuard();
  }
  // A message's arguments may log while they are evaluated, after the outer Check but before its
  // Write. The outer record is put aside here, so saved_ holds depth_ - 1 records while a message
  // is pending.
  if (depth_ >= 1) {
    // Out of memory drops only the inner message: depth_ and pending_ have not changed yet, so the
    // outer one can still be written.
    try {
      saved_.push_back(pending_);
    } catch (const std::bad_alloc&) {
      lock_.unlock();
      error.Restore();
      return LogGuard();
    }
  }
  ++depth_;
  pending_.error = error;
  pending_.level = level;
  pending_.marker = marker;
  pending_.number = number;
  const char* label = function ? function : "";
  // The label is copied, as the caller's text need not live until Write, and cut to 127 characters
  // to leave room for the terminator.
  const size_t length = std::min(std::strlen(label), sizeof(pending_.function) - 1);
  std::memcpy(pending_.function, label, length);
  pending_.function[length] = '\0';
  error.Restore();
  return LogGuard(this);
}

void Log::Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(format, args);
  va_end(args);
}

void Log::WriteV(const char* format, va_list args) {
  // Taken once more, so a Write without a Check cannot release a lock it does not hold.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // Without a pending Check there is no hold to give back, so nothing may reach Finish.
  if (depth_ <= 0 || writing_) return;
  const int32_t level = pending_.level;
  const int32_t fileThreshold = fileThreshold_.load(std::memory_order_relaxed);
  const bool toDebugger = debuggerThreshold_.load(std::memory_order_relaxed) >= level;
  // The extra test keeps the file off at threshold 0, even for a level 0 message that Check let
  // through. Nothing is then written, but the hold is still released below.
  const bool toFile = fileThreshold >= level && fileThreshold > 0;
  if (toDebugger || toFile) {
    writing_ = true;
    const size_t length = BuildLine(format, args);
    if (toDebugger) {
      // At the full 4095 characters the newline takes index 4095 and the terminator 4096, the last
      // byte of line_.
      line_[length] = '\n';
      line_[length + 1] = '\0';
      OutputDebugStringA(line_);
      line_[length] = '\0';
    }
    if (toFile) WriteToFile(length);
    writing_ = false;
  }
  // Must come before Finish, which may replace pending_ with the outer message's record and its
  // different error.
  pending_.error.Restore();
  Finish();
}

void Log::Abandon() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  if (depth_ <= 0) return;
  pending_.error.Restore();
  Finish();
}

void Log::Finish() {
  // Callers hold lock_ once more themselves, so the unlock below does not let other threads in
  // until they return. At depth 2 the outer record comes back and depth 1 remains.
  if (depth_ > 1) {
    pending_ = saved_.back();
    saved_.pop_back();
  }
  --depth_;
  lock_.unlock();  // the hold taken by Check
}

size_t Log::BuildLine(const char* format, va_list args) {
  size_t n = 0;
  auto append = [&](const char* text, size_t size) {
    // n stays at or below kLineMax, so this subtraction cannot wrap and overlong text is cut.
    size = std::min(size, kLineMax - n);
    std::memcpy(line_ + n, text, size);
    n += size;
  };
  // An unknown marker falls back to the plain one. Identity "cam", marker 1, number 7, label
  // "Open" and text "ok" give "cam:.:[7] - Open - ok"; a number of 0 or less and an empty label
  // are left out.
  const int32_t marker = (pending_.marker >= 0 && pending_.marker < 5) ? pending_.marker : 0;
  append(markerText_[marker].data(), markerText_[marker].size());
  if (pending_.number > 0) {
    char number[24];
    int k = std::snprintf(number, sizeof(number), "[%d] - ", static_cast<int>(pending_.number));
    append(number, static_cast<size_t>(k));
  }
  if (pending_.function[0] != '\0') {
    append(pending_.function, std::strlen(pending_.function));
    append(" - ", 3);
  }
  if (format && n < kLineMax) {
    int k = std::vsnprintf(line_ + n, kLineMax + 1 - n, format, args);
    // vsnprintf returns the length it wanted, not what it stored. With n at 4000 and a result of
    // 200, only 95 are added; a negative result adds nothing.
    if (k > 0) n += std::min(static_cast<size_t>(k), kLineMax - n);
  }
  line_[n] = '\0';
  return n;
}

void Log::WriteToFile(size_t length) {
  const SavedSystemError error = SavedSystemError::Capture();
  if (file_ == kNoFile && !OpenFile()) {
    error.Restore();  // the line is lost; the next one tries again
    return;
  }
  SYSTEMTIME now;
  GetLocalTime(&now);
  char stamp[64];
  int k = std::snprintf(stamp, sizeof(stamp), "%02d/%02d/%02d %02d:%02d:%02d.%03i ", now.wMonth, now.wDay,
                        now.wYear % 100, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds);
  const FilePart parts[3] = {{stamp, static_cast<size_t>(k)}, {line_, length}, {"\n", 1}};
  // One write per line, so lines of several processes never interleave. Lines end in LF alone;
  // Windows text mode wrote CRLF.
  FileAppend(file_, parts, 3);
  if (FileSize(file_) > static_cast<int64_t>(sizeLimitKB_) * 1000) Rotate();
  error.Restore();
}

bool Log::OpenFile() {
  if (path_.empty() || refused_) return false;
  if (createParents_) CreateParentDirectories(path_);
  // Read access too: rotation reads the header and copies the file through this handle, so it
  // never opens the path a second time.
  for (int attempt = 0; attempt < 3; ++attempt) {
    FileHandle file = kNoFile;
    FileResult result = FileCreatePrivate(path_, true, &file);
    if (result == FileResult::kOk) {
      WriteHeader(file, backupIndex_);
      file_ = file;
      return true;
    }
    if (result != FileResult::kExists) return false;
    // An existing file is used as it is, never re-permissioned, and only when it is plainly ours.
    const char* why = nullptr;
    result = FileOpenOwn(path_, &file, &why);
    if (result == FileResult::kGone) continue;  // removed in between
    if (result == FileResult::kRefused) Refuse(why);
    if (result != FileResult::kOk) return false;
    file_ = file;
    return true;
  }
  return false;
}

void Log::Refuse(const char* why) {
  // Stops OpenFile from trying again for each line, and so from repeating this message.
  refused_ = true;
  char text[PATH_MAX + 128];
  std::snprintf(text, sizeof(text), "Log file %s not used: %s\n", path_.c_str(), why);
  OutputDebugStringA(text);
}

void Log::Rotate() {
  // Another process on the same file may have rotated while we waited for the lock.
  FileLock(file_);
  const int64_t size = FileSize(file_);
  if (size < 0 || size <= static_cast<int64_t>(sizeLimitKB_) * 1000) {
    FileUnlock(file_);
    return;
  }
  char header[32];
  ptrdiff_t got = FileReadAt(file_, header, 31, 0);
  header[got > 0 ? got : 0] = '\0';
  ParseHeader(header, &backupIndex_);
  if (backupCount_ >= 1) {
    if (backupIndex_ < 0 || backupIndex_ >= backupCount_) backupIndex_ = 0;
    const int32_t attempts = std::min(backupCount_, kMaxBackupAttempts);
    for (int32_t i = 0; i < attempts; ++i) {
      char name[PATH_MAX];
      int k = std::snprintf(name, sizeof(name), "%s%2d.log", path_.c_str(), static_cast<int>(backupIndex_));
      if (++backupIndex_ >= backupCount_) backupIndex_ = 0;
      if (k > 0 && static_cast<size_t>(k) < sizeof(name) && CopyToBackup(name)) break;
      char text[PATH_MAX + 64];
      std::snprintf(text, sizeof(text), "Failed to backup log to file: %s\n", name);
      OutputDebugStringA(text);
    }
  }
  // Truncate in place rather than replace: followers keep the same file. Even when every copy
  // failed, the size stays bounded.
  if (FileTruncate(file_)) WriteHeader(file_, backupIndex_);
  FileUnlock(file_);
}

bool Log::CopyToBackup(const char* name) {
  char tmp[PATH_MAX];
  int k = std::snprintf(tmp, sizeof(tmp), "%s.tmp", name);
  if (k <= 0 || static_cast<size_t>(k) >= sizeof(tmp)) return false;
  FileHandle out = kNoFile;
  for (int attempt = 0; attempt < 2 && out == kNoFile; ++attempt) {
    const FileResult result = FileCreatePrivate(tmp, false, &out);
    if (result == FileResult::kExists && attempt == 0) {
      FileRemove(tmp);  // left by a rotation that died half-way
    } else if (result != FileResult::kOk) {
      return false;
    }
  }
  if (out == kNoFile) return false;
  bool ok = true;
  char buffer[16384];
  for (int64_t offset = 0; ok;) {
    ptrdiff_t n = FileReadAt(file_, buffer, sizeof(buffer), offset);
    if (n < 0) ok = false;
    if (n <= 0) break;
    ok = FileWrite(out, buffer, static_cast<size_t>(n));
    offset += n;
  }
  ok = ok && FileSync(out);
  ok = FileClose(out) && ok;
  // Replaces whatever is at `name`, a link included, without following it.
  if (!ok || !FileReplace(tmp, name)) {
    FileRemove(tmp);
    return false;
  }
  return true;
}

void Log::CloseFile() {
  if (file_ != kNoFile) FileClose(file_);
  file_ = kNoFile;
}

void Log::ResetForTest() {
  // depth_ and the saved records are left alone, so a Check still pending on this thread can
  // finish normally.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  CloseFile();
  path_.clear();
  createParents_ = false;
  refused_ = false;
  backupIndex_ = 0;
  backupCount_ = 1;
  sizeLimitKB_ = 10000;
  debuggerThreshold_.store(2, std::memory_order_relaxed);
  fileThreshold_.store(0, std::memory_order_relaxed);
  for (int i = 0; i < 5; ++i) markerText_[i] = kMarkerSuffix[i];
  registrations_ = 0;
  configured_ = false;
}

std::string Log::FilePath() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return path_;
}

// ---- outside text ----

const char* LogSafe(const char* text, char* buf, size_t bufSize, size_t maxChars) {
  if (buf == nullptr || bufSize == 0) return "";
  if (text == nullptr) text = "(null)";
  const size_t limit = std::min(maxChars, bufSize - 1);
  const std::string_view all(text);
  // The length of the next unit of output: the escapes of a control (each of its bytes as \xNN),
  // or one character whose UTF-8 bytes stay together so a cut never splits it.
  auto unit = [&all](const unsigned char* p, size_t* inBytes) -> size_t {
    const TextUnit u = NextTextUnit(all, static_cast<size_t>(reinterpret_cast<const char*>(p) - all.data()));
    *inBytes = u.length;
    return u.control ? 4 * u.length : u.length;
  };
  size_t total = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    size_t in = 0;
    total += unit(p, &in);
    p += in;
  }
  const bool cut = total > limit;
  const size_t budget = cut ? (limit >= 3 ? limit - 3 : 0) : limit;
  size_t out = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p;) {
    size_t in = 0;
    const size_t size = unit(p, &in);
    if (out + size > budget) break;
    if (size == 4 * in) {
      for (size_t k = 0; k < in; ++k) std::snprintf(buf + out + 4 * k, 5, "\\x%02x", p[k]);
    } else {
      std::memcpy(buf + out, p, in);
    }
    out += size;
    p += in;
  }
  if (cut) {
    const size_t dots = std::min<size_t>(3, limit - out);
    std::memcpy(buf + out, "...", dots);
    out += dots;
  }
  buf[out] = '\0';
  return buf;
}
