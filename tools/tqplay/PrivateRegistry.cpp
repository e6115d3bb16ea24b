/*
 * Builds a throwaway registry directory for this process and finds the filter module to load.
 * Create looks up the directory in effect before it changes TQ_REGISTRY_DIR, copies the hives that
 * RegReadHiveFile accepts, and only then sets the variable. The methods that read or write keys
 * name no directory themselves, so they depend on Create having run first. They go through Key,
 * which closes its handle, and writes also through SetValue, which turns a failed status into an
 * error text. ResolveModule takes a registered path as one of its candidates.
 */
#include "PrivateRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "filter/Guids.h"
#include "platform/registry/Registry.h"

namespace tqplay {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHiveFiles[] = {"machine.reg", "user.reg"};
constexpr const char* kLogKey = "SOFTWARE\\Tarq Communications\\TarqRTPSrcFilterEmb";
constexpr DWORD kLogEverything = 2;  // the level of every message of the filter

std::string ClassKey() { return "CLSID\\" + GuidToString(CLSID_TarqRtpInFilter); }

// Writes the whole text to a file that must not exist yet: O_EXCL refuses a name already taken,
// and mode 0600 gives access to the owner only. An empty text skips the loop, creates an empty
// file and succeeds.
bool WriteNewFile(const std::string& path, const std::string& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    // write may take fewer bytes than asked, so done moves by what it took: 10000 bytes taken as
    // 4096 and 5904 need two passes. An interrupted call is repeated from the same offset.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (!ok) error = std::strerror(errno);
  // Some file systems report a failed write only at close, so that counts as a failure too. If ok
  // is already false, the earlier error text is kept.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    error = std::strerror(errno);
    ok = false;
  }
  return ok;
}

// Holds one registry key open for a scope. The handle is closed only when the open succeeded, so
// callers test Result() before they use Get().
class Key {
 public:
  Key(HKEY root, const std::string& path, bool create) {
    result_ = create ? RegCreateKeyEx(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                      nullptr, &key_, nullptr)
                     : RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &key_);
  }
  ~Key() {
    if (result_ == ERROR_SUCCESS) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  LONG Result() const { return result_; }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
  LONG result_ = ERROR_INVALID_HANDLE;
};

bool SetValue(HKEY root, const std::string& path, const char* name, DWORD type, const BYTE* data, DWORD size,
              std::string& error) {
  const Key key(root, path, true);
  LONG result = key.Result();
  if (result == ERROR_SUCCESS) result = RegSetValueEx(key.Get(), name, 0, type, data, size);
  if (result != ERROR_SUCCESS) {
    error = "cannot write the private registry (" + path + ": error " + std::to_string(result) + ")";
    return false;
  }
  return true;
}

bool SetString(HKEY root, const std::string& path, const char* name, const std::string& value, std::string& error) {
  // The size includes the terminating null, as REG_SZ data does: "Both" is stored as 5 bytes.
  return SetValue(root, path, name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                  static_cast<DWORD>(value.size() + 1), error);
}

bool SetDword(HKEY root, const std::string& path, const char* name, DWORD value, std::string& error) {
  return SetValue(root, path, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value, error);
}

bool IsFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Works on the text of the path, so the file need not exist: with /home/u/work as the working
// directory, "../x.ax" gives "/home/u/x.ax". On failure the path comes back unchanged.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

