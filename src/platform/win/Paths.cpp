/*
 * Turns Windows-style paths into local ones and creates the directories above them. MapWindowsPath
 * picks a base through DriveDirectory, which reads the environment and falls back on
 * HomeDirectory, then appends the path's components one by one. Mapping only builds text, and an
 * empty string means refusal throughout; the file system is touched only by
 * CreateParentDirectories.
 */
#include "platform/win/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

std::string AbsoluteEnv(const char* name) {
  // secure_getenv gives null in a set-user-ID program, so such a process ignores these variables;
  // a relative value counts as unset too.
  const char* value = secure_getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

void TrimTrailingSlashes(std::string& dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
}

}  // namespace

std::string HomeDirectory() {
  std::string home = AbsoluteEnv("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // The entry's strings lie in the local buffer, so the directory is returned as a copy.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return {};
}

std::string DriveDirectory(char letter) {
  if (!std::isalpha(static_cast<unsigned char>(letter))) return {};
  const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  // The variable takes the upper-case letter and the default directory the lower-case one: 'C' and
  // 'c' both give TQ_DRIVE_C, then ".../tarq/c".
  std::string dir = AbsoluteEnv((std::string("TQ_DRIVE_") + upper).c_str());
  if (dir.empty()) {
    std::string data = AbsoluteEnv("XDG_DATA_HOME");
    if (data.empty()) {
      std::string home = HomeDirectory();
      if (home.empty()) return {};
      data = home + "/.local/share";
    }
    dir = data + "/tarq/" + lower;
  }
  TrimTrailingSlashes(dir);
  return dir;
}

bool IsDrivePath(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

std::string MapWindowsPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return {};
  if (path[0] == '/') return std::string(path);
  if (path[0] == '\\') return {};  // current drive's root, UNC or device path
  std::string base;
  std::string_view rest = path;
  if (path.size() >= 2 && path[1] == ':') {
    if (!IsDrivePath(path)) return {};  // "c:file" depends on the drive's current directory
    base = DriveDirectory(path[0]);
    if (base.empty()) return {};
    rest = path.substr(3);
  }
  // Rebuild from components: separators collapse, "." drops, ".." is refused outright so no
  // path can climb out of its drive directory.
  std::string out = base;
  size_t start = 0;
  // The bound includes rest.size(), so an empty rest or a trailing separator gives one last empty
  // part, which is skipped. "a\b" yields "a" from 0 and "b" from 2, then start is 4 and the loop
  // ends.
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") return {};
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  // A relative path made only of dots and separators, such as ".\", leaves nothing to name.
  if (out.empty()) return {};
  return out;
}

bool CreateParentDirectories(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return slash == 0;
  const std::string parent = path.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Each prefix ending before a slash is made in turn: "/a/b" gives "/a" at 2 and "/a/b" at 4.
  // Starting at 1 skips the root.
  for (size_t pos = 1; pos <= parent.size(); ++pos) {
    if (pos != parent.size() && parent[pos] != '/') continue;
    const std::string prefix = parent.substr(0, pos);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the result is looked at
  // once more.
  return stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsAbsoluteLocalPath(std::string_view path) { return !path.empty() && path[0] == '/'; }
