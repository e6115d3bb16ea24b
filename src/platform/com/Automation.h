#pragma once
// OLE automation values: BSTR, VARIANT and one-dimensional SAFEARRAYs of plain elements, as the
// properties, events and the recorder pass them.
#include <string>
#include <string_view>
#include <utility>

#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "platform/com/WideString.h"

#ifdef _WIN32
#include <oleauto.h>
#else
using USHORT = uint16_t;
using DOUBLE = double;

constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000Du);

// ---- BSTR: a counted wide string; the byte count sits in the 4 bytes before the characters,
// a NUL follows them. A null BSTR is the empty string.
using BSTR = OLECHAR*;

BSTR SysAllocString(const OLECHAR* text);
// `text` may be null: the characters are then zero.
BSTR SysAllocStringLen(const OLECHAR* text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);      // characters, embedded NULs included
UINT SysStringByteLen(BSTR text);  // bytes
#endif  // _WIN32

// Owns one BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::wstring_view text) : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  static Bstr FromUtf8(std::string_view text) { return Bstr(Utf8ToWide(text)); }
  // Takes over a BSTR the caller owns.
  static Bstr Attach(BSTR s) {
    Bstr b;
    b.s_ = s;
    return b;
  }
  Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Bstr& operator=(Bstr&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(s_); }

  BSTR Get() const { return s_; }
  BSTR Detach() { return std::exchange(s_, nullptr); }
  // For out parameters: frees what it held and hands out the slot.
  BSTR* ReleaseAndGetAddressOf() {
    SysFreeString(std::exchange(s_, nullptr));
    return &s_;
  }
  UINT Length() const { return SysStringLen(s_); }
  std::wstring Wide() const { return s_ ? std::wstring(s_, SysStringLen(s_)) : std::wstring(); }
  std::string Utf8() const { return WideToUtf8(Wide()); }

 private:
  BSTR s_ = nullptr;
};

#ifndef _WIN32
// ---- SAFEARRAY
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  USHORT fFeatures;
  ULONG cbElements;
  ULONG cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

// Features. An FADF_AUTO, FADF_STATIC or FADF_EMBEDDED array owns neither its descriptor nor its
// data: SafeArrayDestroy leaves both alone, SafeArrayCopy makes a heap array of it.
constexpr USHORT FADF_AUTO = 0x0001;
constexpr USHORT FADF_STATIC = 0x0002;
constexpr USHORT FADF_EMBEDDED = 0x0004;
constexpr USHORT FADF_FIXEDSIZE = 0x0010;
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;

// ---- VARIANT
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

enum VARENUM : VARTYPE {
  VT_EMPTY = 0,
  VT_I4 = 3,
  VT_R8 = 5,
  VT_BSTR = 8,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_UI1 = 17,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_ARRAY = 0x2000,
};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    LONG lVal;
    BYTE bVal;
    ULONG ulVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    IUnknown* punkVal;
    SAFEARRAY* parray;
    void* pvRecord[2];  // keeps the union at its platform width
  };
};
static_assert(sizeof(VARIANT) == 8 + 2 * sizeof(void*));

// Only one-dimensional arrays of the scalar element types above (VT_UI1, VT_I4, VT_UI4, VT_I8,
// VT_R8) are offered; other requests give null or DISP_E_BADVARTYPE.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count);
HRESULT SafeArrayDestroy(SAFEARRAY* array);
HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy);
HRESULT SafeArrayLock(SAFEARRAY* array);
HRESULT SafeArrayUnlock(SAFEARRAY* array);
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
UINT SafeArrayGetDim(SAFEARRAY* array);
UINT SafeArrayGetElemsize(SAFEARRAY* array);
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound);
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound);

void VariantInit(VARIANT* v);
// Frees what the value owns (string, reference, array) and leaves VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
// Clears `dst`, then copies deeply: strings and arrays are duplicated, references counted.
HRESULT VariantCopy(VARIANT* dst, const VARIANT* src);
#endif  // _WIN32

// Owns one VARIANT: cleared on destruction.
class Variant : public VARIANT {
 public:
  Variant() { VariantInit(this); }
  explicit Variant(LONG v) : Variant() { vt = VT_I4, lVal = v; }
  explicit Variant(std::wstring_view text) : Variant() { vt = VT_BSTR, bstrVal = Bstr(text).Detach(); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(this); }
};
