#pragma once
// A filter with one input pin that hands everything it receives to a callback: each sample's
// bytes, flags and times, end of stream, flushes and new segments. Tests and the command-line
// host put it at the end of a graph.
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/dshow/BaseFilter.h"
#include "platform/dshow/BasePin.h"

struct SinkEvent {
  enum Kind { Sample, EndOfStream, BeginFlush, EndFlush, NewSegment };
  Kind kind = Sample;
  // Sample: its bytes are in `data`, a copy, unless the sink was told not to copy them; then
  // `view` shows them in the sample's own buffer, for the length of the callback only.
  std::vector<BYTE> data;
  std::span<const BYTE> view;
  bool syncPoint = false, discontinuity = false, preroll = false;
  bool hasTime = false, hasStop = false;  // hasStop: GetTime gave S_OK, not VFW_S_NO_STOP_TIME
  REFERENCE_TIME start = 0, stop = 0;
  bool hasMediaTime = false;
  LONGLONG mediaStart = 0, mediaStop = 0;
  // NewSegment: start, stop and rate.
  double rate = 1.0;

  // The sample's bytes, wherever they are.
  std::span<const BYTE> Bytes() const { return data.empty() ? view : std::span<const BYTE>(data); }
};

class CSampleSink : public CBaseFilter {
 public:
  // Called on the delivering thread, one event at a time; it must not call back into the sink.
  using Callback = std::function<void(const SinkEvent&)>;
  explicit CSampleSink(Callback callback, REFCLSID clsid = GUID_NULL);
  ~CSampleSink() override;

  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  IPin* InputPin();

  // Types accepted (major type and subtype; GUID_NULL matches any). Empty, the default: any.
  void SetAcceptedTypes(std::vector<std::pair<GUID, GUID>> types);
  // The allocator the pin offers upstream (null: the upstream pin brings its own).
  void SetAllocator(IMemAllocator* allocator);
  // While on, received samples are kept (a paused renderer): the upstream allocator runs dry.
  // Stop, a flush or turning it off releases them.
  void SetHoldSamples(bool hold);
  size_t HeldSamples();
  // On (the default), each sample event carries a copy of the bytes in `data`; off, only a view
  // of the sample's buffer in `view`, which saves an allocation and a copy a sample for a
  // callback that is done with the bytes when it returns.
  void SetCopySamples(bool copy);
  // Sends a quality message to the connected output pin.
  HRESULT NotifyQuality(const Quality& q);
  // The connection's media type (empty when not connected).
  CMediaType ConnectionType();

 private:
  class InputPinImpl;
  CCritSec m_lock;
  std::unique_ptr<InputPinImpl> m_pin;
};
