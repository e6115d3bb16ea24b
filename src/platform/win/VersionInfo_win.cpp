// Version records on Windows: the module's version resource, read as data (GetFileVersionInfo
// maps the file without running it).
#include <windows.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/win/VersionInfo.h"

// Expands the path, loads the version block, picks a string table by language and code page, and
// copies its FileVersion text out as UTF-8.
VersionInfoResult ReadModuleFileVersion(const std::string& modulePath, std::string& fileVersion) {
  fileVersion.clear();
  if (modulePath.empty()) return VersionInfoResult::kNoRecord;
  std::wstring path = Utf8ToWide(modulePath);
  // InprocServer32 values are often REG_EXPAND_SZ ("%SystemRoot%\\...").
  if (path.find(L'%') != std::wstring::npos) {
    const DWORD needed = ExpandEnvironmentStringsW(path.c_str(), nullptr, 0);
    if (needed == 0 || needed > 32768) return VersionInfoResult::kUnreadable;
    std::wstring expanded(needed, L'\0');
    // The first call only measured. The environment may change in between, so a result larger than
    // the buffer is refused.
    const DWORD written = ExpandEnvironmentStringsW(path.c_str(), expanded.data(), needed);
    if (written == 0 || written > needed) return VersionInfoResult::kUnreadable;
    // The count includes the terminator: "C:\a" reports 5 and keeps 4 characters. Otherwise the
    // NUL would stay inside the path.
    expanded.resize(written - 1);
    path = std::move(expanded);
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) {
    const DWORD error = GetLastError();
    return error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
                   error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? VersionInfoResult::kNoRecord
               : VersionInfoResult::kUnreadable;
  }
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) return VersionInfoResult::kUnreadable;

  // Mirrors one 4-byte entry of the translation array, language word first.
  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translations = nullptr;
  UINT length = 0;
  wchar_t key[64];
  // Only a block with exactly one translation is taken; two entries give a length of 8 and go to
  // the fallback key.
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) &&
      translations && length == sizeof(Translation)) {
    // Language 0x0409 with code page 0x04e4 gives \StringFileInfo\040904e4\FileVersion.
    std::swprintf(key, sizeof key / sizeof key[0], L"\\StringFileInfo\\%04x%04x\\FileVersion",
                  unsigned{translations->language}, unsigned{translations->codePage});
  } else {
    std::swprintf(key, sizeof key / sizeof key[0], L"\\StringFileInfo\\%04x04B0\\FileVersion",
                  unsigned{GetUserDefaultLangID()});
  }
  // VerQueryValueW points this into block, so the text has to be copied while block is alive.
  wchar_t* text = nullptr;
  UINT chars = 0;
  if (!VerQueryValueW(block.data(), key, reinterpret_cast<void**>(&text), &chars) || !text || chars == 0) {
    return VersionInfoResult::kUnreadable;
  }
  // The count includes the terminator when there is one.
  size_t n = 0;
  while (n < chars && text[n] != L'\0') ++n;
  fileVersion = WideToUtf8(std::wstring(text, n));
  return fileVersion.empty() ? VersionInfoResult::kUnreadable : VersionInfoResult::kOk;
}
