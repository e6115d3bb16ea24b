/*
 * Carries out pin connections and, once connected, the passing of samples and stream control. An
 * output pin's Connect picks a media type, then AttemptConnection calls the peer's
 * ReceiveConnection; both ends run the same hooks, CheckConnect, CheckMediaType, SetMediaType and
 * CompleteConnect, with BreakConnect undoing a failed or ended connection. The output side settles
 * the allocator in CompleteConnect, so its buffers exist as a choice before Active commits them.
 * Connection state is guarded by m_pLock and changes only while the filter is stopped; the input
 * pin's flush and end-of-stream flags have their own mutex, m_streaming.
 */
#include "platform/dshow/BasePin.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "platform/dshow/Allocator.h"

namespace {

// Enumerates a pin's types as they are asked for; the counted pin keeps its filter alive.
class CEnumMediaTypes final : public CUnknown, public IEnumMediaTypes {
 public:
  // Both members point at the same pin: pin_ holds the reference, base_ reaches GetMediaType,
  // which IPin does not have.
  explicit CEnumMediaTypes(CBasePin* pin) : CUnknown(nullptr), pin_(static_cast<IPin*>(pin)), base_(pin) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IEnumMediaTypes) return GetInterface(static_cast<IEnumMediaTypes*>(this), out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
  STDMETHOD(Next)(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
    // Without fetched the caller could not tell how many of several entries were filled, so it may
    // be null only for a count of 0 or 1.
    if (!types || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    while (n < count) {
      CMediaType mt;
      // Anything but S_OK ends the list, so a pin that keeps the base GetMediaType (E_UNEXPECTED)
      // enumerates as empty.
      if (base_->GetMediaType(next_, &mt) != S_OK) break;
      AM_MEDIA_TYPE* copy = CreateMediaType(&mt);
      if (!copy) break;
      types[n++] = copy;
      // The position moves only after the copy exists; when CreateMediaType fails, the next call
      // offers the same type again.
      ++next_;
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  // Any count the caller gives: past the end, the position stays past the end.
  STDMETHOD(Skip)(ULONG count) override {
    // The sum is made in 64 bits because count may exceed an int: position 2 plus 4294967295 gives
    // 4294967297, which is then held at INT_MAX.
    const int64_t position = static_cast<int64_t>(next_) + count;
    next_ = position > INT_MAX ? INT_MAX : static_cast<int>(position);
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    next_ = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(IEnumMediaTypes** copy) override {
    if (!copy) return E_POINTER;
    auto clone = MakeComObject<CEnumMediaTypes>(base_);
    clone->next_ = next_;
    *copy = clone.Detach();
    return S_OK;
  }

 private:
  ComPtr<IPin> pin_;
  CBasePin* base_;
  int next_ = 0;
};

}  // namespace

// ---- CBasePin

CBasePin::CBasePin(CBaseFilter* filter, CCritSec* lock, HRESULT*, LPCWSTR name, PIN_DIRECTION dir)
    : CUnknown(nullptr), m_pFilter(filter), m_pLock(lock), m_pName(name ? name : L""), m_dir(dir) {}

CBasePin::~CBasePin() = default;

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IPin) return GetInterface(static_cast<IPin*>(this), out);
  if (iid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), out);
  return CUnknown::NonDelegatingQueryInterface(iid, out);
}

// The peer's m_Connected therefore counts on this pin's filter, and two connected filters keep
// each other alive until the pins are disconnected.
ULONG CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

ULONG CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

HRESULT CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
  if (!receivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  const CMediaType wanted = mt ? CMediaType(*mt) : CMediaType();
  // A full type is tried once and its result returned as it is, so a refusal reads
  // VFW_E_TYPE_NOT_ACCEPTED here, not VFW_E_NO_ACCEPTABLE_TYPES.
  if (mt && !wanted.IsPartiallySpecified()) return AttemptConnection(receivePin, &wanted);
  // A refusal other than of the type itself (a buffer negotiation, say) is what the caller hears.
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  // A pin that offers no matching type leaves the loop without having called the peer at all.
  for (int i = 0;; ++i) {
    CMediaType offered;
    if (GetMediaType(i, &offered) != S_OK) break;
    if (mt && !offered.MatchesPartial(&wanted)) continue;
    const HRESULT hr = AttemptConnection(receivePin, &offered);
    if (SUCCEEDED(hr)) return S_OK;
    // The first such failure is kept: if type 0 is refused, type 1 fails with E_FAIL and type 2 is
    // refused, Connect returns E_FAIL.
    if (hr != VFW_E_TYPE_NOT_ACCEPTED && failure == VFW_E_NO_ACCEPTABLE_TYPES) failure = hr;
  }
  return failure;
}

// Called with m_pLock held and no connection in place. Each failure puts the pin back to
// unconnected, which lets Connect go straight on to its next type.
HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* mt) {
  HRESULT hr = CheckConnect(receivePin);
  if (FAILED(hr)) {
    // CheckConnect may already have taken something, as the output pin takes m_pInputPin, so even
    // a failed check is followed by BreakConnect.
    BreakConnect();
    return hr;
  }
  if (CheckMediaType(mt) != S_OK) {
    BreakConnect();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  // Set before the hooks and the peer are called, so that SetMediaType and CompleteConnect
  // overrides find the pin connected.
  m_Connected = receivePin;
  hr = SetMediaType(mt);
  if (SUCCEEDED(hr)) hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), mt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(receivePin);
    if (SUCCEEDED(hr)) return S_OK;
    // The peer has accepted by now. Left connected, it would answer the next type tried with
    // VFW_E_ALREADY_CONNECTED.
    receivePin->Disconnect();
  }
  m_Connected.Reset();
  m_mt = CMediaType();
  BreakConnect();
  return FAILED(hr) ? hr : VFW_E_TYPE_NOT_ACCEPTED;
}

