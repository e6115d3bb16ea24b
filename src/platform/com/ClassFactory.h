#pragma once
// Class factories of an in-process server, described by a table of templates.
#include <atomic>

#include "platform/com/CUnknown.h"
#include "platform/com/WideString.h"

struct AMOVIESETUP_FILTER;  // registration data, kept with the template for the module

// Makes one object; sets *hr on failure (the object, if any, is then discarded).
using LPFNNewCOMObject = CUnknown* (*)(IUnknown* outer, HRESULT* hr);

struct CFactoryTemplate {
  const WCHAR* m_Name;
  const CLSID* m_ClsID;
  LPFNNewCOMObject m_lpfnNew;
  const AMOVIESETUP_FILTER* m_pAMovieSetup_Filter;
};

class CClassFactory final : public CUnknown, public IClassFactory {
 public:
  explicit CClassFactory(const CFactoryTemplate* entry);
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** out) override;
  STDMETHOD(LockServer)(BOOL lock) override;

  // Locks taken through LockServer in this module.
  static long LockCount();

 private:
  const CFactoryTemplate* const entry_;
};

// DllGetClassObject over a template table: CLASS_E_CLASSNOTAVAILABLE for a class not in it.
HRESULT DllGetClassObjectFromTemplates(const CFactoryTemplate* templates, int count, REFCLSID clsid, REFIID iid,
                                       void** out);
// DllCanUnloadNow: S_OK when no object and no server lock is alive, else S_FALSE.
HRESULT ModuleCanUnloadNow();
