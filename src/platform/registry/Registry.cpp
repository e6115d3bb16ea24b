/*
 * Serves registry calls from two REGEDIT4 text files, one holding the machine roots and one the
 * current user's. A handle stands only for a hive, a path and the rights asked for, so a read
 * resolves it, takes the current parse of the file from Load and looks the path up again. A change
 * goes through Modify, which locks, loads, edits a private copy and renames a new file into place.
 * The cached parses, the handle table and the last complaints are shared by the threads of the
 * process, each behind its own mutex.
 */
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/registry/RegFile.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/Paths.h"

namespace {

enum class Hive { kMachine, kUser };

// What a handle stands for. The key's data is read from the file on every call.
struct KeyRef {
  Hive hive;
  std::string path;
  // The rights asked for when the key was opened; later calls test their own bit against them. The
  // predefined keys carry KEY_ALL_ACCESS.
  REGSAM access;
};

// One of these bits is enough to make an open check that the hive file can be replaced. KEY_WRITE
// (0x20006) has two of them, KEY_READ (0x20019) has none, so a read-only open skips the check.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;
// A file changed less than a tick of the file system's clock before it was read may change again
// without its times showing it: it is read again next time. The tick is a few milliseconds where
// times carry nanoseconds, else up to two seconds.
constexpr int64_t kRacyFineNs = 100'000'000;
constexpr int64_t kRacyCoarseNs = 2'000'000'000;

const char* FileName(Hive hive) { return hive == Hive::kMachine ? "machine.reg" : "user.reg"; }

// Why the registry does not trust what `st` describes; empty when it does.
std::string Distrust(const struct stat& st) {
  // Root and the effective user are accepted as owners, but the mode test below applies to them as
  // well: 0644 passes, 0664 does not.
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
  return {};
}

// One debugger-output line per distinct complaint, not one per call; an empty text clears it.
void Complain(Hive hive, const std::string& text) {
  struct Complaints {
    std::mutex mutex;
    std::string last[2];
  };
  // Placement new into static storage registers no destructor, so a registry call made while the
  // process exits still finds a live mutex.
  alignas(Complaints) static unsigned char storage[sizeof(Complaints)];
  static Complaints* const complaints = ::new (storage) Complaints();  // outlives static destructors
  {
    std::lock_guard<std::mutex> hold(complaints->mutex);
    // Only the last text per hive is remembered: A, A, B, A prints A, B and A.
    std::string& previous = complaints->last[hive == Hive::kMachine ? 0 : 1];
    if (previous == text) return;
    previous = text;
  }
  if (!text.empty()) OutputDebugStringA(text.c_str());  // unlocked: the sink may use the registry
}

// What tells one version of a file from another.
struct FileId {
  // A replacement by rename shows in the inode, an edit in place in the size or the times. The
  // change time also moves when someone sets the modification time back.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileId&) const = default;
};

int64_t Ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileId IdOf(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)}; }

// Wall-clock time, because Load compares it with file times.
int64_t NowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

// Counts the parses made by Load, not those of RegReadHiveFile. Atomic, because Load parses
// without holding the cache lock.
std::atomic<uint64_t> g_parses{0};

// A missing file reads as an empty hive that may be written; a refused one reads as empty too, but
// writes to it fail.
enum class Read { kOk, kMissing, kRefused };