// The receiving half of AttemptConnection: same checks in the same order, but it judges the one
// type it is given and proposes none. A connecting CBasePin still holds its own lock during this
// call.
HRESULT CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) {
  if (!connector || !mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  const CMediaType offered(*mt);
  if (CheckMediaType(&offered) != S_OK) {
    BreakConnect();
    return VFW_E_TYPE_NOT_ACCEPTED;
  }
  m_Connected = connector;
  hr = SetMediaType(&offered);
  if (SUCCEEDED(hr)) hr = CompleteConnect(connector);
  if (FAILED(hr)) {
    m_Connected.Reset();
    m_mt = CMediaType();
    BreakConnect();
  }
  return hr;
}

// Ends this side only; the peer keeps its reference until its own Disconnect is called.
HRESULT CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (!IsStopped()) return VFW_E_NOT_STOPPED;
  if (!m_Connected) return S_FALSE;
  // Here BreakConnect still finds m_Connected set, whereas the failure paths of AttemptConnection
  // and ReceiveConnection clear it first. An override has to cope with both.
  BreakConnect();
  m_Connected.Reset();
  m_mt = CMediaType();
  return S_OK;
}

HRESULT CBasePin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(m_pLock);
  *pin = ComPtr<IPin>(m_Connected).Detach();
  return *pin ? S_OK : VFW_E_NOT_CONNECTED;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_Connected) {
    // Zeroed so that the caller has no stale format pointer to free after a failure.
    std::memset(mt, 0, sizeof *mt);
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(mt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = m_pFilter;
  // The caller owns this reference and must release info->pFilter.
  m_pFilter->AddRef();
  info->dir = m_dir;
  // One place is kept for the terminator: with a MAX_PIN_NAME of 128, a name of 200 characters is
  // cut to 127. QueryId gives the name uncut.
  const size_t n = std::min(m_pName.size(), static_cast<size_t>(MAX_PIN_NAME - 1));
  std::wmemcpy(info->achName, m_pName.data(), n);
  info->achName[n] = 0;
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

HRESULT CBasePin::QueryId(LPWSTR* id) { return AMGetWideString(m_pName.c_str(), id); }

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  const CMediaType offered(*mt);
  // Other success codes count as a refusal too, as they do when connecting.
  return CheckMediaType(&offered) == S_OK ? S_OK : S_FALSE;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** types) {
  if (!types) return E_POINTER;
  *types = MakeComObject<CEnumMediaTypes>(this).Detach();
  return S_OK;
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT CBasePin::EndOfStream() { return E_UNEXPECTED; }
HRESULT CBasePin::BeginFlush() { return E_UNEXPECTED; }
HRESULT CBasePin::EndFlush() { return E_UNEXPECTED; }

HRESULT CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CAutoLock lock(m_pLock);
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

HRESULT CBasePin::SetSink(IQualityControl* sink) {
  CAutoLock lock(m_pLock);
  m_pQSink = sink;
  return S_OK;
}

HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

// Copies the type into m_mt; mt must not be null.
HRESULT CBasePin::SetMediaType(const CMediaType* mt) { return m_mt.Set(*mt); }

HRESULT CBasePin::CheckConnect(IPin* pin) {
  PIN_DIRECTION other;
  const HRESULT hr = pin->QueryDirection(&other);
  if (FAILED(hr)) return hr;
  return other == m_dir ? VFW_E_INVALID_DIRECTION : S_OK;
}

// These defaults succeed so that a derived pin overrides only the steps it takes part in.
HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Inactive() { return S_OK; }
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// ---- CBaseOutputPin

CBaseOutputPin::CBaseOutputPin(CBaseFilter* filter, CCritSec* lock, HRESULT* hr, LPCWSTR name)
    : CBasePin(filter, lock, hr, name, PINDIR_OUTPUT) {}

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  // The interface is fetched during the check because CompleteConnect and Deliver depend on it;
  // BreakConnect lets it go.
  hr = pin->QueryInterface(IID_IMemInputPin, m_pInputPin.ReleaseAndGetVoidAddress());
  return FAILED(hr) ? E_NOINTERFACE : S_OK;
}

// Runs after the receiver has accepted the type, so DecideBufferSize can size buffers from m_mt. A
// failure here makes AttemptConnection disconnect both ends.
HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
  return DecideAllocator(m_pInputPin.Get(), m_pAllocator.ReleaseAndGetAddressOf());
}

