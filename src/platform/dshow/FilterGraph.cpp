/*
 * Holds a set of named filters, connects their pins, and drives them together through stop, pause
 * and run with one clock. State changes walk the filters in the order DownstreamFirst works out
 * from the present connections, and a failed pause or run ends in StopLocked. Seeking calls are
 * passed to the pins SeekingPins finds at the head of the graph. The filter list, clock and state
 * are guarded by m_lock, which is recursive because locked methods call one another; the Locked
 * helpers, Now and DownstreamFirst expect it to be held.
 */
#include "platform/dshow/FilterGraph.h"

#include <algorithm>
#include <cwchar>

#include "platform/dshow/SystemClock.h"

namespace {

// COM promises an equal pointer for the same object only when IUnknown is queried, so filters are
// compared through this and not by their interface pointers.
ComPtr<IUnknown> Identity(IUnknown* object) {
  ComPtr<IUnknown> id;
  if (object) object->QueryInterface(IID_IUnknown, id.ReleaseAndGetVoidAddress());
  return id;
}

// Returns counted pins, so a caller may disconnect them while walking the list. A filter that
// cannot enumerate counts as having none.
std::vector<ComPtr<IPin>> PinsOf(IBaseFilter* filter) {
  std::vector<ComPtr<IPin>> pins;
  ComPtr<IEnumPins> e;
  if (FAILED(filter->EnumPins(e.ReleaseAndGetAddressOf()))) return pins;
  IPin* pin = nullptr;
  while (e->Next(1, &pin, nullptr) == S_OK) pins.push_back(ComPtr<IPin>::Attach(pin));
  return pins;
}

PIN_DIRECTION DirectionOf(IPin* pin) {
  // A pin that fails to answer counts as an input, so it is never taken for an output.
  PIN_DIRECTION dir = PINDIR_INPUT;
  pin->QueryDirection(&dir);
  return dir;
}

ComPtr<IPin> PeerOf(IPin* pin) {
  IPin* peer = nullptr;
  // The result is not needed: an unconnected pin leaves peer null, and the caller tests for that.
  pin->ConnectedTo(&peer);
  return ComPtr<IPin>::Attach(peer);
}

ComPtr<IUnknown> FilterIdentityOf(IPin* pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info)) || !info.pFilter) return {};
  // QueryPinInfo hands over a reference to the filter; attaching it makes sure it is released.
  auto owner = ComPtr<IBaseFilter>::Attach(info.pFilter);
  return Identity(owner.Get());
}

}  // namespace

CFilterGraph::CFilterGraph() : CUnknown(nullptr) {}

CFilterGraph::~CFilterGraph() {
  CAutoLock lock(&m_lock);
  // Stopping comes first because a pin refuses to disconnect while its filter is active.
  StopLocked();
  for (auto& entry : m_filters) {
    for (auto& pin : PinsOf(entry.filter.Get())) pin->Disconnect();
    // Filters hold the graph uncounted, so one that outlives it must have its pointer cleared
    // here.
    entry.filter->JoinFilterGraph(nullptr, nullptr);
  }
  m_filters.clear();
}

HRESULT CFilterGraph::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IFilterGraph || iid == IID_IGraphBuilder) return GetInterface(static_cast<IGraphBuilder*>(this), out);
  if (iid == IID_IMediaControl) return GetInterface(static_cast<IMediaControl*>(this), out);
  if (iid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), out);
  return CUnknown::NonDelegatingQueryInterface(iid, out);
}

