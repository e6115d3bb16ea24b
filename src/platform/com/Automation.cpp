/*
 * Implements counted strings, one-dimensional arrays and tagged values on top of malloc and
 * calloc. A string pointer refers to the characters, with the length hidden in front of them, so
 * strings must be freed through SysFreeString. Arrays carry a lock count and ownership flags that
 * decide whether SafeArrayDestroy may free them. The VARIANT functions dispatch on the type tag
 * and rely on the string and array functions, so a locked array also stops VariantClear and
 * VariantCopy.
 */
#include "platform/com/Automation.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// ---- BSTR

namespace {
constexpr size_t kPrefix = sizeof(UINT);
static_assert(alignof(OLECHAR) <= kPrefix, "characters must be aligned after the length prefix");

UINT* PrefixOf(BSTR s) { return reinterpret_cast<UINT*>(reinterpret_cast<char*>(s) - kPrefix); }
}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t n = 0;
  while (text[n]) ++n;
  if (n > UINT_MAX) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  const size_t bytes = static_cast<size_t>(length) * sizeof(OLECHAR);
  // Leaves room for the prefix and the terminator. With 4-byte characters, a length of 3 takes 4 +
  // 12 + 4 = 20 bytes, stores 12 in the prefix and returns the address at offset 4.
  if (bytes > UINT_MAX - kPrefix - sizeof(OLECHAR)) return nullptr;
  auto* block = static_cast<char*>(std::malloc(kPrefix + bytes + sizeof(OLECHAR)));
  if (!block) return nullptr;
  const UINT byteLength = static_cast<UINT>(bytes);
  std::memcpy(block, &byteLength, kPrefix);
  auto* chars = reinterpret_cast<OLECHAR*>(block + kPrefix);
  if (text) {
    std::memcpy(chars, text, bytes);
  } else {
    std::memset(chars, 0, bytes);
  }
  chars[length] = 0;
  return chars;
}

void SysFreeString(BSTR text) {
  // malloc returned the start of the prefix, so that address must be freed, not the one of the
  // characters.
  if (text) std::free(PrefixOf(text));
}

UINT SysStringByteLen(BSTR text) { return text ? *PrefixOf(text) : 0; }

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

// ---- SAFEARRAY

namespace {
constexpr USHORT kNotOwned = FADF_AUTO | FADF_STATIC | FADF_EMBEDDED;
// Elements of these kinds own something themselves; a byte copy would give it two owners, so
// SafeArrayCopy refuses them.
constexpr USHORT kNeedsDeepCopy = FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;

// The result 0 marks an unsupported type: AllocateArray then returns null and IsKnownType refuses
// the array.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1: return 1;
    case VT_I4:
    case VT_UI4: return 4;
    case VT_I8:
    case VT_R8: return 8;
    default: return 0;
  }
}

