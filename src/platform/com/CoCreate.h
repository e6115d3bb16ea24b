#pragma once
// Creation by class id. A class comes from a factory registered in this process, else from the
// module named by HKEY_CLASSES_ROOT\CLSID\{id}\InprocServer32 in the registry stand-in, loaded
// with dlopen and asked through its exported DllGetClassObject. Only in-process servers exist.
// A loaded module that exports credui::kAttachHostExport gets this process's prompt handlers.
// On Windows all of it is COM's own; the factories of this process are COM's registered class
// objects.
#include "platform/com/ComPtr.h"
#include "platform/com/Unknown.h"

// The export a module offers.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** out);

#ifndef _WIN32
enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
  CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
};

constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9u);
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;

// REGDB_E_CLASSNOTREG: unknown class, or a context without an in-process server.
// HResultFromWin32(ERROR_MOD_NOT_FOUND): the registered module is not an absolute path or cannot
// be loaded. CO_E_ERRORINDLL: the module exports no DllGetClassObject.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** out);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);

// Puts a created object into its running state; objects here are running from creation.
HRESULT OleRun(IUnknown* object);
#endif  // _WIN32

// Factories of this process, found before the registry. Registering a class again replaces it.
HRESULT RegisterInprocFactory(REFCLSID clsid, IClassFactory* factory);
HRESULT RevokeInprocFactory(REFCLSID clsid);  // S_FALSE when it was not registered

// Registers for its lifetime (tests, built-in companions).
class InprocFactoryRegistration {
 public:
  InprocFactoryRegistration(REFCLSID clsid, IClassFactory* factory) : clsid_(clsid) {
    RegisterInprocFactory(clsid, factory);
  }
  ~InprocFactoryRegistration() { RevokeInprocFactory(clsid_); }
  InprocFactoryRegistration(const InprocFactoryRegistration&) = delete;
  InprocFactoryRegistration& operator=(const InprocFactoryRegistration&) = delete;

 private:
  CLSID clsid_;
};