HRESULT CFilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  if (!filter) return E_POINTER;
  CAutoLock lock(&m_lock);
  const ComPtr<IUnknown> id = Identity(filter);
  for (const auto& entry : m_filters) {
    if (Identity(entry.filter.Get()) == id) return E_INVALIDARG;
  }
  const std::wstring wanted = name && *name ? name : L"Filter";
  std::wstring chosen = wanted;
  auto taken = [&](const std::wstring& n) {
    return std::any_of(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return e.name == n; });
  };
  // The number is added to the wanted name, not to the last attempt: with "Tee" present the next
  // is "Tee 0001", then "Tee 0002". The limit of 9999 keeps the suffix at five characters, within
  // its buffer of eight.
  for (int i = 1; taken(chosen); ++i) {
    if (i > 9999) return E_FAIL;
    WCHAR suffix[8];
    std::swprintf(suffix, 8, L" %04d", i);
    chosen = wanted + suffix;
  }
  // The hook runs before the filter joins, so its refusal leaves the graph as it was. It is called
  // with m_lock held.
  if (m_addHook) {
    const HRESULT hr = m_addHook(filter, chosen);
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph*>(this), chosen.c_str());
  if (FAILED(hr)) return hr;
  if (m_clock) filter->SetSyncSource(m_clock.Get());
  m_filters.push_back({chosen, ComPtr<IBaseFilter>(filter)});
  // VFW_S_DUPLICATE_NAME is a success: the filter was added, under the numbered name.
  return chosen == wanted ? S_OK : VFW_S_DUPLICATE_NAME;
}

HRESULT CFilterGraph::RemoveFilter(IBaseFilter* filter) {
  if (!filter) return E_POINTER;
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // filter is torn down with m_lock already released.
  ComPtr<IBaseFilter> removed;
  CAutoLock lock(&m_lock);
  const ComPtr<IUnknown> id = Identity(filter);
  auto it = std::find_if(m_filters.begin(), m_filters.end(), [&](const Entry& e) { return Identity(e.filter.Get()) == id; });
  if (it == m_filters.end()) return VFW_E_NOT_FOUND;
  if (m_state != State_Stopped) it->filter->Stop();
  for (auto& pin : PinsOf(it->filter.Get())) {
    // Disconnect ends one side only, so both are called. The peer goes first because the pin no
    // longer knows it once disconnected itself.
    if (ComPtr<IPin> peer = PeerOf(pin.Get())) peer->Disconnect();
    pin->Disconnect();
  }
  it->filter->JoinFilterGraph(nullptr, nullptr);
  removed = std::move(it->filter);
  m_filters.erase(it);
  return S_OK;
}