// Descriptor and data are separate heap blocks, as a hand-built descriptor may point anywhere.
SAFEARRAY* AllocateArray(ULONG elementSize, const SAFEARRAYBOUND& bound, USHORT features) {
  // Dividing instead of multiplying keeps the test itself from overflowing; the zero test must
  // come first because of the division.
  if (elementSize == 0 || bound.cElements > SIZE_MAX / elementSize) return nullptr;
  auto* sa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!sa) return nullptr;
  const size_t bytes = static_cast<size_t>(bound.cElements) * elementSize;
  // An empty array still gets one byte, so that a null result can only mean that memory ran out.
  sa->pvData = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (!sa->pvData) {
    std::free(sa);
    return nullptr;
  }
  sa->cDims = 1;
  sa->fFeatures = features;
  sa->cbElements = elementSize;
  sa->rgsabound[0] = bound;
  return sa;
}
}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  if (dims != 1 || !bounds) return nullptr;
  return AllocateArray(ElementSize(vt), bounds[0], 0);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  SAFEARRAYBOUND bound{count, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (!array) return S_OK;
  // The lock is tested before ownership, so even an array that is not owned reports an error while
  // locked.
  if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
  if (array->fFeatures & kNotOwned) return S_OK;
  std::free(array->pvData);
  std::free(array);
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* array, SAFEARRAY** copy) {
  if (!copy) return E_INVALIDARG;
  *copy = nullptr;
  if (!array) return S_OK;
  if (array->cDims != 1 || (array->fFeatures & kNeedsDeepCopy)) return DISP_E_BADVARTYPE;
  // The copy lives on the heap, so the flags that would make SafeArrayDestroy skip it are removed.
  // Its lock count starts at 0, whatever the source holds.
  const USHORT features = array->fFeatures & ~kNotOwned;
  SAFEARRAY* sa = AllocateArray(array->cbElements, array->rgsabound[0], features);
  if (!sa) return E_OUTOFMEMORY;
  const size_t bytes = static_cast<size_t>(array->rgsabound[0].cElements) * array->cbElements;
  if (bytes) std::memcpy(sa->pvData, array->pvData, bytes);
  *copy = sa;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) {
  if (!array) return E_INVALIDARG;
  ++array->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) {
  if (!array || array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (!array || !data) return E_INVALIDARG;
  // Counts as a lock: until the matching SafeArrayUnaccessData, SafeArrayDestroy refuses the
  // array.
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) { return SafeArrayUnlock(array); }

UINT SafeArrayGetDim(SAFEARRAY* array) { return array ? array->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* array) { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1 || array->cDims != 1) return DISP_E_BADINDEX;
  *bound = array->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT dim, LONG* bound) {
  if (!array || !bound) return E_INVALIDARG;
  if (dim != 1 || array->cDims != 1) return DISP_E_BADINDEX;
  // Computed in 64 bits before narrowing: lower bound 0 with 5 elements gives 4, and an empty
  // array gives -1, one below its lower bound.
  const auto& b = array->rgsabound[0];
  *bound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

// ---- VARIANT

namespace {
bool IsKnownType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY:
    case VT_I4:
    case VT_R8:
    case VT_BSTR:
    case VT_BOOL:
    case VT_UNKNOWN:
    case VT_UI1:
    case VT_UI4:
    case VT_I8: return true;
    // Removes the array bit and checks the element type: 0x2011 becomes 17 (VT_UI1) and is known,
    // while an array of VT_BSTR is not.
    default: return (vt & VT_ARRAY) && ElementSize(vt & ~VT_ARRAY) != 0;
  }
}
}  // namespace

// Overwrites without freeing, so it is meant for fresh storage; a value that owns something needs
// VariantClear.
void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  if (!IsKnownType(v->vt)) return DISP_E_BADVARTYPE;
  if (v->vt & VT_ARRAY) {
    const HRESULT hr = SafeArrayDestroy(v->parray);
    // The variant is left untouched here, so the caller can unlock the array and clear it again.
    if (FAILED(hr)) return hr;
  } else if (v->vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (v->vt == VT_UNKNOWN && v->punkVal) {
    v->punkVal->Release();
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  // Without this test, clearing the destination would destroy the source.
  if (dst == src) return S_OK;
  if (!IsKnownType(src->vt)) return DISP_E_BADVARTYPE;
  // The source type was checked first, so an unknown one leaves dst as it was. Once this succeeds,
  // a failed duplication leaves dst as VT_EMPTY.
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) return hr;
  // Built in a local so that dst does not briefly share a string or array with src if duplication
  // fails.
  VARIANT copy = *src;
  if (src->vt & VT_ARRAY) {
    hr = SafeArrayCopy(src->parray, &copy.parray);
    if (FAILED(hr)) return hr;
  } else if (src->vt == VT_BSTR && src->bstrVal) {
    // The stored length is used, so embedded NULs survive; SysAllocString would stop at the first
    // one.
    copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
    if (!copy.bstrVal) return E_OUTOFMEMORY;
  } else if (src->vt == VT_UNKNOWN && src->punkVal) {
    src->punkVal->AddRef();
  }
  *dst = copy;
  return S_OK;
}
