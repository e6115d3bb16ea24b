#pragma once
// Pin bases: connection by media type, the output pin's allocator and delivery, the input pin's
// flushing and end-of-stream state.
#include <string>

#include "platform/com/CUnknown.h"
#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/CritSec.h"
#include "platform/dshow/Interfaces.h"

// A pin lives as long as its filter: its references are the filter's.
class CBasePin : public CUnknown, public IPin, public IQualityControl {
 public:
  CBasePin(CBaseFilter* filter, CCritSec* lock, HRESULT* hr, LPCWSTR name, PIN_DIRECTION dir);
  ~CBasePin() override;
  DECLARE_IUNKNOWN
  // IPin, IQualityControl.
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;
  ULONG NonDelegatingAddRef() override;
  ULONG NonDelegatingRelease() override;

  // The output side: offers its own types in order (GetMediaType 0, 1, ...), those matching a
  // partial `mt`, and keeps the first the receiving pin accepts (VFW_E_NO_ACCEPTABLE_TYPES).
  // A fully specified `mt` is the only type tried. A failure other than a refused type (a failed
  // buffer negotiation) is returned in place of VFW_E_NO_ACCEPTABLE_TYPES.
  STDMETHOD(Connect)(IPin* receivePin, const AM_MEDIA_TYPE* mt) override;
  STDMETHOD(ReceiveConnection)(IPin* connector, const AM_MEDIA_TYPE* mt) override;
  STDMETHOD(Disconnect)() override;
  STDMETHOD(ConnectedTo)(IPin** pin) override;
  STDMETHOD(ConnectionMediaType)(AM_MEDIA_TYPE* mt) override;
  STDMETHOD(QueryPinInfo)(PIN_INFO* info) override;
  STDMETHOD(QueryDirection)(PIN_DIRECTION* dir) override;
  STDMETHOD(QueryId)(LPWSTR* id) override;
  STDMETHOD(QueryAccept)(const AM_MEDIA_TYPE* mt) override;
  STDMETHOD(EnumMediaTypes)(IEnumMediaTypes** types) override;
  // E_NOTIMPL: every input pin connects to every output pin.
  STDMETHOD(QueryInternalConnections)(IPin** pins, ULONG* count) override;
  // Stream control arrives at input pins; an output pin answers E_UNEXPECTED.
  STDMETHOD(EndOfStream)() override;
  STDMETHOD(BeginFlush)() override;
  STDMETHOD(EndFlush)() override;
  // Stores the segment.
  STDMETHOD(NewSegment)(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

  // E_NOTIMPL unless a pin handles quality messages.
  STDMETHOD(Notify)(IBaseFilter* sender, Quality q) override;
  // Keeps the sink, not counted, as the platform's pins do.
  STDMETHOD(SetSink)(IQualityControl* sink) override;

  // The pin's types: S_OK, or VFW_S_NO_MORE_ITEMS past the last one.
  virtual HRESULT GetMediaType(int position, CMediaType* mt);
  // S_OK accepts; anything else refuses.
  virtual HRESULT CheckMediaType(const CMediaType* mt) = 0;
  virtual HRESULT SetMediaType(const CMediaType* mt);
  virtual HRESULT CheckConnect(IPin* pin);
  virtual HRESULT BreakConnect();
  virtual HRESULT CompleteConnect(IPin* receivePin);

  // State changes of the filter, for connected pins.
  virtual HRESULT Active();
  virtual HRESULT Inactive();
  virtual HRESULT Run(REFERENCE_TIME start);

  bool IsConnected() const { return m_Connected != nullptr; }
  IPin* GetConnected() const { return m_Connected.Get(); }
  const CMediaType& CurrentMediaType() const { return m_mt; }
  const std::wstring& Name() const { return m_pName; }
  bool IsStopped() const { return m_pFilter->IsStopped(); }

 protected:
  CBaseFilter* const m_pFilter;
  CCritSec* const m_pLock;
  const std::wstring m_pName;
  const PIN_DIRECTION m_dir;
  ComPtr<IPin> m_Connected;
  CMediaType m_mt;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_tStop = 0;
  double m_dRate = 1.0;
  IQualityControl* m_pQSink = nullptr;

 private:
  HRESULT AttemptConnection(IPin* receivePin, const CMediaType* mt);
};

class CBaseOutputPin : public CBasePin {
 public:
  CBaseOutputPin(CBaseFilter* filter, CCritSec* lock, HRESULT* hr, LPCWSTR name);

  // The receiving pin must offer IMemInputPin.
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT BreakConnect() override;
  // Commit and decommit the allocator (decommitting wakes a thread waiting for a buffer).
  HRESULT Active() override;
  HRESULT Inactive() override;

  // Sizes the buffers: request what the stream needs through allocator->SetProperties and check
  // what was granted.
  virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;
  // Uses the receiving pin's allocator when it offers one, else a new CMemAllocator; either way
  // DecideBufferSize decides, and its failure fails the connection.
  virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);

  // Downstream, on the streaming thread or the seeking caller's; VFW_E_NOT_CONNECTED when alone.
  virtual HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* stop, DWORD flags);
  virtual HRESULT Deliver(IMediaSample* sample);
  virtual HRESULT DeliverEndOfStream();
  virtual HRESULT DeliverBeginFlush();
  virtual HRESULT DeliverEndFlush();
  virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

 protected:
  ComPtr<IMemAllocator> m_pAllocator;
  ComPtr<IMemInputPin> m_pInputPin;
};

class CBaseInputPin : public CBasePin, public IMemInputPin {
 public:
  CBaseInputPin(CBaseFilter* filter, CCritSec* lock, HRESULT* hr, LPCWSTR name);
  DECLARE_IUNKNOWN
  // Adds IMemInputPin.
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  // VFW_E_NO_ALLOCATOR: the upstream pin brings its own.
  STDMETHOD(GetAllocator)(IMemAllocator** allocator) override;
  STDMETHOD(NotifyAllocator)(IMemAllocator* allocator, BOOL readOnly) override;
  STDMETHOD(GetAllocatorRequirements)(ALLOCATOR_PROPERTIES* props) override;
  // The checks of CheckStreaming; a derived pin takes the sample when they pass with S_OK.
  STDMETHOD(Receive)(IMediaSample* sample) override;
  // Receive for each sample in turn, up to the first that is not taken with S_OK.
  STDMETHOD(ReceiveMultiple)(IMediaSample** samples, LONG count, LONG* processed) override;
  // S_OK: Receive may block.
  STDMETHOD(ReceiveCanBlock)() override;

  // VFW_E_WRONG_STATE when stopped, S_FALSE (ignored) while flushing, else marks the stream ended.
  STDMETHOD(EndOfStream)() override;
  STDMETHOD(BeginFlush)() override;
  // Also clears the end of stream.
  STDMETHOD(EndFlush)() override;
  HRESULT Inactive() override;

  // VFW_E_NOT_CONNECTED, VFW_E_WRONG_STATE when stopped, S_FALSE while flushing,
  // VFW_E_SAMPLE_REJECTED_EOS after end of stream, else S_OK.
  HRESULT CheckStreaming();
  bool IsFlushing();

 protected:
  std::mutex m_streaming;  // guards the flags below; they change on several threads
  bool m_bFlushing = false;
  bool m_bAtEndOfStream = false;
  ComPtr<IMemAllocator> m_pAllocator;
};