// The directory check and the file's bytes, size-checked before they are read. `reason` says
// why a file was refused.
Read ReadHive(const std::string& dir, const std::string& file, std::string& text, struct stat& st,
              std::string& reason) {
  // `st` describes the directory first and is then reused for the file; on kOk it holds the file's
  // data, from which Load takes the identity and the mode.
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return Read::kMissing;  // a missing store is empty, and may be created
    reason = dir + ": " + std::strerror(errno);
    return Read::kRefused;
  }
  if (!S_ISDIR(st.st_mode)) {
    reason = dir + ": not a directory";
    return Read::kRefused;
  }
  if (std::string why = Distrust(st); !why.empty()) {
    reason = "the directory " + dir + " is " + why;
    return Read::kRefused;
  }
  // O_NOFOLLOW turns a link in the last component into ELOOP. O_NONBLOCK keeps the open from
  // waiting for a writer when the name is a FIFO, which the type check below then rejects.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Read::kMissing;
    reason = file + ": " + (errno == ELOOP ? std::string("a symbolic link") : std::string(std::strerror(errno)));
    return Read::kRefused;
  }
  std::string why;
  // The checks use the open descriptor rather than the name, so they hold for the very file that
  // is read even if the name is replaced meanwhile. The first reason found ends the chain.
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (why = Distrust(st); !why.empty()) {
  } else if (static_cast<uint64_t>(st.st_size) > kRegMaxHiveBytes) {
    // The limit is inclusive: 16777216 bytes pass, one more is refused.
    why = std::to_string(st.st_size) + " bytes, larger than " + std::to_string(kRegMaxHiveBytes);
  }
  if (!why.empty()) {
    close(fd);
    reason = file + ": " + why;
    return Read::kRefused;
  }
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // read may deliver less than asked for, so the loop goes on from `got`. If the file shrank after
  // fstat, the text is cut to the bytes that arrived.
  while (got < text.size()) {
    ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  return Read::kOk;
}

struct Loaded {
  // Shared and const, so a caller's snapshot stays valid and unchanged after another thread
  // replaces the cache entry.
  std::shared_ptr<const RegHive> hive;  // never null
  bool trusted = false;  // writes are refused when false
  bool exists = false;   // the file exists
  // The permission bits, set only when the file exists; Modify carries them over to the
  // replacement.
  mode_t mode = 0;
};

// The last parse of each hive file, kept while the file stays the same.
struct Cache {
  std::string file;
  FileId id;
  Loaded loaded;
};

// Guards both cache entries. It is not recursive, so Forget must not be called while holding it,
// and it is free during reading and parsing: two threads may parse the same file, and the later
// one decides what the entry holds.
std::mutex& CacheLock() {
  alignas(std::mutex) static unsigned char storage[sizeof(std::mutex)];
  static std::mutex* const lock = ::new (storage) std::mutex();
  return *lock;
}

Cache& CacheOf(Hive hive) {
  alignas(Cache) static unsigned char storage[2][sizeof(Cache)];
  static Cache* const caches[2] = {::new (storage[0]) Cache(), ::new (storage[1]) Cache()};
  return *caches[hive == Hive::kMachine ? 0 : 1];
}

// The one empty hive behind every load that yields no keys of its own, so that callers can use the
// pointer without a null check.
const std::shared_ptr<const RegHive>& EmptyHive() {
  alignas(std::shared_ptr<const RegHive>) static unsigned char storage[sizeof(std::shared_ptr<const RegHive>)];
  static const auto* const empty = ::new (storage) std::shared_ptr<const RegHive>(std::make_shared<const RegHive>());
  return *empty;
}

// Leaves the entry with a null hive, which Load takes as nothing cached.
void Forget(Hive hive) {
  std::lock_guard<std::mutex> hold(CacheLock());
  CacheOf(hive) = Cache{};
}

