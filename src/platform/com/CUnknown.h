#pragma once
// The COM object base: a non-delegating IUnknown with an atomic count, aggregation through an
// outer unknown, and the helpers that a class's NonDelegatingQueryInterface uses.
#include <atomic>
#include <utility>

#include "platform/com/ComPtr.h"
#include "platform/com/Unknown.h"

// The IUnknown of an object that is not forwarded to an outer object.
struct INonDelegatingUnknown {
  virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG NonDelegatingAddRef() = 0;
  virtual ULONG NonDelegatingRelease() = 0;

 protected:
  ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown {
 public:
  // With an outer unknown the object is aggregated: its interfaces forward IUnknown to `outer`.
  explicit CUnknown(IUnknown* outer);
  virtual ~CUnknown();
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;

  // The IUnknown the interfaces forward to: the outer object, or this object's own.
  IUnknown* GetOwner() const { return owner_; }

  // Answers IID_IUnknown with the non-delegating unknown; derived classes add their interfaces.
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;
  ULONG NonDelegatingAddRef() override;
  // Deletes the object when the count reaches zero.
  ULONG NonDelegatingRelease() override;

  // COM objects alive in this module (DllCanUnloadNow).
  static long ObjectCount();

 private:
  // This object's identity: an IUnknown whose calls go to the non-delegating methods.
  struct Inner final : IUnknown {
    explicit Inner(CUnknown* o) : self(o) {}
    STDMETHOD(QueryInterface)(REFIID iid, void** out) override { return self->NonDelegatingQueryInterface(iid, out); }
    STDMETHOD_(ULONG, AddRef)() override { return self->NonDelegatingAddRef(); }
    STDMETHOD_(ULONG, Release)() override { return self->NonDelegatingRelease(); }
    CUnknown* self;
  };

  Inner inner_;
  IUnknown* const owner_;
  std::atomic<ULONG> refs_{0};
};

// The IUnknown methods of every interface a class implements, forwarded to the owner.
#define DECLARE_IUNKNOWN                                                                                  \
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override { return GetOwner()->QueryInterface(iid, out); } \
  STDMETHOD_(ULONG, AddRef)() override { return GetOwner()->AddRef(); }                                   \
  STDMETHOD_(ULONG, Release)() override { return GetOwner()->Release(); }

// Hands out an interface pointer with a new reference.
inline HRESULT GetInterface(IUnknown* unknown, void** out) {
  if (!out) return E_POINTER;
  *out = unknown;
  unknown->AddRef();
  return S_OK;
}

// A new COM object with its first reference: MakeComObject<CFoo>(args...).
template <class T, class... Args>
ComPtr<T> MakeComObject(Args&&... args) {
  return ComPtr<T>(new T(std::forward<Args>(args)...));
}
