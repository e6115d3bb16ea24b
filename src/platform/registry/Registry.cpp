/*
 * Implements registry calls on two text files, one for the machine and one for the user. A handle
 * is a number that maps to a hive, a path and the rights asked for; no key data is cached. Reads
 * resolve the handle, load and parse the whole file, and look up the node. Writes go through
 * Modify, which takes a lock file, loads the current state, applies a callback and renames a new
 * file over the old one. Readers take no file lock, because the rename shows them either the old
 * file or the new one.
 */
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/registry/RegFile.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/Paths.h"

namespace {

// HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT share kMachine and thus one file; HKEY_CURRENT_USER has
// the other.
enum class Hive { kMachine, kUser };

// What a handle stands for. The key's data is read from the file on every call.
struct KeyRef {
  Hive hive;
  std::string path;
  // The rights requested at open time. Later calls on the handle test these bits before they touch
  // the file.
  REGSAM access;
};

// 16 MiB, or 16777216 bytes; Load ignores a larger file.
constexpr size_t kMaxHiveBytes = 16u << 20;
// Any one of these bits makes opening a key check that the hive can be written, and any one of
// them is enough for DeleteKey.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;

const char* FileName(Hive hive) { return hive == Hive::kMachine ? "machine.reg" : "user.reg"; }

// Accepts files and directories owned by root or the effective user with no write bit for group or
// others: mode 0644 passes, 0664 does not.
bool Trusted(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// One debugger-output line per distinct complaint, not one per call; an empty text clears it.
void Complain(Hive hive, const std::string& text) {
  struct Complaints {
    std::mutex mutex;
    std::string last[2];
  };
  alignas(Complaints) static unsigned char storage[sizeof(Complaints)];
  static Complaints* const complaints = ::new (storage) Complaints();  // outlives static destructors
  {
    std::lock_guard<std::mutex> hold(complaints->mutex);
    std::string& previous = complaints->last[hive == Hive::kMachine ? 0 : 1];
    // Compared and replaced under the mutex, so two threads with the same new complaint print it
    // once. The memory is one text per hive: a different complaint in between lets the first be
    // printed again.
    if (previous == text) return;
    previous = text;
  }
  if (!text.empty()) OutputDebugStringA(text.c_str());  // unlocked: the sink may use the registry
}

// The defaults describe a store that could not be used: no keys, and writes refused. Readers look
// only at `hive`, so for them a rejected file looks empty; Modify uses the other fields.
struct Loaded {
  RegHive hive;
  bool trusted = false;  // writes are refused when false
  bool exists = false;   // the file exists
  mode_t mode = 0;
};

// Distinguishes a store that is missing, which counts as empty and writable, from one that is
// present but rejected, which reads as empty and refuses writes.
Loaded Load(Hive hive) {
  Loaded out;
  const std::string dir = RegistryDirectory();
  if (dir.empty()) return out;
  const std::string file = dir + "/" + FileName(hive);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    out.trusted = errno == ENOENT;  // a missing store is empty, and may be created
    return out;
  }
  if (!S_ISDIR(st.st_mode) || !Trusted(st)) {
    Complain(hive, "registry: ignoring " + dir + ": writable by others or foreign owner\n");
    return out;
  }
  // O_NOFOLLOW makes a symbolic link fail here. O_NONBLOCK keeps the open from waiting for a
  // writer if the name is a FIFO, which the regular-file test below then turns away.
  int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.trusted = true;
    } else {
      Complain(hive, "registry: ignoring " + file + ": " + std::strerror(errno) + "\n");
    }
    return out;
  }
  std::string text;
  // Checks the open descriptor instead of the path, so the answers concern the very file that is
  // read, even if the name is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Trusted(st) ||
      static_cast<size_t>(st.st_size) > kMaxHiveBytes) {
    Complain(hive, "registry: ignoring " + file +
                       ": not a regular file of this user or root, writable by others, or too large\n");
    close(fd);
    return out;
  }
  text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One read may return less than asked, so it continues from `got`; an interrupted read is
  // repeated. A file that has shrunk since fstat ends the loop early, and the text is cut to what
  // arrived.
  while (got < text.size()) {
    ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  Complain(hive, {});  // trusted again: a later complaint is news
  out.hive = ParseRegFile(text);
  out.trusted = true;
  out.exists = true;
  // Keeps the permission bits and drops the file type, for Modify to carry over to the
  // replacement.
  out.mode = st.st_mode & 07777;
  return out;
}

