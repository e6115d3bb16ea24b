#include "platform/dshow/BaseFilter.h"

#include <cwchar>
#include <vector>

#include "platform/dshow/BasePin.h"

namespace {

// A snapshot of a filter's pins; each counted pin keeps the filter alive.
class CEnumPins final : public CUnknown, public IEnumPins {
 public:
  explicit CEnumPins(std::vector<ComPtr<IPin>> pins) : CUnknown(nullptr), pins_(std::move(pins)) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IEnumPins) return GetInterface(static_cast<IEnumPins*>(this), out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
  STDMETHOD(Next)(ULONG count, IPin** pins, ULONG* fetched) override {
    if (!pins || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count && next_ < pins_.size()) {
      pins[n] = pins_[next_++].Get();
      pins[n++]->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    next_ += count;
    return next_ <= pins_.size() ? S_OK : S_FALSE;
  }
  STDMETHOD(Reset)() override {
    next_ = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(IEnumPins** copy) override {
    if (!copy) return E_POINTER;
    auto clone = MakeComObject<CEnumPins>(pins_);
    clone->next_ = next_;
    *copy = clone.Detach();
    return S_OK;
  }

 private:
  std::vector<ComPtr<IPin>> pins_;
  size_t next_ = 0;
};

void CopyName(WCHAR* target, size_t capacity, const std::wstring& name) {
  // One element is kept for the terminator, so longer names are cut; `capacity` must be at least
  // 1.
  const size_t n = std::min(name.size(), capacity - 1);
  std::wmemcpy(target, name.data(), n);
  target[n] = 0;
}

}  // namespace

HRESULT AMGetWideString(LPCWSTR text, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!text) return E_POINTER;
  // The length includes the terminator. The copy comes from the COM task allocator, so the caller
  // frees it with CoTaskMemFree.
  const size_t n = std::wcslen(text) + 1;
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(n * sizeof(WCHAR)));
  if (!copy) return E_OUTOFMEMORY;
  std::wmemcpy(copy, text, n);
  *out = copy;
  return S_OK;
}

CBaseFilter::CBaseFilter(const WCHAR* name, IUnknown* outer, CCritSec* lock, REFCLSID clsid)
    : CUnknown(outer), m_pLock(lock), m_pName(name ? name : L""), m_clsid(clsid) {}

CBaseFilter::~CBaseFilter() = default;

HRESULT CBaseFilter::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IBaseFilter || iid == IID_IMediaFilter || iid == IID_IPersist) {
    return GetInterface(static_cast<IBaseFilter*>(this), out);
  }
  return CUnknown::NonDelegatingQueryInterface(iid, out);
}

HRESULT CBaseFilter::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = m_clsid;
  return S_OK;
}

HRESULT CBaseFilter::Stop() {
  CAutoLock lock(m_pLock);
  HRESULT result = S_OK;
  for (int i = 0; i < GetPinCount(); ++i) {
    CBasePin* pin = GetPin(i);
    if (!pin || !pin->IsConnected()) continue;
    const HRESULT hr = pin->Inactive();
    // The first failure is remembered, but the walk goes on so that the remaining pins are still
    // deactivated and the state still becomes Stopped.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  m_State = State_Stopped;
  return result;
}

HRESULT CBaseFilter::Pause() {
  CAutoLock lock(m_pLock);
  if (m_State == State_Stopped) {
    for (int i = 0; i < GetPinCount(); ++i) {
      CBasePin* pin = GetPin(i);
      if (!pin || !pin->IsConnected()) continue;
      const HRESULT hr = pin->Active();
      // Pins activated before this one stay active while the state remains Stopped.
      if (FAILED(hr)) return hr;
    }
  }
  m_State = State_Paused;
  return S_OK;
}

HRESULT CBaseFilter::Run(REFERENCE_TIME start) {
  CAutoLock lock(m_pLock);
  m_tStart = start;
  if (m_State == State_Stopped) {
    // Pause takes the same lock again on this thread, so the lock has to be recursive. The call is
    // virtual, so a derived Pause runs here too.
    const HRESULT hr = Pause();
    if (FAILED(hr)) return hr;
  }
  for (int i = 0; i < GetPinCount(); ++i) {
    CBasePin* pin = GetPin(i);
    if (!pin || !pin->IsConnected()) continue;
    const HRESULT hr = pin->Run(start);
    if (FAILED(hr)) return hr;
  }
  m_State = State_Running;
  return S_OK;
}

HRESULT CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
  if (!state) return E_POINTER;
  *state = m_State;
  return S_OK;
}

HRESULT CBaseFilter::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(m_pLock);
  m_pClock = clock;
  return S_OK;
}

HRESULT CBaseFilter::GetSyncSource(IReferenceClock** clock) {
  if (!clock) return E_POINTER;
  // The caller receives its own reference and must release it; with no clock set, the result is
  // null and still S_OK.
  CAutoLock lock(m_pLock);
  *clock = ComPtr<IReferenceClock>(m_pClock).Detach();
  return S_OK;
}

ComPtr<IReferenceClock> CBaseFilter::GetClock() {
  CAutoLock lock(m_pLock);
  return m_pClock;
}

HRESULT CBaseFilter::EnumPins(IEnumPins** pins) {
  if (!pins) return E_POINTER;
  std::vector<ComPtr<IPin>> list;
  {
    CAutoLock lock(m_pLock);
    for (int i = 0; i < GetPinCount(); ++i) {
      // Each entry counts a reference taken under the lock, so the list stays usable after the
      // lock is released.
      if (CBasePin* pin = GetPin(i)) list.emplace_back(static_cast<IPin*>(pin));
    }
  }
  auto e = MakeComObject<CEnumPins>(std::move(list));
  *pins = e.Detach();
  return S_OK;
}

HRESULT CBaseFilter::FindPin(LPCWSTR id, IPin** pin) {
  if (!id || !pin) return E_POINTER;
  *pin = nullptr;
  CAutoLock lock(m_pLock);
  for (int i = 0; i < GetPinCount(); ++i) {
    CBasePin* p = GetPin(i);
    // Exact, case-sensitive match on the same string CBasePin::QueryId returns; the first pin with
    // that name wins.
    if (p && p->Name() == id) return GetInterface(static_cast<IPin*>(p), reinterpret_cast<void**>(pin));
  }
  return VFW_E_NOT_FOUND;
}

HRESULT CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
  if (!info) return E_POINTER;
  CAutoLock lock(m_pLock);
  CopyName(info->achName, MAX_FILTER_NAME, m_pName);
  info->pGraph = m_pGraph;
  // The filter itself holds no count on the graph, but the pointer given out is counted, so the
  // caller must release it.
  if (m_pGraph) m_pGraph->AddRef();
  return S_OK;
}

HRESULT CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
  CAutoLock lock(m_pLock);
  m_pGraph = graph;
  m_pName = name ? name : L"";
  return S_OK;
}

HRESULT CBaseFilter::QueryVendorInfo(LPWSTR* info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}
