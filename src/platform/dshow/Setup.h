#pragma once
// Registration of the module's classes, as regsvr32 asks for it through DllRegisterServer: each
// class of the template table as an in-process COM server, and each filter among them in the
// platform's filter category with its pins. On Linux the registry stand-in receives the keys the
// platform's filter mapper would write (without its binary filter data).
#include <string>

#include "platform/com/ClassFactory.h"
#include "platform/dshow/Interfaces.h"

#ifndef _WIN32
// The pin records of the platform's filter mapper.
struct REGPINTYPES {
  const CLSID* clsMajorType;
  const CLSID* clsMinorType;
};

struct REGFILTERPINS {
  LPWSTR strName;
  BOOL bRendered;
  BOOL bOutput;
  BOOL bZero;
  BOOL bMany;
  const CLSID* clsConnectsToFilter;
  const WCHAR* strConnectsToPin;
  UINT nMediaTypes;
  const REGPINTYPES* lpMediaType;
};
#endif

using AMOVIESETUP_MEDIATYPE = REGPINTYPES;
using AMOVIESETUP_PIN = REGFILTERPINS;

struct AMOVIESETUP_FILTER {
  const CLSID* clsID;
  const WCHAR* strName;
  DWORD dwMerit;
  UINT nPins;
  const AMOVIESETUP_PIN* lpPin;
};

// Registers (or unregisters) every class of the table: HKEY_CLASSES_ROOT\CLSID\{id} named after
// the template, its InprocServer32 naming this module with ThreadingModel "Both"; and every
// template with filter setup data in the filter category. Unregistering leaves values that
// others put under the class key (the filter's settings) and the key with them.
HRESULT AMovieDllRegisterServer2(BOOL doRegister, const CFactoryTemplate* templates, int count);

// The platform parts: the absolute path of the module holding this code, and the filter
// category entry.
std::string ThisModulePath();
HRESULT RegisterFilterCategory(const AMOVIESETUP_FILTER& setup, bool doRegister);