HRESULT CFilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** filter) {
  if (!name || !filter) return E_POINTER;
  *filter = nullptr;
  CAutoLock lock(&m_lock);
  for (const auto& entry : m_filters) {
    if (entry.name == name) {
      *filter = ComPtr<IBaseFilter>(entry.filter).Detach();
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// Checks state and directions, then leaves the choice of type to the output pin; a null mt lets it
// try its own types in turn.
HRESULT CFilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) {
  if (!out || !in) return E_POINTER;
  CAutoLock lock(&m_lock);
  if (m_state != State_Stopped) return VFW_E_NOT_STOPPED;
  if (DirectionOf(out) != PINDIR_OUTPUT || DirectionOf(in) != PINDIR_INPUT) return VFW_E_INVALID_DIRECTION;
  return out->Connect(in, mt);
}

HRESULT CFilterGraph::Connect(IPin* out, IPin* in) { return ConnectDirect(out, in, nullptr); }

// Ends the connection on this pin's side only; the other end needs its own call.
HRESULT CFilterGraph::Disconnect(IPin* pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_lock);
  return pin->Disconnect();
}

HRESULT CFilterGraph::SetDefaultSyncSource() { return SetSyncSource(MakeComObject<CSystemClock>().Get()); }

HRESULT CFilterGraph::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(&m_lock);
  m_clock = clock;
  // Set for a null clock too: choosing to run without a clock must keep PauseLocked from
  // installing the default one.
  m_clockChosen = true;
  HRESULT result = S_OK;
  for (auto& entry : m_filters) {
    const HRESULT hr = entry.filter->SetSyncSource(clock);
    // Every filter is given the clock even after one has failed, and the first failure is
    // reported.
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

ComPtr<IReferenceClock> CFilterGraph::GetSyncSource() {
  CAutoLock lock(&m_lock);
  return m_clock;
}

REFERENCE_TIME CFilterGraph::Now() {
  REFERENCE_TIME now = 0;
  // Without a clock the time stays 0.
  if (m_clock) m_clock->GetTime(&now);
  return now;
}

// Repeated passes place each filter whose receivers are already placed. For A feeding B feeding C,
// added in that order, the first pass places C, the second B and the third A.
std::vector<ComPtr<IBaseFilter>> CFilterGraph::DownstreamFirst() {
  // A filter goes after every filter its output pins feed.
  struct Node {
    ComPtr<IBaseFilter> filter;
    ComPtr<IUnknown> id;
    std::vector<ComPtr<IUnknown>> feeds;
    bool placed = false;
  };
  std::vector<Node> nodes;
  for (const auto& entry : m_filters) {
    Node n{entry.filter, Identity(entry.filter.Get()), {}, false};
    for (auto& pin : PinsOf(entry.filter.Get())) {
      if (DirectionOf(pin.Get()) != PINDIR_OUTPUT) continue;
      if (ComPtr<IPin> peer = PeerOf(pin.Get())) n.feeds.push_back(FilterIdentityOf(peer.Get()));
    }
    nodes.push_back(std::move(n));
  }
  std::vector<ComPtr<IBaseFilter>> order;
  while (order.size() < nodes.size()) {
    bool progress = false;
    for (auto& n : nodes) {
      if (n.placed) continue;
      // Only an unplaced filter of this graph holds another back; a peer outside the graph, or a
      // filter feeding itself, does not.
      const bool ready = std::all_of(n.feeds.begin(), n.feeds.end(), [&](const ComPtr<IUnknown>& f) {
        return std::none_of(nodes.begin(), nodes.end(), [&](const Node& m) { return !m.placed && m.id == f && &m != &n; });
      });
      if (!ready) continue;
      n.placed = true;
      order.push_back(n.filter);
      progress = true;
    }
    if (!progress) {  // a cycle: the rest in the order they were added
      for (auto& n : nodes) {
        if (!n.placed) order.push_back(n.filter);
      }
      break;
    }
  }
  return order;
}

// Goes on past a failure so that each filter is asked to stop, then reports the first error. The
// graph counts as stopped either way, and the next run starts at stream time 0.
HRESULT CFilterGraph::StopLocked() {
  HRESULT result = S_OK;
  for (auto& filter : DownstreamFirst()) {
    const HRESULT hr = filter->Stop();
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  m_state = State_Stopped;
  m_pausedStreamTime = 0;
  return result;
}

HRESULT CFilterGraph::PauseLocked() {
  if (m_state == State_Stopped && !m_clockChosen) SetDefaultSyncSource();
  for (auto& filter : DownstreamFirst()) {
    const HRESULT hr = filter->Pause();
    if (FAILED(hr)) {
      // Filters paused before the failing one must not stay active, so the whole graph is stopped.
      StopLocked();
      return hr;
    }
  }
  // Taken only when leaving Running; pausing again keeps the stream time already saved.
  if (m_state == State_Running) m_pausedStreamTime = Now() - m_tStart;
  m_state = State_Paused;
  return S_OK;
}

HRESULT CFilterGraph::Run() {
  CAutoLock lock(&m_lock);
  if (m_state == State_Running) return S_OK;
  // Filters are taken through Paused before they run. When that fails, PauseLocked has already
  // stopped the graph.
  if (m_state == State_Stopped) {
    const HRESULT hr = PauseLocked();
    if (FAILED(hr)) return hr;
  }
  // Stream time goes on from where a pause left it.
  m_tStart = Now() + kRunLatency - m_pausedStreamTime;
  // As an example, let kRunLatency be 100. A first run at clock 1000 starts at 1100; a pause at
  // 1600 saves 500; a run at 5000 then starts at 4600, so stream time 500 comes round at 5100, one
  // latency after the call.
  for (auto& filter : DownstreamFirst()) {
    const HRESULT hr = filter->Run(m_tStart);
    if (FAILED(hr)) {
      StopLocked();
      return hr;
    }
  }
  m_state = State_Running;
  return S_OK;
}

HRESULT CFilterGraph::Pause() {
  CAutoLock lock(&m_lock);
  return PauseLocked();
}

HRESULT CFilterGraph::Stop() {
  CAutoLock lock(&m_lock);
  return StopLocked();
}

HRESULT CFilterGraph::GetState(LONG timeoutMs, OAFilterState* state) {
  if (!state) return E_POINTER;
  CAutoLock lock(&m_lock);
  *state = m_state;
  HRESULT result = S_OK;
  for (const auto& entry : m_filters) {
    FILTER_STATE s;
    // The timeout applies to each filter in turn, so three filters and 1000 ms may take 3000 ms,
    // with m_lock held. A negative value becomes 0; the cast alone would turn -1 into the longest
    // DWORD.
    const HRESULT hr = entry.filter->GetState(static_cast<DWORD>(std::max<LONG>(timeoutMs, 0)), &s);
    if (FAILED(hr)) return hr;
    // A success other than S_OK, such as VFW_S_STATE_INTERMEDIATE, is remembered while the
    // remaining filters are still asked.
    if (hr != S_OK && result == S_OK) result = hr;
  }
  return result;
}

REFERENCE_TIME CFilterGraph::StartTime() {
  CAutoLock lock(&m_lock);
  return m_tStart;
}

FILTER_STATE CFilterGraph::State() {
  CAutoLock lock(&m_lock);
  return m_state;
}

std::vector<CFilterGraph::Entry> CFilterGraph::Filters() {
  CAutoLock lock(&m_lock);
  // A copy with counted filters, which the caller can walk without the lock.
  return m_filters;
}

void CFilterGraph::SetAddFilterHook(AddFilterHook hook) {
  CAutoLock lock(&m_lock);
  m_addHook = std::move(hook);
}

// ---- seeking

std::vector<ComPtr<IMediaSeeking>> CFilterGraph::SeekingPins() {
  // Seeking starts at the sources: filters with no connected input, and of those the connected
  // output pins that offer IMediaSeeking. A filter fed by another is passed over even if its pins
  // could seek. The references keep the pins valid after the lock is released.
  std::vector<ComPtr<IMediaSeeking>> result;
  CAutoLock lock(&m_lock);
  for (const auto& entry : m_filters) {
    const auto pins = PinsOf(entry.filter.Get());
    const bool fed = std::any_of(pins.begin(), pins.end(), [](const ComPtr<IPin>& p) {
      return DirectionOf(p.Get()) == PINDIR_INPUT && PeerOf(p.Get());
    });
    if (fed) continue;
    for (const auto& pin : pins) {
      if (DirectionOf(pin.Get()) != PINDIR_OUTPUT || !PeerOf(pin.Get())) continue;
      ComPtr<IMediaSeeking> seeking;
      if (SUCCEEDED(pin->QueryInterface(IID_IMediaSeeking, seeking.ReleaseAndGetVoidAddress()))) {
        result.push_back(std::move(seeking));
      }
    }
  }
  return result;
}

// Seeking calls go out without the graph's lock: pins may take their time and other threads may
// seek at once.
HRESULT CFilterGraph::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  const auto pins = SeekingPins();
  if (pins.empty()) return E_NOTIMPL;
  // Starts with all bits set and keeps what the answering pins share: 0x7 and 0x5 give 0x5.
  DWORD all = ~DWORD{0};
  for (const auto& p : pins) {
    DWORD c = 0;
    if (SUCCEEDED(p->GetCapabilities(&c))) all &= c;
  }
  *caps = all;
  return S_OK;
}

HRESULT CFilterGraph::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  DWORD offered = 0;
  const HRESULT hr = GetCapabilities(&offered);
  if (FAILED(hr)) return hr;
  // caps is both question and answer. Asking for 0x7 when 0x5 is offered leaves 0x5 and S_FALSE;
  // nothing in common gives E_FAIL.
  const DWORD wanted = *caps;
  *caps &= offered;
  if (*caps == wanted) return S_OK;
  return *caps ? S_FALSE : E_FAIL;
}

HRESULT CFilterGraph::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CFilterGraph::QueryPreferredFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT CFilterGraph::GetTimeFormat(GUID* format) { return QueryPreferredFormat(format); }

HRESULT CFilterGraph::IsUsingTimeFormat(const GUID* format) { return IsFormatSupported(format); }

// Media time is the one format taken, so there is nothing to store.
HRESULT CFilterGraph::SetTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

HRESULT CFilterGraph::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  HRESULT result = E_NOTIMPL;
  for (const auto& p : SeekingPins()) {
    LONGLONG d = 0;
    if (FAILED(p->GetDuration(&d))) continue;
    // The longest duration wins: 50 and 80 give 80. The first answer is stored without comparing,
    // as the caller's variable may hold anything.
    if (result != S_OK || d > *duration) *duration = d;
    result = S_OK;
  }
  return result;
}

