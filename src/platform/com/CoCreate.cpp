#include "platform/com/CoCreate.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/credui/CredUI.h"
#include "platform/registry/Registry.h"

namespace {

std::mutex g_mutex;

std::unordered_map<GUID, ComPtr<IClassFactory>>& Factories() {
  static std::unordered_map<GUID, ComPtr<IClassFactory>> table;
  return table;
}

// Loaded modules stay loaded for the life of the process, as objects from them may live anywhere.
std::unordered_map<std::string, DllGetClassObjectFn>& Modules() {
  static std::unordered_map<std::string, DllGetClassObjectFn> modules;
  return modules;
}

// The default value of the class's InprocServer32 key; empty when there is none.
std::string RegisteredModule(REFCLSID clsid) {
  const std::string path = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  std::string module;
  DWORD type = 0, size = 0;
  if (RegQueryValueEx(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::vector<BYTE> data(size);
    if (RegQueryValueEx(key, nullptr, nullptr, &type, data.data(), &size) == ERROR_SUCCESS) {
      module.assign(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), size));
    }
  }
  RegCloseKey(key);
  return module;
}

HRESULT LoadModule(const std::string& path, DllGetClassObjectFn* entry) {
  // A relative path would be searched for; only a named file is loaded.
  if (path.empty() || path.front() != '/') return HResultFromWin32(ERROR_MOD_NOT_FOUND);
  std::lock_guard lock(g_mutex);
  auto it = Modules().find(path);
  if (it != Modules().end()) {
    *entry = it->second;
    return S_OK;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return HResultFromWin32(ERROR_MOD_NOT_FOUND);
  auto fn = reinterpret_cast<DllGetClassObjectFn>(dlsym(handle, "DllGetClassObject"));
  if (!fn) {
    dlclose(handle);
    return CO_E_ERRORINDLL;
  }
  // The module's own copy of the platform asks this process's prompt handlers.
  credui::ShareWithModule(handle);
  Modules().emplace(path, fn);
  *entry = fn;
  return S_OK;
}

}  // namespace

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* /*reserved*/, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if ((context & CLSCTX_INPROC) == 0) return REGDB_E_CLASSNOTREG;
  ComPtr<IClassFactory> registered;
  {
    std::lock_guard lock(g_mutex);
    auto it = Factories().find(clsid);
    if (it != Factories().end()) registered = it->second;
  }
  // Asked outside the lock: a factory may create other classes.
  if (registered) return registered->QueryInterface(iid, out);
  const std::string module = RegisteredModule(clsid);
  if (module.empty()) return REGDB_E_CLASSNOTREG;
  DllGetClassObjectFn entry = nullptr;
  const HRESULT hr = LoadModule(module, &entry);
  if (FAILED(hr)) return hr;
  return entry(clsid, iid, out);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, out);
}

HRESULT OleRun(IUnknown* /*object*/) { return S_OK; }

HRESULT RegisterInprocFactory(REFCLSID clsid, IClassFactory* factory) {
  if (!factory) return E_POINTER;
  ComPtr<IClassFactory> replaced(factory);  // swapped with the old entry, released after the lock
  std::lock_guard lock(g_mutex);
  std::swap(Factories()[clsid], replaced);
  return S_OK;
}

HRESULT RevokeInprocFactory(REFCLSID clsid) {
  ComPtr<IClassFactory> released;  // released after the lock: its destructor may call back
  std::lock_guard lock(g_mutex);
  auto it = Factories().find(clsid);
  if (it == Factories().end()) return S_FALSE;
  released = std::move(it->second);
  Factories().erase(it);
  return S_OK;
}
