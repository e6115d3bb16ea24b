/*
 * Finds the module registered for a COM class, reads its version text and compares it, packed into
 * 64 bits, with a required version. CheckComponentVersion goes through ReadComponentVersion, which
 * takes the path from the registry and passes the file's version text to ParseFileVersion. No
 * result is kept between calls, so a check reads the registry anew.
 */
#include "log/ComponentVersion.h"

#include <cstdio>
#include <vector>

#include "log/RegKey.h"
#include "platform/win/VersionInfo.h"

namespace {

// The largest module path read from the registry.
constexpr DWORD kMaxModulePath = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string ComponentVersionText(uint64_t version) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version >> 48),
                static_cast<unsigned>(version >> 32 & 0xFFFF), static_cast<unsigned>(version >> 16 & 0xFFFF),
                static_cast<unsigned>(version & 0xFFFF));
  return text;
}

bool ParseFileVersion(std::string_view text, uint64_t& version) {
  uint64_t parts[4] = {0, 0, 0, 0};
  size_t at = 0;
  auto skipBlanks = [&] {
    while (at < text.size() && IsBlank(text[at])) ++at;
  };
  for (int i = 0; i < 4; ++i) {
    skipBlanks();
    const size_t start = at;
    uint32_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[at] - '0');
      // Tested after each digit, so value peaks at 65535 * 10 + 9 = 655359 and cannot wrap 32
      // bits.
      if (value > 0xFFFF) return false;
      ++at;
    }
    // A part without digits fails, so empty text, "2." and "1..2" are rejected.
    if (at == start) return false;
    parts[i] = value;
    const size_t afterNumber = at;
    skipBlanks();
    if (at == text.size()) break;
    if (i == 3) {
      // A note after the fourth number, set off by a blank.
      if (at == afterNumber) return false;
      break;
    }
    if (text[at] != '.' && text[at] != ',') return false;
    ++at;
  }
  // Assigned only on success, so after a failed parse ReadComponentVersion still reports the 0 it
  // set at its start.
  version = parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
  return true;
}

ComponentStatus ReadComponentVersion(REFCLSID clsid, uint64_t& version, std::string* module) {
  version = 0;
  if (module) module->clear();
  const std::string key = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
  const RegKeyRead server = RegKeyRead(HKEY_CLASSES_ROOT).OpenSubKey(key.c_str());
  if (!server.IsOpen()) return ComponentStatus::kNotRegistered;
  std::vector<char> path(kMaxModulePath, '\0');
  const LONG read = server.ReadString(nullptr, path.data(), kMaxModulePath);
  if (read == ERROR_FILE_NOT_FOUND || (read == ERROR_SUCCESS && path[0] == '\0')) {
    return ComponentStatus::kNotRegistered;
  }
  if (read != ERROR_SUCCESS) return ComponentStatus::kUnreadable;
  // Set before the version is read, so the caller gets the path even with kUnreadable.
  if (module) *module = path.data();
  std::string text;
  if (ReadModuleFileVersion(path.data(), text) != VersionInfoResult::kOk) return ComponentStatus::kUnreadable;
  return ParseFileVersion(text, version) ? ComponentStatus::kInstalled : ComponentStatus::kUnreadable;
}

HRESULT CheckComponentVersion(uint64_t required, REFCLSID clsid) {
  uint64_t installed = 0;
  if (ReadComponentVersion(clsid, installed) != ComponentStatus::kInstalled) return kComponentMissing;
  return installed >= required ? S_OK : kComponentTooOld;
}