// Whether this process may replace the hive file. A store that does not exist yet may be made.
LONG CheckWritable(Hive hive) {
  const std::string dir = RegistryDirectory();
  if (dir.empty()) return ERROR_ACCESS_DENIED;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno == ENOENT ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  // Replacing a file needs write and search permission on its directory, not on the file.
  // AT_EACCESS tests with the effective user, the one the later calls run as.
  if (!S_ISDIR(st.st_mode) || !Trusted(st) || faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  const std::string file = dir + "/" + FileName(hive);
  // lstat does not follow a symbolic link, so a link is refused as not regular. A missing file
  // passes, since Modify can create it.
  if (lstat(file.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || !Trusted(st))) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Continues after short writes and repeats interrupted ones. A result of zero counts as failure,
// which keeps the loop from spinning without progress.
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
  // Comes before CheckWritable, which accepts a missing directory; in this order the directory
  // just made is checked as well.
  if (!CreateParentDirectories(file)) return ERROR_ACCESS_DENIED;
  if (LONG rc = CheckWritable(hive); rc != ERROR_SUCCESS) return rc;

  // The lock has a file of its own because the rename replaces the hive file: a lock held on the
  // old one would not stop a process that opens the new one.
  const std::string lockPath = file + ".lock";
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lockFd < 0) return ERROR_ACCESS_DENIED;
  // A signal can interrupt the wait, so the call is repeated.
  while (flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
  }
  LONG rc = ERROR_SUCCESS;
  // Must follow the lock. Loading earlier could miss another writer's change and overwrite it.
  Loaded current = Load(hive);
  bool changed = false;
  if (!current.trusted) {
    rc = ERROR_ACCESS_DENIED;
  } else {
    rc = change(current.hive, changed);
  }
  // An error from the callback, or nothing changed, leaves the file untouched.
  if (rc == ERROR_SUCCESS && changed) {
    // An existing file keeps its mode without execute bits or write bits for others: 0755 becomes
    // 0644, and 0600 stays. A new machine file is readable by everyone, a new user file by its
    // owner alone.
    const mode_t mode = current.exists ? (current.mode & 0644)
                                       : (hive == Hive::kMachine ? 0644 : 0600);
    const std::string tmp = file + ".tmp";
    unlink(tmp.c_str());  // left by a writer that died; we hold the lock
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // fchmod is needed because the umask can take bits away from the mode given to open. The fsync
    // must precede the rename, or a crash could leave the final name on a file whose data never
    // reached the disk.
    bool ok = fd >= 0 && fchmod(fd, mode) == 0 && WriteAll(fd, SerializeRegFile(current.hive)) &&
              fsync(fd) == 0;
    // Closes the file even after a failed step, and counts an error reported by close as a failed
    // write.
    if (fd >= 0 && close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), file.c_str()) == 0) {
      int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd >= 0) {
        // Makes the rename itself durable. The result is not checked, since the new file is
        // already in place by then.
        fsync(dirFd);
        close(dirFd);
      }
    } else {
      // Without a descriptor this call created no temporary file, so there is nothing to remove.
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

// Built in static storage and never destroyed, so handles still work in code that runs during
// static destruction. The local static makes the first call construct it once, even with several
// threads.
HandleTable& Handles() {
  alignas(HandleTable) static unsigned char storage[sizeof(HandleTable)];
  static HandleTable* const table = ::new (storage) HandleTable();
  return *table;
}

// Predefined keys are answered without the table and carry full access. For others the entry is
// copied out under the mutex, so the caller can do slow file work unlocked and a concurrent close
// does not disturb it.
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
  // Numbers go up in steps of 4: 0x1000, then 0x1004. After the counter wraps, older handles may
  // still be open, so the search below steps past numbers in use.
  uintptr_t id = table.next;
  table.next += 4;
  if (table.next >= 0x80000000u) table.next = 0x1000;  // stays clear of the predefined keys
  while (table.keys.count(id) != 0) id += 4;
  table.keys.emplace(id, std::move(ref));
  return reinterpret_cast<HKEY>(id);
}