HRESULT CBaseOutputPin::BreakConnect() {
  if (m_pAllocator) {
    // The receiver may hold its own reference from NotifyAllocator, so dropping ours would not by
    // itself decommit the buffers.
    m_pAllocator->Decommit();
    m_pAllocator.Reset();
  }
  m_pInputPin.Reset();
  return S_OK;
}

HRESULT CBaseOutputPin::Active() { return m_pAllocator ? m_pAllocator->Commit() : VFW_E_NO_ALLOCATOR; }

HRESULT CBaseOutputPin::Inactive() { return m_pAllocator ? m_pAllocator->Decommit() : VFW_E_NO_ALLOCATOR; }

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
  if (!pin || !allocator) return E_POINTER;
  *allocator = nullptr;
  ALLOCATOR_PROPERTIES props{};
  // The result is ignored: a receiver without requirements, such as CBaseInputPin with E_NOTIMPL,
  // leaves the zeros, and only the alignment needs a usable default.
  pin->GetAllocatorRequirements(&props);
  if (props.cbAlign == 0) props.cbAlign = 1;
  ComPtr<IMemAllocator> chosen;
  if (FAILED(pin->GetAllocator(chosen.ReleaseAndGetAddressOf()))) chosen = MakeComObject<CMemAllocator>().Get();
  HRESULT hr = DecideBufferSize(chosen.Get(), &props);
  if (SUCCEEDED(hr)) hr = pin->NotifyAllocator(chosen.Get(), FALSE);
  // The caller's pointer stays null on failure and the chosen allocator is released on return.
  if (FAILED(hr)) return hr;
  *allocator = chosen.Detach();
  return S_OK;
}

