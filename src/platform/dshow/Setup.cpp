#include "platform/dshow/Setup.h"

#include <string>

#include "platform/registry/Registry.h"

namespace {

LONG SetString(HKEY key, const char* name, const std::string& value) {
  return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
}

HRESULT RegisterServer(const CFactoryTemplate& entry, const std::string& module) {
  const std::string path = "CLSID\\" + GuidToString(*entry.m_ClsID);
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return HResultFromWin32(rc);
  rc = SetString(key, nullptr, WideToUtf8(entry.m_Name ? entry.m_Name : L""));
  HKEY server = nullptr;
  if (rc == ERROR_SUCCESS)
    rc = RegCreateKeyEx(key, "InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &server, nullptr);
  if (rc == ERROR_SUCCESS) {
    rc = SetString(server, nullptr, module);
    if (rc == ERROR_SUCCESS) rc = SetString(server, "ThreadingModel", "Both");
    RegCloseKey(server);
  }
  RegCloseKey(key);
  return HResultFromWin32(rc);
}

HRESULT UnregisterServer(const CFactoryTemplate& entry) {
  const std::string path = "CLSID\\" + GuidToString(*entry.m_ClsID);
  HKEY key = nullptr;
  LONG rc = RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return S_OK;
  if (rc != ERROR_SUCCESS) return HResultFromWin32(rc);
  rc = RegDeleteTree(key, "InprocServer32");
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
  RegDeleteValue(key, nullptr);
  // The key goes only when nothing else lives in it.
  char name[256];
  DWORD size = sizeof name;
  const bool values = RegEnumValue(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
  size = sizeof name;
  const bool keys = RegEnumKeyEx(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_NO_MORE_ITEMS;
  RegCloseKey(key);
  if (rc == ERROR_SUCCESS && !values && !keys) rc = RegDeleteKey(HKEY_CLASSES_ROOT, path.c_str());
  return HResultFromWin32(rc);
}

}  // namespace

HRESULT AMovieDllRegisterServer2(BOOL doRegister, const CFactoryTemplate* templates, int count) {
  if (!templates && count > 0) return E_POINTER;
  const std::string module = doRegister ? ThisModulePath() : std::string();
  if (doRegister && module.empty()) return E_FAIL;
  HRESULT result = S_OK;
  for (int i = 0; i < count && SUCCEEDED(result); ++i) {
    const CFactoryTemplate& entry = templates[i];
    if (!entry.m_ClsID) continue;
    if (doRegister) {
      result = RegisterServer(entry, module);
      if (SUCCEEDED(result) && entry.m_pAMovieSetup_Filter)
        result = RegisterFilterCategory(*entry.m_pAMovieSetup_Filter, true);
    } else {
      // Both parts go even when one of them fails.
      if (entry.m_pAMovieSetup_Filter) result = RegisterFilterCategory(*entry.m_pAMovieSetup_Filter, false);
      const HRESULT hr = UnregisterServer(entry);
      if (SUCCEEDED(result)) result = hr;
    }
  }
  return result;
}
