/*
 * Checks and normalises paths that already name real Windows locations, and creates the
 * directories above them. MapWindowsPath works on the text alone and returns an empty string for a
 * refusal; CreateParentDirectories converts to UTF-16 and asks the file system.
 */
#include <cctype>

#include "platform/com/WideString.h"
#include "platform/win/Paths.h"

bool IsDrivePath(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

bool IsAbsoluteLocalPath(std::string_view path) { return IsDrivePath(path); }

std::string MapWindowsPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return {};
  // The current drive's root, UNC and device paths.
  if (path[0] == '\\' || path[0] == '/') return {};
  std::string out;
  std::string_view rest = path;
  if (path.size() >= 2 && path[1] == ':') {
    if (!IsDrivePath(path)) return {};  // "c:file" depends on the drive's current directory
    // The root keeps its backslash, so the first component adds none: "c:/a//b" grows from "c:\"
    // to "c:\a" to "c:\a\b", and "c:\" alone stays as it is.
    out = {path[0], ':', '\\'};
    rest = path.substr(3);
  }
  // Rebuilt from components as on Linux: separators collapse, "." drops, ".." is refused.
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(start, end - start);
    if (part == "..") return {};
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '\\') out += '\\';
      out.append(part);
    }
    start = end + 1;
  }
  return out;
}

bool CreateParentDirectories(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return false;
  const std::wstring parent = Utf8ToWide(path.substr(0, sep));
  auto isDirectory = [](const std::wstring& dir) {
    const DWORD attributes = GetFileAttributesW(dir.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  };
  if (isDirectory(parent)) return true;
  // From the drive's root down; "c:" itself is never created.
  for (size_t pos = 3; pos <= parent.size(); ++pos) {
    if (pos != parent.size() && parent[pos] != L'\\' && parent[pos] != L'/') continue;
    // For the parent "c:\a\b" the prefixes are "c:\a" at 4 and "c:\a\b" at 6.
    const std::wstring prefix = parent.substr(0, pos);
    if (!CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  // A plain file of the same name also gives ERROR_ALREADY_EXISTS, so only this check proves a
  // directory.
  return isDirectory(parent);
}
