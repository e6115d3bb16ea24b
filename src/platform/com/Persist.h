#pragma once
#include "platform/com/Unknown.h"

#ifndef _WIN32
struct IPersist : IUnknown {
  STDMETHOD(GetClassID)(CLSID* clsid) = 0;

 protected:
  ~IPersist() = default;
};
TQ_DECLARE_IID(IPersist, "0000010C-0000-0000-C000-000000000046");
constexpr IID IID_IPersist = IidOf<IPersist>::value;
#endif