// Starts from an empty, untrusted result and returns it as it stands on each refusal; only a
// missing file or a complete parse sets `trusted`.
Loaded Load(Hive hive) {
  Loaded out;
  out.hive = EmptyHive();
  const std::string dir = RegistryDirectory();
  if (dir.empty()) return out;
  const std::string file = dir + "/" + FileName(hive);
  // The cached parse, while the file is the one it came from. The checks of the directory and
  // the file are made on every call, as the file might have been replaced.
  struct stat st;
  // lstat, so that a symbolic link is not taken for a regular file. A failed check here reports
  // nothing: control falls through to ReadHive, which repeats the checks and supplies the reason.
  if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && Distrust(st).empty() && lstat(file.c_str(), &st) == 0 &&
      S_ISREG(st.st_mode) && Distrust(st).empty()) {
    std::lock_guard<std::mutex> hold(CacheLock());
    const Cache& cache = CacheOf(hive);
    // The path is compared too, because the directory is worked out anew on each call and may have
    // changed with the environment.
    if (cache.loaded.hive && cache.file == file && cache.id == IdOf(st)) return cache.loaded;
  }
  std::string text;
  std::string reason;
  // Taken before the file is opened. A time taken after reading could make a change that happened
  // during the read look old enough to cache.
  const int64_t readAt = NowNs();
  switch (ReadHive(dir, file, text, st, reason)) {
    case Read::kMissing:
      Forget(hive);
      // Trusted although nothing was read, so that Modify can create the first file.
      out.trusted = true;
      return out;
    case Read::kRefused:
      Forget(hive);
      Complain(hive, "registry: ignoring " + reason + "\n");
      return out;
    case Read::kOk:
      break;
  }
  RegParseError error;
  auto parsed = std::make_shared<const RegHive>(ParseRegFile(text, RegLimits{}, &error));
  ++g_parses;
  // `out` is still empty and untrusted here, which keeps Modify from replacing a file that holds
  // too much with one that holds almost nothing.
  if (error.limit != RegLimit::kNone) {
    Forget(hive);
    Complain(hive, "registry: ignoring " + file + ": " + RegLimitText(error.limit, RegLimits{}) + " (line " +
                       std::to_string(error.line) + ")\n");
    return out;
  }
  Complain(hive, {});  // trusted again: a later complaint is news
  out.hive = std::move(parsed);
  out.trusted = true;
  out.exists = true;
  out.mode = st.st_mode & 07777;
  const FileId id = IdOf(st);
  std::lock_guard<std::mutex> hold(CacheLock());
  Cache& cache = CacheOf(hive);
  // Whole seconds in both times are taken as the sign of a file system without finer ones.
  const bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  // The later of the two times counts. A file changed at 10.00 s and read at 10.05 s is not
  // cached, as 10.10 is not below 10.05; read at 10.20 s it is. With coarse times, a change at 10
  // s is cached only by a read after 12 s.
  if (std::max(id.mtimeNs, id.ctimeNs) + (coarse ? kRacyCoarseNs : kRacyFineNs) < readAt) {
    cache = Cache{file, id, out};
  } else {
    cache = Cache{};
  }
  return out;
}

