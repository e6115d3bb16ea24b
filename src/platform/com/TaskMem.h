#pragma once
// Task memory: blocks handed across interfaces and freed by the receiver (media types, pin ids,
// property page lists).
#include <cstddef>

#include "platform/com/Guid.h"
#include "platform/win/Types.h"

#ifdef _WIN32
#include <objbase.h>
#include <ocidl.h>
#else
// A zero-byte request still gives a block that CoTaskMemFree accepts.
void* CoTaskMemAlloc(size_t size);
void* CoTaskMemRealloc(void* block, size_t size);
void CoTaskMemFree(void* block);  // null is ignored

// A counted array of GUIDs; pElems comes from CoTaskMemAlloc.
struct CAUUID {
  ULONG cElems;
  GUID* pElems;
};
#endif
