// The POSIX side: the module's path from the dynamic loader, and the filter category keys in the
// registry stand-in.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include "platform/dshow/Setup.h"
#include "platform/registry/Registry.h"

namespace {
constexpr char kFilterCategory[] = "{083863F1-70DE-11D0-BD40-00A0C911CE86}";  // the legacy filters
}

std::string ThisModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ThisModulePath), &info) == 0 || !info.dli_fname) return {};
  char resolved[PATH_MAX];
  if (!realpath(info.dli_fname, resolved)) return {};
  return resolved;
}

HRESULT RegisterFilterCategory(const AMOVIESETUP_FILTER& setup, bool doRegister) {
  if (!setup.clsID) return E_POINTER;
  const std::string clsid = GuidToString(*setup.clsID);
  const std::string path = std::string("CLSID\\") + kFilterCategory + "\\Instance\\" + clsid;
  if (!doRegister) {
    const LONG rc = RegDeleteTree(HKEY_CLASSES_ROOT, path.c_str());
    return rc == ERROR_FILE_NOT_FOUND ? S_OK : HResultFromWin32(rc);
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return HResultFromWin32(rc);
  const std::string name = WideToUtf8(setup.strName ? setup.strName : L"");
  rc = RegSetValueEx(key, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                     static_cast<DWORD>(name.size() + 1));
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueEx(key, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                       static_cast<DWORD>(clsid.size() + 1));
  if (rc == ERROR_SUCCESS)
    rc = RegSetValueEx(key, "Merit", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&setup.dwMerit), sizeof(DWORD));
  RegCloseKey(key);
  return HResultFromWin32(rc);
}