// Whether this process may replace the hive file. A store that does not exist yet may be made.
LONG CheckWritable(Hive hive) {
  const std::string dir = RegistryDirectory();
  if (dir.empty()) return ERROR_ACCESS_DENIED;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  // Replacing the file means creating and renaming entries in the directory, so it is the
  // directory's write and search rights that count. AT_EACCESS tests the effective ids, in line
  // with geteuid in Distrust.
  if (!S_ISDIR(st.st_mode) || !Distrust(st).empty() || faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  const std::string file = dir + "/" + FileName(hive);
  // A file that does not exist passes, since the first write creates it.
  if (lstat(file.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || !Distrust(st).empty())) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Goes on after short writes and interrupts; false means that part of the text may already be in
// the file, so the caller must discard it.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads, changes and atomically replaces a hive file under its lock. `change` returns an error
// code and sets `changed` when there is something to write.
LONG Modify(Hive hive, const std::function<LONG(RegHive&, bool& changed)>& change) {
  const std::string dir = RegistryDirectory();
  if (dir.empty()) return ERROR_ACCESS_DENIED;
  const std::string file = dir + "/" + FileName(hive);
  if (!CreateParentDirectories(file)) return ERROR_ACCESS_DENIED;
  if (LONG rc = CheckWritable(hive); rc != ERROR_SUCCESS) return rc;

  // The lock needs a file of its own: each write gives the hive file a new inode, and a lock on
  // the old inode would not hold off a writer that opens the new one.
  const std::string lockPath = file + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return ERROR_ACCESS_DENIED;
  while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  LONG rc = ERROR_SUCCESS;
  // Loaded under the lock, so the change builds on what the previous writer left. The copy is
  // needed because the loaded hive may be shared with readers and the cache.
  Loaded current = Load(hive);
  RegHive changing = *current.hive;
  bool changed = false;
  // An ignored file loads as empty; writing that back would wipe its real content.
  if (!current.trusted) {
    rc = ERROR_ACCESS_DENIED;
  } else {
    rc = change(changing, changed);
  }
  if (rc == ERROR_SUCCESS && changed) {
    // An existing file keeps its mode within 0644: 0600 stays 0600, 0755 becomes 0644. A new user
    // hive is private, a new machine hive readable by others.
    const mode_t mode = current.exists ? (current.mode & 0644)
                                       : (hive == Hive::kMachine ? 0644 : 0600);
    const std::string tmp = file + ".tmp";
    unlink(tmp.c_str());  // left by a writer that died; we hold the lock
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // fchmod sets the exact mode whatever the umask took away. The fsync comes before the rename,
    // so that a crash cannot leave the final name on a file whose data never reached the disk.
    bool ok = fd >= 0 && fchmod(fd, mode) == 0 && WriteAll(fd, SerializeRegFile(changing)) &&
              fsync(fd) == 0;
    // Some file systems report a failed write only at close, so that counts as a failure as well.
    if (fd >= 0 && close(fd) != 0) ok = false;
    // The file's times may not show the change to a reader that parsed it in the same tick.
    Forget(hive);
    // Both names are in the same directory, so the rename swaps the file in one step and a reader
    // opens either the old text or the new one, whole.
    if (ok && rename(tmp.c_str(), file.c_str()) == 0) {
      // Syncing the directory makes the rename itself last through a crash. Its result does not
      // affect the return code, as the new file is already in place.
      int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
      }
    } else {
      // Each failure to write, a full disk included, is reported as ERROR_ACCESS_DENIED, and the
      // old hive file stays as it was.
      if (fd >= 0) unlink(tmp.c_str());
      rc = ERROR_ACCESS_DENIED;
    }
  }
  close(lockFd);  // releases the lock
  return rc;
}

// ---- handles ----

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uintptr_t, KeyRef> keys;
  uintptr_t next = 0x1000;
};

HandleTable& Handles() {
  alignas(HandleTable) static unsigned char storage[sizeof(HandleTable)];
  static HandleTable* const table = ::new (storage) HandleTable();
  return *table;
}

// Returns a copy, so the table lock is not held during file access and another thread may close
// the handle meanwhile. The two machine roots share one file but keep separate paths in it.
std::optional<KeyRef> Resolve(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return KeyRef{Hive::kMachine, "HKEY_LOCAL_MACHINE", KEY_ALL_ACCESS};
  if (key == HKEY_CLASSES_ROOT) return KeyRef{Hive::kMachine, "HKEY_CLASSES_ROOT", KEY_ALL_ACCESS};
  if (key == HKEY_CURRENT_USER) return KeyRef{Hive::kUser, "HKEY_CURRENT_USER", KEY_ALL_ACCESS};
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> hold(table.mutex);
  auto it = table.keys.find(reinterpret_cast<uintptr_t>(key));
  if (it == table.keys.end()) return std::nullopt;
  return it->second;
}

HKEY NewHandle(KeyRef ref) {
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> hold(table.mutex);
  uintptr_t id = table.next;
  table.next += 4;
  // After 0x7FFFFFFC is handed out the count restarts at 0x1000, and the loop below steps over
  // handles that are still open.
  if (table.next >= 0x80000000u) table.next = 0x1000;  // stays clear of the predefined keys
  while (table.keys.count(id) != 0) id += 4;
  table.keys.emplace(id, std::move(ref));
  return reinterpret_cast<HKEY>(id);
}

bool IsRootPath(const std::string& path) { return path.find('\\') == std::string::npos; }

// A root exists even without a node; it gets one once a value is set on it.
bool KeyExists(const RegHive& hive, const std::string& path) {
  return IsRootPath(path) || hive.Find(path) != nullptr;
}

