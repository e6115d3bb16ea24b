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
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filter/FilterProperties.h"
#include "filter/FilterSettings.h"
#include "filter/TqPropertySet.h"
#include "filter/SourceEntry.h"
#include "platform/dshow/CritSec.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/Source.h"
#include "session/EventBroker.h"
#include "session/Rc.h"
#include "session/TqEvents.h"

class IMediaSrc;
class RTPSrcStream;
class RTSPSession;

// What the filter hands every session for its timing: the render delay and the
// synchronisation options.
struct SessionTiming {
  int64_t renderDelay = 0;  // 100 ns
  bool recordingSync = false;
  bool clockDrift = false;
  bool latency = false;
  bool operator==(const SessionTiming&) const = default;
};

class CTarqRtpInFilter : public CSource,
                         public IFileSourceFilter,
                         public IAMOpenProgress,
                         public ITqEventNotifier,
                         public ITqEventListener,
                         public IAMFilterMiscFlags,
                         public ITqPropertySet {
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

  // ITqPropertySet (FilterProperties). On the host's threads, without a lock: properties that
  // sessions are made with are set before Load.
  STDMETHOD(Get)(LPCOLESTR name, VARIANT* value) override;
  STDMETHOD(Set)(LPCOLESTR name, VARIANT value) override;

  // To the host's listener. ReportEvent: the text of messageId when it is above 0, else empty.
  void ReportEvent(HRESULT code, int32_t messageId, int32_t titleId);
  void ReportEventText(HRESULT code, const std::string& text, int32_t titleId);

  // The sources of the last Load (at most kMaxSources); read them while no Load runs.
  int32_t GetSourceCount() const { return sourceCount_; }
  // An empty entry for an index out of range.
  SourceEntry GetSource(int32_t index) const;

  // IMediaFilter. The clock goes to every session as well, counted.
  STDMETHOD(SetSyncSource)(IReferenceClock* clock) override;
  // VFW_S_CANT_CUE while paused when the graph holds a filter that cannot cue samples.
  STDMETHOD(GetState)(DWORD timeoutMs, FILTER_STATE* state) override;

  // ---- what the pins call ----
  int32_t GetLogContext() const { return logContext_; }
  int32_t GetStreamType() const { return settings_.streamType; }
  // Live or recording for the whole filter, unless the property forced it: the sessions'
  // synchronisation options follow, and every pin's seeking.
  HRESULT SetStreamType(bool recording);
  // A metadata stream exists: the synchronisation options and the render delay change.
  void NoteMetadataStream();
  // Plays every session from start to stop (100 ns; -1: where the stream is, no stop). Stops at
  // the first session that fails and returns its result.
  HRESULT SeekPosition(int64_t start, int64_t stop, bool flag);
  // The active pins, under the state lock. AddActivePin: true for the first.
  bool AddActivePin(RTPSrcStream* pin);
  void RemoveActivePin(RTPSrcStream* pin);
  // A pin that was seeked waits here, its loop stopped, until every active pin has come; the
  // last one seeks the sessions to its start and stop, and every waiting pin's loop restarts.
  // A pin counts once however often it seeks.
  void JoinSeekRound(RTPSrcStream* pin, int64_t start, int64_t stop);
  // Milliseconds added to the render delay while a metadata stream exists, within +-5000.
  int32_t GetDynamicDelay() const;
  void AdjustDynamicDelay(int32_t deltaMs);
  // Of the first video stream: low 16 bits x, high 16 bits y; 0 until known.
  uint32_t GetPixelAspectRatio() const { return aspectRatio_; }
  // Stores the ratio, tells the host's listener (0x80040600) and logs it.
  void SetPixelAspectRatio(uint16_t x, uint16_t y);

  // ---- settings ----
  // The property values; the property set writes them, before Load where they say so.
  FilterSettings& Settings() { return settings_; }
  // Every pin at once.
  void SetTimeFormatNtp(bool ntp);
  // Graph assembly met a filter that cannot cue samples while paused.
  void ClearCanCue() { canCue_ = false; }
  // What the sessions were last handed.
  SessionTiming GetSessionTiming() const;
  // The pin of the first stream of a media mode; null when there is none.
  RTPSrcStream* GetFirstPin(int32_t mediaMode);

 private:
  enum class LoadState { kEmpty, kLoading, kLoaded };

  // text: the load text, passwords and all; only the redacted address stays in the records.
  HRESULT LoadSources(std::string_view text);
  HRESULT CreatePins();
  void DestroyUnusedSessions();

  CCritSec stateLock_;  // handed to the base as its state lock
  const int32_t logContext_;
  Rc rc_;
  EventBroker broker_;  // uses rc_
  FilterSettings settings_;
  FilterProperties properties_{settings_, logContext_};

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

  // Pin creation (CreatePins) and what it hands on.
  HRESULT MakePin(RTSPSession& session, int32_t subsession, int32_t mode, const wchar_t* name);
  // Logs why a stream of a source is not played, and keeps its event for the host, which Load
  // reports once pin creation is over and the load lock is released.
  void ReportStreamNotPlayed(int32_t mode, const std::string& encoding, bool noSource, const char* why);
  void AddAudioRenderer();
  void ApplyCaptureFlags(IMediaSrc& source);
  void TakePixelAspectRatio(RTPSrcStream& video);
  RTPSrcStream* Pin(int n);
  // Recomputed from the settings and pushed to the sessions.
  void ApplySyncOptions();
  void ApplyRenderDelay();

  int32_t firstVideoPin_ = -1;
  int32_t firstAudioPin_ = -1;
  int32_t firstMetaPin_ = -1;
  // Streams pin creation left unplayed: (code, text) for the host, on the loading thread only.
  std::vector<std::pair<HRESULT, std::string>> notPlayed_;
  std::atomic<uint32_t> aspectRatio_{0};
  std::atomic<bool> canCue_{true};

  // Under the state lock.
  std::set<RTPSrcStream*> activePins_;
  std::set<RTPSrcStream*> seekWaiting_;

  // The timing pushed to the sessions; pins change it from their threads.
  mutable std::mutex timingLock_;
  bool metadataStream_ = false;
  int32_t dynamicDelayMs_ = 0;
  SessionTiming timing_;
};
