// The factories of this process as COM's registered class objects: CoCreateInstance finds them
// before the registry, as the stand-in does.
#include <mutex>
#include <unordered_map>

#include "platform/com/CoCreate.h"

namespace {

std::mutex g_mutex;

std::unordered_map<GUID, DWORD>& Cookies() {
  static std::unordered_map<GUID, DWORD> cookies;
  return cookies;
}

}  // namespace

HRESULT RegisterInprocFactory(REFCLSID clsid, IClassFactory* factory) {
  if (!factory) return E_POINTER;
  // COM keeps the first of two registrations of a class, so the old one goes first.
  RevokeInprocFactory(clsid);
  DWORD cookie = 0;
  const HRESULT hr = CoRegisterClassObject(clsid, factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) return hr;
  std::lock_guard lock(g_mutex);
  Cookies()[clsid] = cookie;
  return S_OK;
}

HRESULT RevokeInprocFactory(REFCLSID clsid) {
  DWORD cookie = 0;
  {
    std::lock_guard lock(g_mutex);
    auto it = Cookies().find(clsid);
    if (it == Cookies().end()) return S_FALSE;
    cookie = it->second;
    Cookies().erase(it);
  }
  // Outside the lock: COM releases the factory, whose destructor may call back.
  return CoRevokeClassObject(cookie);
}
