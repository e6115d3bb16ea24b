#include "platform/com/CUnknown.h"

namespace {
std::atomic<long> g_objects{0};
}

CUnknown::CUnknown(IUnknown* outer) : inner_(this), owner_(outer ? outer : &inner_) { ++g_objects; }

CUnknown::~CUnknown() { --g_objects; }

long CUnknown::ObjectCount() { return g_objects.load(); }

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IUnknown) return GetInterface(&inner_, out);
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() { return ++refs_; }

ULONG CUnknown::NonDelegatingRelease() {
  const ULONG left = --refs_;
  if (left == 0) {
    // A destructor that takes and drops a reference must not delete the object a second time.
    refs_ = 1;
    delete this;
  }
  return left;
}
