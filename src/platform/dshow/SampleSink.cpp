/*
 * Turns the calls made on one input pin into SinkEvent callbacks, while the filter class forwards
 * its settings to that pin. A sample first goes through the base class, is then described in an
 * event, checked against a flush and, if holding is on, kept before the callback sees it.
 * streamingEvents_ serializes the callbacks; config_ guards the accepted types, the offered
 * allocator and the held samples. Code that needs both takes streamingEvents_ first.
 */
#include "platform/dshow/SampleSink.h"

#include <atomic>
#include <mutex>

class CSampleSink::InputPinImpl final : public CBaseInputPin {
 public:
  InputPinImpl(CSampleSink* filter, CCritSec* lock, Callback callback)
      : CBaseInputPin(filter, lock, nullptr, L"In"), callback_(std::move(callback)) {}

  // Each half of an accepted pair matches when it is GUID_NULL or equal, so a major type with a
  // null subtype takes every subtype under it. A refusal is S_FALSE, which SUCCEEDED would count
  // as success.
  HRESULT CheckMediaType(const CMediaType* mt) override {
    std::lock_guard lock(config_);
    if (accepted_.empty()) return S_OK;
    for (const auto& [major, sub] : accepted_) {
      if ((major == GUID_NULL || major == mt->majortype) && (sub == GUID_NULL || sub == mt->subtype)) return S_OK;
    }
    return S_FALSE;
  }

  // The caller receives a reference of its own, while offered_ keeps the pin's.
  STDMETHOD(GetAllocator)(IMemAllocator** allocator) override {
    if (!allocator) return E_POINTER;
    std::lock_guard lock(config_);
    if (!offered_) return CBaseInputPin::GetAllocator(allocator);
    *allocator = ComPtr<IMemAllocator>(offered_).Detach();
    return S_OK;
  }

  STDMETHOD(Receive)(IMediaSample* sample) override {
    const HRESULT hr = CBaseInputPin::Receive(sample);
    if (hr != S_OK) return hr;
    SinkEvent e;
    e.kind = SinkEvent::Sample;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    const LONG length = sample->GetActualDataLength();
    if (data && length > 0) {
      // The view is set in both modes; only the copy may be used after the callback.
      e.view = std::span<const BYTE>(data, static_cast<size_t>(length));
      if (copy_.load(std::memory_order_relaxed)) e.data.assign(data, data + length);
    }
    e.syncPoint = sample->IsSyncPoint() == S_OK;
    e.discontinuity = sample->IsDiscontinuity() == S_OK;
    e.preroll = sample->IsPreroll() == S_OK;
    // S_OK sets both flags, another success code sets hasTime alone, and a failure sets neither
    // and zeroes both times.
    const HRESULT times = sample->GetTime(&e.start, &e.stop);
    e.hasTime = SUCCEEDED(times);
    e.hasStop = times == S_OK;
    if (!e.hasTime) e.start = e.stop = 0;
    e.hasMediaTime = SUCCEEDED(sample->GetMediaTime(&e.mediaStart, &e.mediaStop));
    // Taken only now, so that copying the bytes does not hold up a flush. BeginFlush takes the
    // same lock and so cannot slip in between the check below and the callback.
    std::lock_guard lock(streamingEvents_);
    // A flush that began meanwhile wins: the sample is dropped.
    if (IsFlushing()) return S_FALSE;
    if (Holding()) {  // held before it is reported, so a report means the buffer is taken
      std::lock_guard held(config_);
      held_.emplace_back(sample);
    }
    callback_(e);
    return S_OK;
  }

  // The event is sent only when the base class returns S_OK; another result just goes back to the
  // caller.
  STDMETHOD(EndOfStream)() override {
    std::lock_guard lock(streamingEvents_);
    const HRESULT hr = CBaseInputPin::EndOfStream();
    if (hr == S_OK) Emit(SinkEvent::EndOfStream);
    return hr;
  }

  // Waits for a running callback to end. Held samples are let go before the event, so the callback
  // sees a flush that has already given them up.
  STDMETHOD(BeginFlush)() override {
    std::lock_guard lock(streamingEvents_);
    CBaseInputPin::BeginFlush();
    ReleaseHeld();
    Emit(SinkEvent::BeginFlush);
    return S_OK;
  }

