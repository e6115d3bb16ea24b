#pragma once
// The source filter a host puts into its graph and loads with one or more stream addresses:
// one RTSPSession per address, connected on the host's thread during Load.
//
// Threads: the host's threads call Load, AbortOperation and the rest; session threads call
// OnEvent. The load lock serialises Load's changes of the session list with AbortOperation and
// destruction; Load only ever tries it, so it never waits for an abort, and takes a lock it
// cannot get as an abort.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filter/FilterSettings.h"
#include "filter/SourceEntry.h"
#include "platform/dshow/CritSec.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/Source.h"
#include "session/EventBroker.h"
#include "session/Rc.h"
#include "session/TqEvents.h"

class RTSPSession;

class CTarqRtpInFilter : public CSource,
                         public IFileSourceFilter,
                         public IAMOpenProgress,
                         public ITqEventNotifier,
                         public ITqEventListener,
                         public IAMFilterMiscFlags {
 public:
  static constexpr const char* kLogIdentity = "TarqRTPSrcFilterEmb";

  // hr is left alone: construction does not fail.
  CTarqRtpInFilter(IUnknown* outer, HRESULT* hr);
  ~CTarqRtpInFilter() override;

  // For the class factory.
  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* hr);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  // IFileSourceFilter. Load: S_OK when the connected sources were set up (others may have
  // failed); E_FAIL when the text holds no address, no source connected, or a Setup failed;
  // S_FALSE when aborted; E_UNEXPECTED on a filter already loaded (nothing changes). A Load that
  // failed and left no session behind may be tried again. The media type is ignored.
  STDMETHOD(Load)(LPCOLESTR fileName, const AM_MEDIA_TYPE* mt) override;
  // Writes a null name; the media type is not touched.
  STDMETHOD(GetCurFile)(LPOLESTR* fileName, AM_MEDIA_TYPE* mt) override;

  // IAMOpenProgress. The open always reports itself complete.
  STDMETHOD(QueryProgress)(LONGLONG* total, LONGLONG* available) override;
  // Makes a Load on another thread stop at its next step, and a connection attempt blocked on
  // the network return.
  STDMETHOD(AbortOperation)() override;

  // IAMFilterMiscFlags: a source.
  STDMETHOD_(ULONG, GetMiscFlags)() override;

  // ITqEventNotifier: the host's listener; null unregisters.
  STDMETHOD(SetEventListener)(ITqEventListener* listener) override;
  // ITqEventListener: the sessions' events, passed on to the host's listener.
  STDMETHOD(OnEvent)(LONG code, BSTR message) override;

  // To the host's listener. ReportEvent: the text of messageId when it is above 0, else empty.
  void ReportEvent(HRESULT code, int32_t messageId, int32_t titleId);
  void ReportEventText(HRESULT code, const std::string& text, int32_t titleId);

  // The sources of the last Load (at most kMaxSources); read them while no Load runs.
  int32_t GetSourceCount() const { return sourceCount_; }
  // An empty entry for an index out of range.
  SourceEntry GetSource(int32_t index) const;

 private:
  enum class LoadState { kEmpty, kLoading, kLoaded };

  HRESULT LoadSources(const std::string& text);
  HRESULT CreatePins();
  void DestroyUnusedSessions();

  CCritSec stateLock_;  // handed to the base as its state lock
  const int32_t logContext_;
  Rc rc_;
  EventBroker broker_;  // uses rc_
  FilterSettings settings_;

  std::string addressText_;
  SourceEntry sources_[kMaxSources];
  int32_t sourceCount_ = 0;

  CCritSec loadLock_;
  std::atomic<bool> aborted_{false};
  std::atomic<LoadState> loadState_{LoadState::kEmpty};
  // In source order. Changed by Load only, under the load lock.
  std::vector<std::unique_ptr<RTSPSession>> sessions_;

  // Set by graph assembly when an audio renderer could be added; only then are audio streams
  // given pins and set up.
  bool audioRendererAdded_ = false;
};