bool IsRootPath(const std::string& path) { return path.find('\\') == std::string::npos; }

// A root exists even in an empty hive, where it has no node; callers that then need the node must
// still handle null.
bool KeyExists(const RegHive& hive, const std::string& path) {
  return IsRootPath(path) || hive.Find(path) != nullptr;
}

// The full path of `subKey` below `parent`; an empty subKey is the parent itself.
LONG JoinPath(const KeyRef& parent, const char* subKey, std::string& full) {
  std::string_view sub = subKey ? subKey : "";
  // One trailing backslash is forgiven: "A\" means "A". A second one, or a leading one, leaves an
  // empty component, which RegIsValidPath rejects.
  if (!sub.empty() && sub.back() == '\\') sub.remove_suffix(1);
  if (sub.empty()) {
    full = parent.path;
    return ERROR_SUCCESS;
  }
  full = parent.path + "\\" + std::string(sub);
  return RegIsValidPath(full) ? ERROR_SUCCESS : ERROR_INVALID_NAME;
}

// Names are written on one line and Escape does not encode line breaks, so one inside a name would
// split the entry. Null stands for the default value.
bool ValidValueName(const char* name) {
  return name == nullptr || std::strpbrk(name, "\r\n") == nullptr;
}

// Copies `bytes` out as RegQueryValueEx does.
LONG CopyOut(std::vector<uint8_t> bytes, DWORD type, DWORD* typeOut, BYTE* data, DWORD* size) {
  // Strings reach the caller terminated even when stored without a NUL, and the reported size
  // includes it: the bytes "ab" report 3. The argument is a copy, so the stored value does not
  // change.
  if ((type == REG_SZ || type == REG_EXPAND_SZ) && (bytes.empty() || bytes.back() != 0)) {
    bytes.push_back(0);
  }
  if (typeOut) *typeOut = type;
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data != nullptr) {
    // `size` must not be null when `data` is given; both callers check this first. A short buffer
    // gets the needed size and no bytes, while a null `data` asks for the size alone and succeeds.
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
  // The size counts the terminator on the way in but not on the way out: "Run" needs a buffer of 4
  // and reports 3. When the buffer is too small, the size is left as it was.
  if (*nameSize <= text.size()) return ERROR_MORE_DATA;
  std::memcpy(name, text.c_str(), text.size() + 1);
  *nameSize = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

}  // namespace