// Takes no pin lock, so a wait for a free buffer does not hold up the pin's locked methods.
HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                          DWORD flags) {
  if (!m_pAllocator) return VFW_E_NO_ALLOCATOR;
  return m_pAllocator->GetBuffer(sample, start, stop, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
  if (!m_pInputPin) return VFW_E_NOT_CONNECTED;
  return m_pInputPin->Receive(sample);
}

// Samples travel through IMemInputPin, but end of stream, flushes and segments are IPin calls and
// so go to m_Connected.
HRESULT CBaseOutputPin::DeliverEndOfStream() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  return m_Connected->NewSegment(start, stop, rate);
}

// ---- CBaseInputPin

CBaseInputPin::CBaseInputPin(CBaseFilter* filter, CCritSec* lock, HRESULT* hr, LPCWSTR name)
    : CBasePin(filter, lock, hr, name, PINDIR_INPUT) {}

HRESULT CBaseInputPin::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IMemInputPin) return GetInterface(static_cast<IMemInputPin*>(this), out);
  return CBasePin::NonDelegatingQueryInterface(iid, out);
}

HRESULT CBaseInputPin::GetAllocator(IMemAllocator** allocator) {
  if (!allocator) return E_POINTER;
  *allocator = nullptr;
  return VFW_E_NO_ALLOCATOR;
}

HRESULT CBaseInputPin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  CAutoLock lock(m_pLock);
  m_pAllocator = allocator;
  return S_OK;
}

HRESULT CBaseInputPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) { return E_NOTIMPL; }

// Does not use the sample itself. A derived pin must compare the result with S_OK: S_FALSE, given
// while flushing, would pass a SUCCEEDED test.
HRESULT CBaseInputPin::Receive(IMediaSample* sample) {
  if (!sample) return E_POINTER;
  return CheckStreaming();
}

HRESULT CBaseInputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (!samples || !processed) return E_POINTER;
  *processed = 0;
  HRESULT hr = S_OK;
  // With five samples and S_FALSE for the third, processed ends at 2 and S_FALSE is returned; a
  // count of 0 gives S_OK.
  while (*processed < count) {
    hr = Receive(samples[*processed]);
    if (hr != S_OK) break;
    ++*processed;
  }
  return hr;
}

HRESULT CBaseInputPin::ReceiveCanBlock() { return S_OK; }

HRESULT CBaseInputPin::CheckStreaming() {
  if (!IsConnected()) return VFW_E_NOT_CONNECTED;
  if (IsStopped()) return VFW_E_WRONG_STATE;
  // The mutex covers just the reading of the flags; a flush may begin as soon as this returns.
  std::lock_guard lock(m_streaming);
  if (m_bFlushing) return S_FALSE;
  if (m_bAtEndOfStream) return VFW_E_SAMPLE_REJECTED_EOS;
  return S_OK;
}

bool CBaseInputPin::IsFlushing() {
  std::lock_guard lock(m_streaming);
  return m_bFlushing;
}

HRESULT CBaseInputPin::EndOfStream() {
  if (IsStopped()) return VFW_E_WRONG_STATE;
  std::lock_guard lock(m_streaming);
  // An end of stream arriving in a flush belongs to the data being dropped, and EndFlush would
  // clear the mark anyway.
  if (m_bFlushing) return S_FALSE;
  m_bAtEndOfStream = true;
  return S_OK;
}

HRESULT CBaseInputPin::BeginFlush() {
  std::lock_guard lock(m_streaming);
  m_bFlushing = true;
  return S_OK;
}

HRESULT CBaseInputPin::EndFlush() {
  std::lock_guard lock(m_streaming);
  m_bFlushing = false;
  m_bAtEndOfStream = false;
  return S_OK;
}

// Clears both flags so that a stream ended or flushing when the filter stopped does not refuse
// samples after the next start.
HRESULT CBaseInputPin::Inactive() {
  {
    std::lock_guard lock(m_streaming);
    m_bFlushing = false;
    m_bAtEndOfStream = false;
  }
  return S_OK;
}