// The full path of `subKey` below `parent`; an empty subKey is the parent itself.
LONG JoinPath(const KeyRef& parent, const char* subKey, std::string& full) {
  std::string_view sub = subKey ? subKey : "";
  // One trailing backslash is dropped, so "A\" names the same key as "A". A second one would leave
  // an empty component, which RegIsValidPath rejects.
  if (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
  if (sub.empty()) {
    full = parent.path;
    return ERROR_SUCCESS;
  }
  full = parent.path + "\\" + std::string(sub);
  return RegIsValidPath(full) ? ERROR_SUCCESS : ERROR_INVALID_NAME;
}

// A key past the depth is refused as Windows refuses it; a full hive as out of room.
LONG LimitError(RegLimit limit) {
  return limit == RegLimit::kTooDeep ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY;
}

// The hive file holds one value per line, and a line break in the name would split it. Null stands
// for the default value and passes.
bool ValidValueName(const char* name) {
  return name == nullptr || std::strpbrk(name, "\r\n") == nullptr;
}

// Copies `bytes` out as RegQueryValueEx does.
LONG CopyOut(std::vector<uint8_t> bytes, DWORD type, DWORD* typeOut, BYTE* data, DWORD* size) {
  // `bytes` is the function's own copy, so adding the terminator leaves the stored value alone. A
  // REG_SZ stored as "ab" without its NUL is reported as 3 bytes.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && (bytes.empty() || bytes.back() != 0)) {
    bytes.push_back(0);
  }
  if (typeOut) *typeOut = type;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  // `size` may be null only when `data` is null too; both callers check this first. The type has
  // already been set when ERROR_MORE_DATA is returned.
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    if (needed > 0) std::memcpy(data, bytes.data(), needed);
  }
  if (size) *size = needed;
  return ERROR_SUCCESS;
}

LONG EnumName(const std::string& text, char* name, DWORD* nameSize) {
  if (name == nullptr || nameSize == nullptr) return ERROR_INVALID_PARAMETER;
  // Equal is too small as well, because of the terminator: a name of 3 characters needs a buffer
  // of 4, and 3 is then returned as its length.
  if (*nameSize <= text.size()) return ERROR_MORE_DATA;
  std::memcpy(name, text.c_str(), text.size() + 1);
  *nameSize = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

}  // namespace