HRESULT CFilterGraph::GetStopPosition(LONGLONG* stop) {
  if (!stop) return E_POINTER;
  const auto pins = SeekingPins();
  // The first seeking pin speaks for the graph, as in the other single-value queries below.
  return pins.empty() ? E_NOTIMPL : pins.front()->GetStopPosition(stop);
}

HRESULT CFilterGraph::GetCurrentPosition(LONGLONG* current) {
  if (!current) return E_POINTER;
  const auto pins = SeekingPins();
  return pins.empty() ? E_NOTIMPL : pins.front()->GetCurrentPosition(current);
}

HRESULT CFilterGraph::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                        const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  const auto pins = SeekingPins();
  return pins.empty() ? E_NOTIMPL : pins.front()->ConvertTimeFormat(target, targetFormat, source, sourceFormat);
}

HRESULT CFilterGraph::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  const auto pins = SeekingPins();
  if (pins.empty()) return E_NOTIMPL;
  HRESULT result = S_OK;
  for (const auto& p : pins) {
    // Each pin gets the caller's values; one pin's returned times must not move the next one's.
    LONGLONG c = current ? *current : 0, s = stop ? *stop : 0;
    const HRESULT hr = p->SetPositions(current ? &c : nullptr, currentFlags, stop ? &s : nullptr, stopFlags);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  if (SUCCEEDED(result)) {
    const DWORD back = AM_SEEKING_ReturnTime;
    // The caller's variables are written only when all pins took the seek, with the times read
    // back from the first one.
    if ((current && (currentFlags & back)) || (stop && (stopFlags & back))) pins.front()->GetPositions(current, stop);
  }
  return result;
}

HRESULT CFilterGraph::GetPositions(LONGLONG* current, LONGLONG* stop) {
  const auto pins = SeekingPins();
  // Null pointers are passed on for the pin to judge.
  return pins.empty() ? E_NOTIMPL : pins.front()->GetPositions(current, stop);
}

HRESULT CFilterGraph::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  const auto pins = SeekingPins();
  return pins.empty() ? E_NOTIMPL : pins.front()->GetAvailable(earliest, latest);
}

HRESULT CFilterGraph::SetRate(double rate) {
  const auto pins = SeekingPins();
  if (pins.empty()) return E_NOTIMPL;
  HRESULT result = S_OK;
  // Each pin is given the rate even after a failure; pins that took it are not set back.
  for (const auto& p : pins) {
    const HRESULT hr = p->SetRate(rate);
    if (FAILED(hr) && SUCCEEDED(result)) result = hr;
  }
  return result;
}

HRESULT CFilterGraph::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  const auto pins = SeekingPins();
  return pins.empty() ? E_NOTIMPL : pins.front()->GetRate(rate);
}

HRESULT CFilterGraph::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  const auto pins = SeekingPins();
  return pins.empty() ? E_NOTIMPL : pins.front()->GetPreroll(preroll);
}
