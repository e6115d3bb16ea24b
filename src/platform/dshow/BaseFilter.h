#pragma once
// The filter base: state, clock, graph membership and the pin list the derived filter exposes.
#include <atomic>
#include <string>

#include "platform/com/CUnknown.h"
#include "platform/dshow/CritSec.h"
#include "platform/dshow/Interfaces.h"

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter {
 public:
  // `lock` is the filter's state lock; it must outlive the filter's use of it (it may be a member
  // of the derived class: the base does not touch it while being constructed or destroyed).
  CBaseFilter(const WCHAR* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid);
  ~CBaseFilter() override;
  DECLARE_IUNKNOWN
  // IBaseFilter, IMediaFilter, IPersist.
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  STDMETHOD(GetClassID)(CLSID* clsid) override;

  // Stop deactivates every connected pin, whatever the state (so a failed Pause is undone by the
  // Stop that follows). Pause from Stopped activates the connected pins. Run pauses first when
  // stopped, then runs every connected pin with the start time.
  STDMETHOD(Stop)() override;
  STDMETHOD(Pause)() override;
  STDMETHOD(Run)(REFERENCE_TIME start) override;
  STDMETHOD(GetState)(DWORD timeoutMs, FILTER_STATE* state) override;
  // Keeps a counted reference; null clears it.
  STDMETHOD(SetSyncSource)(IReferenceClock* clock) override;
  STDMETHOD(GetSyncSource)(IReferenceClock** clock) override;

  STDMETHOD(EnumPins)(IEnumPins** pins) override;
  // By pin id (the pin's name); VFW_E_NOT_FOUND.
  STDMETHOD(FindPin)(LPCWSTR id, IPin** pin) override;
  STDMETHOD(QueryFilterInfo)(FILTER_INFO* info) override;
  // The graph is not counted: it holds the filter.
  STDMETHOD(JoinFilterGraph)(IFilterGraph* graph, LPCWSTR name) override;
  // E_NOTIMPL: no vendor text.
  STDMETHOD(QueryVendorInfo)(LPWSTR* info) override;

  // The pins; GetPin may return null for an empty slot, which every walk skips.
  virtual int GetPinCount() = 0;
  virtual CBasePin* GetPin(int n) = 0;

  bool IsActive() const { return m_State != State_Stopped; }
  bool IsStopped() const { return m_State == State_Stopped; }
  FILTER_STATE State() const { return m_State; }
  IFilterGraph* GetFilterGraph() const { return m_pGraph; }
  // The clock with a new reference (null when none); safe from any thread.
  ComPtr<IReferenceClock> GetClock();
  CCritSec* pStateLock() const { return m_pLock; }

 protected:
  CCritSec* const m_pLock;
  std::atomic<FILTER_STATE> m_State{State_Stopped};
  REFERENCE_TIME m_tStart = 0;
  ComPtr<IReferenceClock> m_pClock;
  IFilterGraph* m_pGraph = nullptr;
  std::wstring m_pName;  // the name given by the graph

 private:
  const CLSID m_clsid;
};