// Takes the first source that gives an absolute path; a relative one is passed over. secure_getenv
// returns null in a process running with raised privileges, so there the home directory decides.
// An empty result makes reads find nothing and writes fail.
std::string RegistryDirectory() {
  const char* dir = secure_getenv("TQ_REGISTRY_DIR");
  if (dir != nullptr && dir[0] == '/') return dir;
  const char* config = secure_getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/tarq";
  std::string home = HomeDirectory();
  return home.empty() ? home : home + "/.config/tarq";
}

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD /*options*/, REGSAM desired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::optional<KeyRef> parent = Resolve(key);
  if (!parent) return ERROR_INVALID_HANDLE;
  std::string full;
  if (LONG rc = JoinPath(*parent, subKey, full); rc != ERROR_SUCCESS) return rc;
  // Reports a hive that cannot be written when the key is opened, so the caller need not wait for
  // its first write to learn it. Modify checks again, because things may change in between.
  if ((desired & kWriteRights) != 0) {
    if (LONG rc = CheckWritable(parent->hive); rc != ERROR_SUCCESS) return rc;
  }
  if (!KeyExists(Load(parent->hive).hive, full)) return ERROR_FILE_NOT_FOUND;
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
  // This first look takes no lock and avoids a write when the key exists. Opening an existing key
  // needs no create right on the parent.
  if (!KeyExists(Load(parent->hive).hive, full)) {
    if ((parent->access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;
    LONG rc = Modify(parent->hive, [&](RegHive& hive, bool& changed) -> LONG {
      // The parent may have been deleted since its handle was opened. Without this test, Add would
      // bring it back as a missing ancestor.
      if (!KeyExists(hive, parent->path)) return ERROR_FILE_NOT_FOUND;
      hive.Add(full, &created);
      // Another process may have added the key after the unlocked look. Then nothing is written,
      // and the caller is told that the key was opened, not created.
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
  // Predefined keys have no table entry, so closing them succeeds without effect and they stay
  // usable.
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
  Loaded loaded = Load(ref->hive);
  const RegKeyNode* node = loaded.hive.Find(ref->path);
  // A root that holds no values may lack a node; the caller gets the same code as for a missing
  // value.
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
  // Null data arrives here only with size 0 and gives an empty value.
  std::vector<uint8_t> bytes(data, data + (data ? size : 0));
  return Modify(ref->hive, [&](RegHive& hive, bool& changed) -> LONG {
    // Checked before Add, so a key deleted while its handle was open is not recreated. Add then
    // finds the existing node, or makes one for a root that gets its first value.
    if (!KeyExists(hive, ref->path)) return ERROR_FILE_NOT_FOUND;
    RegHive::SetValue(hive.Add(ref->path), name ? name : "", type, std::move(bytes));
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
    // A missing key and a missing value give the same code, and neither leads to a write.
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
  // With no subkey the handle's own key is meant. RegDeleteKey refuses that, while RegDeleteTree
  // empties the key but keeps it.
  const bool self = subKey == nullptr || subKey[0] == '\0';
  if (self && !tree) return ERROR_INVALID_PARAMETER;
  std::string full;
  if (LONG rc = JoinPath(*ref, subKey, full); rc != ERROR_SUCCESS) return rc;
  return Modify(ref->hive, [&](RegHive& hive, bool& changed) -> LONG {
    if (!KeyExists(hive, full)) return ERROR_FILE_NOT_FOUND;
    // Without `tree`, a key with subkeys is refused and nothing is removed. Handles still open on
    // a deleted key stay in the table, and calls through them find no node.
    if (!tree && hive.HasChildren(full)) return ERROR_ACCESS_DENIED;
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
  if (!KeyExists(loaded.hive, ref->path)) return ERROR_FILE_NOT_FOUND;
  // The list is rebuilt on each call, so an index is valid only while the keys stay the same:
  // after child 0 is deleted, the former child 1 has index 0.
  std::vector<std::string> children = loaded.hive.Children(ref->path);
  if (index >= children.size()) return ERROR_NO_MORE_ITEMS;
  if (LONG rc = EnumName(children[index], name, nameSize); rc != ERROR_SUCCESS) return rc;
  // Class names are not stored, so an empty one is returned; the terminator is written only if the
  // buffer has room for it.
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
  const RegKeyNode* node = loaded.hive.Find(ref->path);
  // A root without a node simply has no values, whereas for another key a missing node means that
  // it was deleted.
  if (node == nullptr) return IsRootPath(ref->path) ? ERROR_NO_MORE_ITEMS : ERROR_FILE_NOT_FOUND;
  if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
  const RegValue& value = node->values[index];
  // The name is copied before the data, so it is already filled in when CopyOut returns
  // ERROR_MORE_DATA. The default value appears here with an empty name.
  if (LONG rc = EnumName(value.name, name, nameSize); rc != ERROR_SUCCESS) return rc;
  return CopyOut(value.data, value.type, type, data, dataSize);
}