  STDMETHOD(EndFlush)() override {
    std::lock_guard lock(streamingEvents_);
    CBaseInputPin::EndFlush();
    Emit(SinkEvent::EndFlush);
    return S_OK;
  }

  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override {
    CBaseInputPin::NewSegment(start, stop, rate);
    SinkEvent e;
    e.kind = SinkEvent::NewSegment;
    e.start = start;
    e.stop = stop;
    e.rate = rate;
    std::lock_guard lock(streamingEvents_);
    callback_(e);
    return S_OK;
  }

  HRESULT Inactive() override {
    ReleaseHeld();
    return CBaseInputPin::Inactive();
  }

  void SetAccepted(std::vector<std::pair<GUID, GUID>> types) {
    std::lock_guard lock(config_);
    accepted_ = std::move(types);
  }
  void SetOffered(IMemAllocator* allocator) {
    std::lock_guard lock(config_);
    offered_ = allocator;
  }
  // The inner scope ends before ReleaseHeld, which locks config_ itself: one thread must not lock
  // a std::mutex twice.
  void SetHold(bool hold) {
    {
      std::lock_guard lock(config_);
      hold_ = hold;
    }
    if (!hold) ReleaseHeld();
  }
  // Relaxed order is enough, as no other data is published through this flag.
  void SetCopy(bool copy) { copy_.store(copy, std::memory_order_relaxed); }
  size_t Held() {
    std::lock_guard lock(config_);
    return held_.size();
  }

 private:
  bool Holding() {
    std::lock_guard lock(config_);
    return hold_;
  }
  void ReleaseHeld() {
    std::vector<ComPtr<IMediaSample>> released;  // released outside the lock: buffers wake waiters
    {
      std::lock_guard lock(config_);
      // The swap empties held_ under the lock; the references are dropped when the local vector is
      // destroyed, after the inner scope has unlocked.
      released.swap(held_);
    }
  }
  void Emit(SinkEvent::Kind kind) {
    SinkEvent e;
    e.kind = kind;
    callback_(e);
  }

  const Callback callback_;
  std::atomic<bool> copy_{true};
  std::mutex streamingEvents_;  // one callback at a time, in the order the events took effect
  std::mutex config_;
  std::vector<std::pair<GUID, GUID>> accepted_;
  ComPtr<IMemAllocator> offered_;
  bool hold_ = false;
  std::vector<ComPtr<IMediaSample>> held_;
};

CSampleSink::CSampleSink(Callback callback, REFCLSID clsid)
    : CBaseFilter(L"Sample Sink", nullptr, &m_lock, clsid),
      m_pin(std::make_unique<InputPinImpl>(this, &m_lock, std::move(callback))) {}

// Defined here because unique_ptr needs the complete InputPinImpl to delete it, and the header
// only declares that class.
CSampleSink::~CSampleSink() = default;

CBasePin* CSampleSink::GetPin(int n) { return n == 0 ? m_pin.get() : nullptr; }

IPin* CSampleSink::InputPin() { return m_pin.get(); }

void CSampleSink::SetAcceptedTypes(std::vector<std::pair<GUID, GUID>> types) { m_pin->SetAccepted(std::move(types)); }

void CSampleSink::SetAllocator(IMemAllocator* allocator) { m_pin->SetOffered(allocator); }

void CSampleSink::SetHoldSamples(bool hold) { m_pin->SetHold(hold); }

void CSampleSink::SetCopySamples(bool copy) { m_pin->SetCopy(copy); }

size_t CSampleSink::HeldSamples() { return m_pin->Held(); }

// Travels against the data flow: the connected pin is asked for IQualityControl, and a failed
// query is returned as it is. This filter is named as the sender.
HRESULT CSampleSink::NotifyQuality(const Quality& q) {
  IPin* upstream = m_pin->GetConnected();
  if (!upstream) return VFW_E_NOT_CONNECTED;
  ComPtr<IQualityControl> qc;
  const HRESULT hr = upstream->QueryInterface(IID_IQualityControl, qc.ReleaseAndGetVoidAddress());
  if (FAILED(hr)) return hr;
  return qc->Notify(static_cast<IBaseFilter*>(this), q);
}

// The type is returned by value, so the caller can use it after the lock is released and the pin
// disconnects.
CMediaType CSampleSink::ConnectionType() {
  CAutoLock lock(&m_lock);
  return m_pin->IsConnected() ? m_pin->CurrentMediaType() : CMediaType();
}
