#pragma once
#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/win/Types.h"

#ifdef _WIN32
#include <objbase.h>
#include <unknwn.h>

// Maps a type to its interface id. The platform's interfaces carry theirs in the headers
// (__uuidof); ours declare it with TQ_DECLARE_IID(IFoo, "....").
template <class T>
struct IidOf {
  static constexpr IID value = __mingw_uuidof<T>();
};
#else
#define STDMETHODCALLTYPE
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name

constexpr IID IID_IUnknown = MakeGuid("00000000-0000-0000-C000-000000000046");
constexpr IID IID_IClassFactory = MakeGuid("00000001-0000-0000-C000-000000000046");

// The order of these methods fixes the vtable layout that separately built modules rely on.
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID iid, void** out) = 0;
  STDMETHOD_(ULONG, AddRef)() = 0;
  STDMETHOD_(ULONG, Release)() = 0;

 protected:
  ~IUnknown() = default;  // objects go away through Release
};

struct IClassFactory : IUnknown {
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** out) = 0;
  STDMETHOD(LockServer)(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Maps a type to its interface id: declare with TQ_DECLARE_IID(IFoo, "....").
template <class T>
struct IidOf;
#endif  // _WIN32

#define TQ_DECLARE_IID(Interface, text)                           \
  template <>                                                     \
  struct IidOf<Interface> {                                       \
    static constexpr IID value = MakeGuid(text);                  \
  }

#ifndef _WIN32
TQ_DECLARE_IID(IUnknown, "00000000-0000-0000-C000-000000000046");
TQ_DECLARE_IID(IClassFactory, "00000001-0000-0000-C000-000000000046");
#endif