std::string RegistryDirectory() {
  // secure_getenv gives null in a set-user-ID process, so the variables cannot redirect the store
  // there. Relative paths are passed over. TQ_REGISTRY_DIR is used as it is, while
  // XDG_CONFIG_HOME=/a gives /a/tarq.
  const char* dir = secure_getenv("TQ_REGISTRY_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  const char* config = secure_getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/tarq";
  std::string home = HomeDirectory();
  return home.empty() ? home : home + "/.config/tarq";
}

uint64_t RegParseCountForTest() { return g_parses.load(); }

bool RegReadHiveFile(const std::string& dir, const char* fileName, std::string& text, bool& exists,
                     std::string& reason) {
  // Works past the cache and sends nothing to the debugger output; the reason goes to the caller
  // instead.
  text.clear();
  reason.clear();
  exists = false;
  struct stat st;
  const std::string file = dir + "/" + fileName;
  switch (ReadHive(dir, file, text, st, reason)) {
    case Read::kMissing:
      return true;
    case Read::kRefused:
      return false;
    case Read::kOk:
      break;
  }
  RegParseError error;
  // Parsed only to learn whether a limit is passed; the resulting hive is dropped.
  ParseRegFile(text, RegLimits{}, &error);
  if (error.limit != RegLimit::kNone) {
    reason = file + ": " + RegLimitText(error.limit, RegLimits{}) + " (line " + std::to_string(error.line) + ")";
    text.clear();
    return false;
  }
  exists = true;
  return true;
}

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::optional<KeyRef> parent = Resolve(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  std::string full;
  if (LONG rc = JoinPath(*parent, subKey, full); rc != ERROR_SUCCESS) return rc;
  if ((desired & kWriteRights) != 0) {
    // Checked at open, so that a caller asking for write access learns here, not at its first
    // change, that the store cannot be written.
    if (LONG rc = CheckWritable(parent->hive); rc != ERROR_SUCCESS) return rc;
  }
  if (!KeyExists(*Load(parent->hive).hive, full)) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(KeyRef{parent->hive, full, desired});
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD /*reserved*/, char* /*keyClass*/,
                    DWORD /*options*/, REGSAM desired, void* /*security*/, PHKEY result,
                    DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::optional<KeyRef> parent = Resolve(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  std::string full;
  if (LONG rc = JoinPath(*parent, subKey, full); rc != ERROR_SUCCESS) return rc;
  if ((desired & kWriteRights) != 0) {
    if (LONG rc = CheckWritable(parent->hive); rc != ERROR_SUCCESS) return rc;
  }
  bool created = false;
  // Looked up without the file lock, so opening an existing key neither writes nor needs
  // KEY_CREATE_SUB_KEY on the parent.
  if (!KeyExists(*Load(parent->hive).hive, full)) {
    if ((parent->access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    LONG rc = Modify(parent->hive, [&](RegHive& hive, bool& changed) -> LONG {
      // The parent may have been deleted since the handle was opened. Without this test, Add would
      // bring it back as a missing ancestor.
      if (!KeyExists(hive, parent->path)) return ERROR_FILE_NOT_FOUND;
      RegLimit exceeded = RegLimit::kNone;
      if (!hive.Add(full, &created, &exceeded)) return LimitError(exceeded);
      // If another process created the key after the lookup above, `created` stays false: nothing
      // is written and the caller gets REG_OPENED_EXISTING_KEY.
      changed = created;
      return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS) return rc;
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(KeyRef{parent->hive, full, desired});
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  // The predefined keys are not in the table, so closing them succeeds and changes nothing.
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER) {
    return ERROR_SUCCESS;
  }
  HandleTable& table = Handles();
  std::lock_guard<std::mutex> hold(table.mutex);
  return table.keys.erase(reinterpret_cast<uintptr_t>(key)) != 0 ? ERROR_SUCCESS
                                                                 : ERROR_INVALID_HANDLE;
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                     DWORD* size) {
  std::optional<KeyRef> ref = Resolve(key);
  if (!ref) return ERROR_INVALID_HANDLE;
  if ((ref->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  // `loaded` must outlive `node` and `value`, which point into its hive.
  Loaded loaded = Load(ref->hive);
  const RegKeyNode* node = loaded.hive->Find(ref->path);
  // A root without values has no node and ends here too, with the same code as a missing value.
  if (node == nullptr) return ERROR_FILE_NOT_FOUND;
  const RegValue* value = RegHive::FindValue(*node, name ? name : "");
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  return CopyOut(value->data, value->type, type, data, size);
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD /*reserved*/, DWORD type, const BYTE* data,
                   DWORD size) {
  std::optional<KeyRef> ref = Resolve(key);
  if (!ref) return ERROR_INVALID_HANDLE;
  if ((ref->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if ((data == nullptr && size != 0) || !ValidValueName(name)) return ERROR_INVALID_PARAMETER;
  // With null data the size is 0 and the range is empty, so an empty value is stored.
  std::vector<uint8_t> bytes(data, data + (data ? size : 0));
  return Modify(ref->hive, [&](RegHive& hive, bool& changed) -> LONG {
    // Add creates what is missing, so without this test setting a value through an old handle
    // would revive a deleted key.
    if (!KeyExists(hive, ref->path)) return ERROR_FILE_NOT_FOUND;
    RegLimit exceeded = RegLimit::kNone;
    RegKeyNode* node = hive.Add(ref->path, nullptr, &exceeded);  // a root gets a node for its values
    if (!node) return LimitError(exceeded);
    // Moving out of `bytes` relies on Modify calling the change at most once.
    RegHive::SetValue(*node, name ? name : "", type, std::move(bytes));
    changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValue(HKEY key, const char* name) {
  std::optional<KeyRef> ref = Resolve(key);
  if (!ref) return ERROR_INVALID_HANDLE;
  if ((ref->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  return Modify(ref->hive, [&](RegHive& hive, bool& changed) -> LONG {
    RegKeyNode* node = hive.Find(ref->path);
    // Returning before `changed` is set leaves the file unwritten.
    if (node == nullptr || !RegHive::RemoveValue(*node, name ? name : "")) return ERROR_FILE_NOT_FOUND;
    changed = true;
    return ERROR_SUCCESS;
  });
}

namespace {

LONG DeleteKey(HKEY key, const char* subKey, bool tree) {
  std::optional<KeyRef> ref = Resolve(key);
  if (!ref) return ERROR_INVALID_HANDLE;
  if ((ref->access & kWriteRights) == 0) return ERROR_ACCESS_DENIED;
  // Without a subkey name the handle's own key is meant, which only the tree form accepts: it
  // empties that key and keeps it.
  const bool self = subKey == nullptr || subKey[0] == '\0';
  if (self && !tree) return ERROR_INVALID_PARAMETER;
  std::string full;
  if (LONG rc = JoinPath(*ref, subKey, full); rc != ERROR_SUCCESS) return rc;
  return Modify(ref->hive, [&](RegHive& hive, bool& changed) -> LONG {
    if (!KeyExists(hive, full)) return ERROR_FILE_NOT_FOUND;
    // Tested under the file lock, so no other writer using it can add a subkey between this test
    // and the removal.
    if (!tree && hive.HasChildren(full)) return ERROR_ACCESS_DENIED;
    // For a handle on "HKEY_CURRENT_USER\A", a null name removes everything below A and its values
    // but keeps A; the name "B" removes A\B itself with all below it.
    hive.RemoveTree(full, self);
    changed = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

LONG RegDeleteKey(HKEY key, const char* subKey) { return DeleteKey(key, subKey, false); }

LONG RegDeleteTree(HKEY key, const char* subKey) { return DeleteKey(key, subKey, true); }

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/,
                  char* keyClass, DWORD* classSize, void* /*lastWriteTime*/) {
  std::optional<KeyRef> ref = Resolve(key);
  if (!ref) return ERROR_INVALID_HANDLE;
  if ((ref->access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
  Loaded loaded = Load(ref->hive);
  if (!KeyExists(*loaded.hive, ref->path)) return ERROR_FILE_NOT_FOUND;
  // The list is built anew from the current file on each call, so an index is no lasting position:
  // with children A, B and C, deleting A makes B index 0. A caller that deletes while counting
  // upwards skips keys.
  std::vector<std::string> children = loaded.hive->Children(ref->path);
  if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
  if (LONG rc = EnumName(children[index], name, nameSize); rc != ERROR_SUCCESS) return rc;
  // Key classes are not stored, so an empty one is reported.
  if (classSize != nullptr) {
    if (keyClass != nullptr && *classSize > 0) keyClass[0] = '\0';
    *classSize = 0;
  }
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/,
                  DWORD* type, BYTE* data, DWORD* dataSize) {
  std::optional<KeyRef> ref = Resolve(key);
  if (!ref) return ERROR_INVALID_HANDLE;
  if ((ref->access & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  Loaded loaded = Load(ref->hive);
  const RegKeyNode* node = loaded.hive->Find(ref->path);
  // A root without a node just has no values, while for another path a missing node means that the
  // key is gone.
  if (node == nullptr) return IsRootPath(ref->path) ? ERROR_NO_MORE_ITEMS : ERROR_FILE_NOT_FOUND;
  if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
  const RegValue& value = node->values[index];
  if (LONG rc = EnumName(value.name, name, nameSize); rc != ERROR_SUCCESS) return rc;
  // The name has been written by now and *nameSize holds its length. After ERROR_MORE_DATA for the
  // data, a caller must set *nameSize back to the buffer size before trying again.
  return CopyOut(value.data, value.type, type, data, dataSize);
}
