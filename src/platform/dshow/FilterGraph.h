#pragma once
// A small filter graph: filters by name, direct connections by media type, state changes in the
// order a graph makes them (downstream filters first), a reference clock, and seeking forwarded
// to the source filters' output pins.
#include <functional>
#include <string>
#include <vector>

#include "platform/com/CUnknown.h"
#include "platform/dshow/CritSec.h"
#include "platform/dshow/Interfaces.h"

class CFilterGraph final : public CUnknown, public IGraphBuilder, public IMediaControl, public IMediaSeeking {
 public:
  CFilterGraph();
  // Stops, disconnects and lets go of every filter.
  ~CFilterGraph() override;
  DECLARE_IUNKNOWN
  // IFilterGraph, IGraphBuilder, IMediaControl, IMediaSeeking.
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  // Joins the filter to the graph and hands it the graph's clock. A name in use gets " 0001",
  // " 0002", ... appended and VFW_S_DUPLICATE_NAME; no name becomes "Filter".
  STDMETHOD(AddFilter)(IBaseFilter* filter, LPCWSTR name) override;
  STDMETHOD(RemoveFilter)(IBaseFilter* filter) override;
  STDMETHOD(FindFilterByName)(LPCWSTR name, IBaseFilter** filter) override;
  // Output pin first; the graph must be stopped (VFW_E_NOT_STOPPED).
  STDMETHOD(ConnectDirect)(IPin* out, IPin* in, const AM_MEDIA_TYPE* mt) override;
  // Disconnects one side; the caller disconnects both.
  STDMETHOD(Disconnect)(IPin* pin) override;
  // A new system clock for every filter.
  STDMETHOD(SetDefaultSyncSource)() override;
  // The first media type of the output pin that the input pin accepts.
  STDMETHOD(Connect)(IPin* out, IPin* in) override;

  // Pause from Stopped picks the system clock unless one was set (or cleared) before. A failed
  // Pause or Run stops every filter again.
  STDMETHOD(Run)() override;
  STDMETHOD(Pause)() override;
  STDMETHOD(Stop)() override;
  // The graph's state; a filter's failure or its non-S_OK success (VFW_S_CANT_CUE,
  // VFW_S_STATE_INTERMEDIATE) is returned in place of S_OK.
  STDMETHOD(GetState)(LONG timeoutMs, OAFilterState* state) override;

  // Seeking goes to the connected output pins of the filters with no connected input pin. Set
  // calls return the first failure; E_NOTIMPL when no pin seeks.
  STDMETHOD(GetCapabilities)(DWORD* caps) override;
  STDMETHOD(CheckCapabilities)(DWORD* caps) override;
  STDMETHOD(IsFormatSupported)(const GUID* format) override;
  STDMETHOD(QueryPreferredFormat)(GUID* format) override;
  STDMETHOD(GetTimeFormat)(GUID* format) override;
  STDMETHOD(IsUsingTimeFormat)(const GUID* format) override;
  STDMETHOD(SetTimeFormat)(const GUID* format) override;
  // The longest of the pins' durations.
  STDMETHOD(GetDuration)(LONGLONG* duration) override;
  STDMETHOD(GetStopPosition)(LONGLONG* stop) override;
  STDMETHOD(GetCurrentPosition)(LONGLONG* current) override;
  STDMETHOD(ConvertTimeFormat)(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                               const GUID* sourceFormat) override;
  STDMETHOD(SetPositions)(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  STDMETHOD(GetPositions)(LONGLONG* current, LONGLONG* stop) override;
  STDMETHOD(GetAvailable)(LONGLONG* earliest, LONGLONG* latest) override;
  STDMETHOD(SetRate)(double rate) override;
  STDMETHOD(GetRate)(double* rate) override;
  STDMETHOD(GetPreroll)(LONGLONG* preroll) override;

  // The clock for every filter, now and for those added later; null runs without a clock.
  HRESULT SetSyncSource(IReferenceClock* clock);
  ComPtr<IReferenceClock> GetSyncSource();
  // The start time of the last Run.
  REFERENCE_TIME StartTime();
  FILTER_STATE State();

  struct Entry {
    std::wstring name;
    ComPtr<IBaseFilter> filter;
  };
  std::vector<Entry> Filters();

  // Test hook: consulted before a filter is added; a failure refuses it.
  using AddFilterHook = std::function<HRESULT(IBaseFilter* filter, const std::wstring& name)>;
  void SetAddFilterHook(AddFilterHook hook);

  // Time between Run and the start time handed to the filters (100-ns units).
  static constexpr REFERENCE_TIME kRunLatency = 100000;

 private:
  std::vector<ComPtr<IBaseFilter>> DownstreamFirst();
  std::vector<ComPtr<IMediaSeeking>> SeekingPins();
  HRESULT StopLocked();
  HRESULT PauseLocked();
  REFERENCE_TIME Now();

  CCritSec m_lock;
  std::vector<Entry> m_filters;
  FILTER_STATE m_state = State_Stopped;
  ComPtr<IReferenceClock> m_clock;
  bool m_clockChosen = false;
  REFERENCE_TIME m_tStart = 0;
  REFERENCE_TIME m_pausedStreamTime = 0;
  AddFilterHook m_addHook;
};
