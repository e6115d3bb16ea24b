#pragma once
// The filter's named properties: the host reads and sets them by name, with the value in a
// VARIANT. Most must be set before Load, as they are copied into the sessions it makes.
#include "platform/com/Automation.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "platform/com/WideString.h"

struct ITqPropertySet : IUnknown {
  // VT_I4 for numbers, VT_BSTR for strings (a null BSTR for an empty one). E_POINTER for a
  // null name or value; E_INVALIDARG ("property %s not supported") for a name that cannot be read.
  STDMETHOD(Get)(LPCOLESTR name, VARIANT* value) = 0;
  // S_OK once stored. E_INVALIDARG for an unknown name ("property %s not supported"), for a
  // value of another kind than the property's, and for one it does not take; nothing changes.
  STDMETHOD(Set)(LPCOLESTR name, VARIANT value) = 0;

 protected:
  ~ITqPropertySet() = default;
};

TQ_DECLARE_IID(ITqPropertySet, "14A8B7E6-6405-42E2-9D0A-D729680C943B");
constexpr IID IID_ITqPropertySet = IidOf<ITqPropertySet>::value;
