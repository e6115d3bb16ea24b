/*
 * Finds a module's version text by reading the small record file beside it, never the module
 * itself. The file is opened, checked, read whole under a size cap and closed; only then is the
 * text parsed line by line until the first FileVersion entry decides the result. The output string
 * is emptied first, so it holds text only when kOk is returned.
 */
#include "platform/win/VersionInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string VersionRecordPath(const std::string& modulePath) { return modulePath + ".version"; }

VersionInfoResult ReadModuleFileVersion(const std::string& modulePath, std::string& fileVersion) {
  fileVersion.clear();
  if (modulePath.empty() || modulePath.front() != '/') return VersionInfoResult::kNoRecord;
  // Non-blocking: a FIFO in its place must not hold the caller up.
  const int fd = open(VersionRecordPath(modulePath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  // A missing file or a path component that is not a directory means no record; other failures,
  // such as denied permission, mean a record that can't be read.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? VersionInfoResult::kNoRecord : VersionInfoResult::kUnreadable;
  struct stat st {};
  std::string text;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) <= kMaxVersionRecordBytes;
  if (ok) {
    // One byte beyond the cap lets the loop tell a full 4096-byte record, which is accepted, from
    // a longer one, which fills all 4097 bytes.
    text.resize(kMaxVersionRecordBytes + 1);
    size_t got = 0;
    for (;;) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (got == text.size()) break;
    }
    // It grew while being read.
    if (got > kMaxVersionRecordBytes) ok = false;
    text.resize(got);
  }
  close(fd);
  if (!ok) return VersionInfoResult::kUnreadable;

  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, end));
    // The last line may lack a newline; emptying the rest then ends the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!EqualNoCase(Trim(line.substr(0, eq)), "FileVersion")) continue;
    const std::string_view value = Trim(line.substr(eq + 1));
    // An empty value or an embedded NUL fails at once, without looking for a later FileVersion
    // line.
    if (value.empty() || value.find('\0') != std::string_view::npos) return VersionInfoResult::kUnreadable;
    fileVersion.assign(value);
    return VersionInfoResult::kOk;
  }
  return VersionInfoResult::kUnreadable;
}
