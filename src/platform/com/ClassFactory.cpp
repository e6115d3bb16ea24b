/*
 * Turns a class id into a live object in two steps: the table lookup makes a factory for the
 * matching row, then that factory calls the row's creation function and queries the result for the
 * wanted interface. A factory keeps a pointer into the table, so the table must outlive it. Server
 * locks share one atomic counter, which the unload test reads along with the object count.
 */
#include "platform/com/ClassFactory.h"

namespace {
std::atomic<long> g_locks{0};
}

CClassFactory::CClassFactory(const CFactoryTemplate* entry) : CUnknown(nullptr), entry_(entry) {}

HRESULT CClassFactory::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IClassFactory) return GetInterface(static_cast<IClassFactory*>(this), out);
  return CUnknown::NonDelegatingQueryInterface(iid, out);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // An aggregated object hands its outer object only its non-delegating unknown.
  if (outer && iid != IID_IUnknown) return E_NOINTERFACE;
  HRESULT hr = S_OK;
  CUnknown* object = entry_->m_lpfnNew(outer, &hr);
  // A creator that returns null without setting hr is reported as out of memory.
  if (!object) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  // The object lives by its count from here: a failed query or construction deletes it.
  object->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) hr = object->NonDelegatingQueryInterface(iid, out);
  // The count runs 0, 1, 2 and back to 1 here, so on success the caller's reference is the one
  // left.
  object->NonDelegatingRelease();
  return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
  if (lock) {
    ++g_locks;
  } else {
    --g_locks;
  }
  return S_OK;
}

long CClassFactory::LockCount() { return g_locks.load(); }

HRESULT DllGetClassObjectFromTemplates(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID iid,
                                       void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
  for (int i = 0; i < count; ++i) {
    if (templates[i].m_ClsID && *templates[i].m_ClsID == clsid) {
      // The local reference drops on return, so a failed query also deletes the factory.
      auto factory = MakeComObject<CClassFactory>(&templates[i]);
      return factory->QueryInterface(iid, out);
    }
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT ModuleCanUnloadNow() { return CUnknown::ObjectCount() == 0 && CClassFactory::LockCount() == 0 ? S_OK : S_FALSE; }
