/*
 * Declares the two root COM interfaces, the macros that spell their methods, and a compile-time
 * map from interface type to id that typed queries such as ComPtr::As read.
 */
#pragma once
#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/win/Types.h"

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
// Use it at global scope, where IidOf lives; asking for the id of a type without it fails to
// compile.
#define TQ_DECLARE_IID(Interface, text)                           \
  template <>                                                     \
  struct IidOf<Interface> {                                       \
    static constexpr IID value = MakeGuid(text);                  \
  }
TQ_DECLARE_IID(IUnknown, "00000000-0000-0000-C000-000000000046");
TQ_DECLARE_IID(IClassFactory, "00000001-0000-0000-C000-000000000046");