std::unique_ptr<PrivateRegistry> PrivateRegistry::Create(std::string& error, std::vector<std::string>* ignored) {
  const std::string source = RegistryDirectory();
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  // Made absolute so that TQ_REGISTRY_DIR still points here if the working directory changes.
  // mkdtemp replaces the six X in place, hence the writable string.
  std::string pattern = (fs::absolute(base, ec) / "tqplay-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot make a private registry directory in " + base.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  // From here the object owns the directory, so the early return below removes it with whatever
  // was already copied.
  std::unique_ptr<PrivateRegistry> registry(new PrivateRegistry(pattern));
  if (!source.empty()) {
    for (const char* hive : kHiveFiles) {
      // Read as the registry reads it, the size checked first: what the registry ignores is not
      // copied (the copy must not make it trusted), and the user learns why its settings do not
      // apply.
      std::string text;
      std::string reason;
      bool exists = false;
      if (!RegReadHiveFile(source, hive, text, exists, reason)) {
        const std::string line = "registry file ignored, its settings do not apply: " + reason;
        // A directory that is not trusted is one reason for both files.
        if (ignored && (ignored->empty() || ignored->back() != line)) ignored->push_back(line);
        continue;
      }
      // A hive that does not exist is no error and gets no line in ignored.
      if (!exists) continue;
      const std::string to = registry->dir_ + "/" + hive;
      std::string why;
      if (!WriteNewFile(to, text, why)) {
        error = "cannot copy the registry file " + source + "/" + hive + " to " + to + ": " + why;
        return nullptr;
      }
    }
  }
  ::setenv("TQ_REGISTRY_DIR", registry->dir_.c_str(), 1);
  return registry;
}

PrivateRegistry::~PrivateRegistry() { Remove(); }

void PrivateRegistry::Remove() {
  // An empty dir_ marks the directory as removed, so the destructor does nothing after an explicit
  // Remove. A failed deletion is not reported.
  std::lock_guard hold(lock_);
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  dir_.clear();
}

std::string PrivateRegistry::RegisteredModule() const {
  const Key key(HKEY_CLASSES_ROOT, ClassKey() + "\\InprocServer32", false);
  if (key.Result() != ERROR_SUCCESS) return {};
  char path[4096];
  DWORD size = sizeof path;
  DWORD type = 0;
  // The null name asks for the key's default value, and size goes in as the capacity of the
  // buffer. A failed query or a value that is not a string counts as no registration.
  if (RegQueryValueEx(key.Get(), nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return {};
  }
  return path;
}

bool PrivateRegistry::RegisterModule(const std::string& path, std::string& error) {
  const std::string key = ClassKey() + "\\InprocServer32";
  return SetString(HKEY_CLASSES_ROOT, key, nullptr, path, error) &&
         SetString(HKEY_CLASSES_ROOT, key, "ThreadingModel", "Both", error);
}

bool PrivateRegistry::SetNetworkTimeout(uint32_t ms, std::string& error) {
  return SetDword(HKEY_CLASSES_ROOT, ClassKey(), "net_timeout", ms, error);
}

bool PrivateRegistry::EnableDebuggerLog(std::string& error) {
  return SetDword(HKEY_LOCAL_MACHINE, kLogKey, "DBGView", kLogEverything, error);
}

// The first source that is given decides. A missing file named by the option or the environment is
// an error, with no fall back to the next source, while a registered path that is relative or gone
// is passed over for programDir.
std::string ResolveModule(const std::string& option, const char* environment, const std::string& registered,
                          const std::string& programDir, std::string& error) {
  auto chosen = [&error](const std::string& path, const std::string& from) -> std::string {
    const std::string absolute = Absolute(path);
    if (IsFile(absolute)) return absolute;
    error = from + " " + path + ": no such file";
    return {};
  };
  if (!option.empty()) return chosen(option, "--module");
  if (environment != nullptr && environment[0] != '\0') return chosen(environment, kModuleEnvironment);
  // The module the registry names, when it is there; a stale entry gives way to ours.
  if (!registered.empty() && registered.front() == '/' && IsFile(registered)) return registered;
  const std::string beside = programDir + "/" + kModuleFileName;
  if (IsFile(beside)) return beside;
  error = std::string("the filter module ") + kModuleFileName + " is neither registered nor next to tqplay (" +
          programDir + "): name it with --module PATH";
  return {};
}

std::string ProgramDirectory() {
  std::error_code ec;
  // The link leads to the running binary, so the result does not depend on the working directory
  // or on how the program was called.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

}  // namespace tqplay
