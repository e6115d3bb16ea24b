// The Windows side: the module's file name, and the filter category through the platform's
// filter mapper.
#include <windows.h>

#include "platform/com/ComPtr.h"
#include "platform/dshow/Setup.h"

std::string ThisModulePath() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&ThisModulePath), &module))
    return {};
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return WideToUtf8(path);
    }
    path.resize(path.size() * 2);
  }
}

HRESULT RegisterFilterCategory(const AMOVIESETUP_FILTER& setup, bool doRegister) {
  if (!setup.clsID) return E_POINTER;
  // The mapper is a COM object: this thread needs COM for the call, whatever the caller did.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr;
  {
    ComPtr<IFilterMapper2> mapper;
    hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                          mapper.ReleaseAndGetVoidAddress());
    if (SUCCEEDED(hr) && doRegister) {
      REGFILTER2 filter{};
      filter.dwVersion = 1;
      filter.dwMerit = setup.dwMerit;
      filter.cPins = setup.nPins;
      filter.rgPins = setup.lpPin;
      hr = mapper->RegisterFilter(*setup.clsID, setup.strName, nullptr, &CLSID_LegacyAmFilterCategory, nullptr,
                                  &filter);
    } else if (SUCCEEDED(hr)) {
      hr = mapper->UnregisterFilter(&CLSID_LegacyAmFilterCategory, nullptr, *setup.clsID);
      // Never registered: nothing to take away.
      if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) hr = S_OK;
    }
  }
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}
