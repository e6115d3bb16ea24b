#include "filter/CTarqRtpInFilter.h"

#include <algorithm>
#include <optional>

#include "filter/Guids.h"
#include "filter/PixelRatio.h"
#include "filter/RTPSrcStream.h"
#include "log/Log.h"
#include "net/SubSessionDesc.h"
#include "platform/com/WideString.h"
#include "resources/StringIds.h"
#include "rtp/IMediaSrc.h"
#include "session/RTSPSession.h"
#include "session/Redact.h"

namespace {

constexpr const char* kConstructorLabel = "CTarqRtpInFilter Constructor";
constexpr const char* kDestructorLabel = "CTarqRtpInFilter Destructor";
constexpr const char* kLoadLabel = "IFileSourceFilter::Load";

// Enough for a whole load text of sixteen addresses in one line.
constexpr size_t kLoggedTextChars = 3000;

// What a log line shows of an address or a load text: no password, no control characters.
class LoggedText {
 public:
  explicit LoggedText(std::string_view text, bool isAddress) {
    const std::string shown = isAddress ? RedactAddress(text) : std::string(text);
    LogSafe(shown.c_str(), buffer_, sizeof buffer_, kLoggedTextChars);
  }
  const char* c_str() const { return buffer_; }

 private:
  char buffer_[kLoggedTextChars + 1];
};

// Credentials that a connection attempt changed (typed at a prompt), with the server they
// were accepted by.
struct ChangedCredentials {
  ServerKey server;
  std::string userName;
  credui::Secret password;
};

}  // namespace

CTarqRtpInFilter::CTarqRtpInFilter(IUnknown* outer, HRESULT* /*hr*/)
    : CSource(L"TarqRTPSrcFilterEmb", outer, CLSID_TarqRtpInFilter, &stateLock_),
      logContext_(Log::Get().Register(kLogIdentity, kLogIdentity)),
      broker_(&rc_, logContext_) {
  CAutoLock lock(&stateLock_);
  TQLOG_INFO(logContext_, kConstructorLabel, "BEGIN");
  // Process-wide HTTP connection limits and the socket library start have no counterpart
  // here: libcurl and POSIX sockets need neither.
  ReadClassKeySettings(settings_, logContext_);
}

CTarqRtpInFilter::~CTarqRtpInFilter() {
  // The pins first: their threads read the sessions' sources.
  RemoveAllPins();
  {
    // Fences out an abort still under way; released again before the lock goes.
    CAutoLock load(&loadLock_);
    // Front to back: each terminates (TEARDOWN while connected) and stops its threads.
    for (auto& session : sessions_) session.reset();
    sessions_.clear();
  }
  TQLOG_INFO(logContext_, kDestructorLabel, "Done");
}

CUnknown* CTarqRtpInFilter::CreateInstance(IUnknown* outer, HRESULT* hr) { return new CTarqRtpInFilter(outer, hr); }

HRESULT CTarqRtpInFilter::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), out);
  if (iid == IID_IAMOpenProgress) return GetInterface(static_cast<IAMOpenProgress*>(this), out);
  if (iid == IID_IAMFilterMiscFlags) return GetInterface(static_cast<IAMFilterMiscFlags*>(this), out);
  if (iid == IID_ITqEventNotifier) return GetInterface(static_cast<ITqEventNotifier*>(this), out);
  if (iid == IID_ITqEventListener) return GetInterface(static_cast<ITqEventListener*>(this), out);
  if (iid == IID_ITqPropertySet) return GetInterface(static_cast<ITqPropertySet*>(this), out);
  return CSource::NonDelegatingQueryInterface(iid, out);
}

HRESULT CTarqRtpInFilter::Get(LPCOLESTR name, VARIANT* value) {
  if (!name) return E_POINTER;
  return properties_.Get(WideToUtf8(name), value);
}

HRESULT CTarqRtpInFilter::Set(LPCOLESTR name, VARIANT value) {
  if (!name) return E_POINTER;
  return properties_.Set(WideToUtf8(name), value);
}

HRESULT CTarqRtpInFilter::Load(LPCOLESTR fileName, const AM_MEDIA_TYPE* /*mt*/) {
  if (!fileName) return E_POINTER;
  // There is no unload: a second Load would replace sessions and pins that are in use.
  LoadState expected = LoadState::kEmpty;
  if (!loadState_.compare_exchange_strong(expected, LoadState::kLoading)) {
    TQLOG_ERROR(logContext_, kLoadLabel, "Refused: the filter is loaded already");
    return E_UNEXPECTED;
  }
  // The text may carry passwords: held once, as a Secret, until the sessions took theirs.
  const HRESULT hr = LoadSources(credui::SecretFromWide(fileName).View());
  const bool loaded = hr == S_OK || !sessions_.empty() || GetPinCount() > 0;
  loadState_ = loaded ? LoadState::kLoaded : LoadState::kEmpty;
  return hr;
}

HRESULT CTarqRtpInFilter::LoadSources(std::string_view text) {
  addressText_ = RedactAddress(text);
  TQLOG_INFO(logContext_, kLoadLabel, "%s", LoggedText(text, true).c_str());
  // The persistent state becomes dirty here once the filter persists itself.
  if (!settings_.streamTypeForced) settings_.streamType = kStreamTypeUnknown;

  const std::vector<std::string_view> addresses = SplitLoadText(text);
  if (addresses.empty()) {
    TQLOG_ERROR(logContext_, kLoadLabel, "No address beginning with \"tq\"");
    return E_FAIL;
  }
  sourceCount_ = static_cast<int32_t>(std::min<size_t>(addresses.size(), kMaxSources));
  if (addresses.size() > kMaxSources) {
    TQLOG_INFO(logContext_, kLoadLabel, "%zu addresses given: the first %d are loaded", addresses.size(),
               static_cast<int>(kMaxSources));
  }
  for (int32_t i = 0; i < sourceCount_; ++i) {
    sources_[i].address = RedactAddress(addresses[static_cast<size_t>(i)]);
    sources_[i].lastResult = 0;
    sources_[i].errorText.clear();
  }

  bool credentialsChanged = false;
  std::vector<ChangedCredentials> changedCredentials;
  for (int32_t i = 0; i < sourceCount_; ++i) {
    SourceEntry& entry = sources_[i];
    RTSPSession* session = nullptr;
    {
      std::unique_lock load(loadLock_, std::try_to_lock);
      if (aborted_ || !load.owns_lock()) return S_FALSE;
      auto created = std::make_unique<RTSPSession>(
          &rc_, static_cast<ITqEventListener*>(this), logContext_, settings_.multicastInterface,
          settings_.networkTimeoutMs, settings_.popups, settings_.enforceDigestAuth, settings_.internalAuth);
      session = created.get();
      session->SetMediaSettings(settings_.media);
      // Under the state lock, as SetSyncSource walks the list; the clock of the graph so far.
      CAutoLock state(m_pLock);
      session->SetReferenceClock(m_pClock.Get());
      sessions_.push_back(std::move(created));
    }

    // Credentials typed for one server go to that server only, never to another host.
    const std::optional<ServerKey> server = ServerOf(entry.address);
    if (entry.userName.empty() && server) {
      for (auto it = changedCredentials.rbegin(); it != changedCredentials.rend(); ++it) {
        if (it->server == *server) {
          entry.userName = it->userName;
          entry.password = it->password;
          break;
        }
      }
    }

    bool changed = false;
    std::string errorText;
    const HRESULT hr =
        session->Connect(addresses[static_cast<size_t>(i)], entry.userName, entry.password, changed, errorText,
                         settings_.proxyName, settings_.proxyUser, settings_.proxyPassword, settings_.useSystemProxy);
    if (changed) {
      credentialsChanged = true;
      if (server) changedCredentials.push_back({*server, entry.userName, entry.password});
    }
    if (FAILED(hr)) {
      std::unique_lock load(loadLock_, std::try_to_lock);
      // Otherwise an abort is under way: the session stays for the abort to reach.
      if (!aborted_ && load.owns_lock()) {
        std::unique_ptr<RTSPSession> failed;
        {
          CAutoLock state(m_pLock);
          failed = std::move(sessions_.back());
          sessions_.pop_back();
        }
        failed.reset();
        entry.lastResult = hr;
        entry.errorText = errorText;
        TQLOG_ERROR(logContext_, kLoadLabel, "Failed to connect to source #%i: %s", static_cast<int>(i),
                    LoggedText(entry.address, true).c_str());
        TQLOG_ERROR(logContext_, kLoadLabel, "Error 0x%X: %s", static_cast<unsigned>(hr),
                    LoggedText(errorText, false).c_str());
      }
    }
  }

  if (aborted_) return S_FALSE;
  // Reported without the load lock: a host's listener may wait for a thread that is aborting.
  // Only this thread changes the list and the entries.
  // The host reads the new credentials back through the properties and may store them.
  if (credentialsChanged) ReportEvent(kEventCredentialsChanged, 0, 0);
  if (sessions_.size() < static_cast<size_t>(sourceCount_)) {
    if (sourceCount_ == 1) {
      ReportEventText(sources_[0].lastResult, sources_[0].errorText, IDS_CONNECTION_ERROR_TITLE);
    } else if (sessions_.empty()) {
      ReportEvent(kEventNoSourceConnected, IDS_NO_SOURCE_CONNECTED, IDS_CONNECTION_ERROR_TITLE);
    } else {
      ReportEvent(kEventSomeSourcesFailed, IDS_SOME_SOURCES_FAILED, IDS_CONNECTION_ERROR_TITLE);
    }
  }

  std::unique_lock load(loadLock_, std::try_to_lock);
  if (aborted_ || !load.owns_lock()) return S_FALSE;
  if (sessions_.empty()) {
    TQLOG_ERROR(logContext_, kLoadLabel, "Failed to connect to any RTSP sources");
    return E_FAIL;
  }

  const HRESULT pins = CreatePins();
  // The synchronisation options and the render delay depend on the number of sessions: they
  // are handed to the sessions once the unused ones are gone.
  DestroyUnusedSessions();
  ApplySyncOptions();
  ApplyRenderDelay();

  // Setup talks to every server in turn: an abort must not wait for it behind the lock, and
  // stops the load before the next session. The list no longer changes, so an abort may walk it.
  load.unlock();
  // Without the load lock, as the connect failures above.
  for (const auto& [code, text] : notPlayed_) ReportEventText(code, text, IDS_SESSION_EVENT_TITLE);
  notPlayed_.clear();
  if (FAILED(pins)) return pins;
  const int32_t mediaMask =
      audioRendererAdded_ ? (kMediaModeVideo | kMediaModeAudio | kMediaModeMeta) : (kMediaModeVideo | kMediaModeMeta);
  for (auto& session : sessions_) {
    std::string errorText;
    const HRESULT hr = session->Setup(errorText, mediaMask);
    if (FAILED(hr)) {
      ReportEventText(hr, errorText, IDS_CONNECTION_ERROR_TITLE);
      return E_FAIL;
    }
    if (aborted_) {
      // Pins of streams that were never set up would never deliver.
      RemoveAllPins();
      firstVideoPin_ = firstAudioPin_ = firstMetaPin_ = -1;
      return S_FALSE;
    }
  }
  TQLOG_INFO(logContext_, kLoadLabel, "%i pin(s) successfully initiated.", GetPinCount());
  return S_OK;
}

HRESULT CTarqRtpInFilter::CreatePins() {
  static constexpr const char* kLabel = "CreatePins";
  int32_t total = 0;
  for (const auto& session : sessions_) total += session->GetSubsessionCount();
  if (total == 0) {
    TQLOG_INFO(logContext_, kLabel, "No streams available");
    return S_OK;
  }
  HRESULT hr = ReservePins(total);
  if (FAILED(hr)) return hr;

  uint32_t video = 0;
  uint32_t audio = 0;
  uint32_t meta = 0;
  // Limits of -1 mean none: compared unsigned.
  const auto below = [](uint32_t count, int32_t limit) { return count < static_cast<uint32_t>(limit); };
  for (auto& session : sessions_) {
    int32_t mode = 0;
    for (int32_t j = 0; session->GetSubsessionMediaMode(j, mode) == S_OK; ++j) {
      hr = S_FALSE;
      const char* why = nullptr;  // why a stream with a source gets no pin
      if (mode == kMediaModeAudio) AddAudioRenderer();
      if (!session->CanReadSubsession(j)) {
        ReportStreamNotPlayed(mode, session->GetSubsessionEncoding(j), true, nullptr);
        continue;
      }
      if (mode == kMediaModeVideo && below(video, settings_.maxVideoPins)) {
        hr = MakePin(*session, j, mode, L"video");
        video += hr == S_OK;
      } else if (mode == kMediaModeAudio) {
        if (below(audio, settings_.maxAudioPins) && audioRendererAdded_) {
          hr = MakePin(*session, j, mode, L"audio");
          audio += hr == S_OK;
        } else {
          why = audioRendererAdded_ ? "the audio pins are at their limit" : "no audio renderer could be added";
        }
      } else if (mode == kMediaModeMeta && below(meta, kMaxMetadataPins)) {
        hr = MakePin(*session, j, mode, L"meta");
        meta += hr == S_OK;
      } else {
        why = mode == kMediaModeVideo ? "the video pins are at their limit" : "the metadata pin is taken";
      }
      if (FAILED(hr)) return hr;
      if (hr != S_OK) {
        ReportStreamNotPlayed(mode, session->GetSubsessionEncoding(j), false, why ? why : "no source made");
      }
    }
    for (const DroppedStream& dropped : session->GetDroppedStreams()) {
      ReportStreamNotPlayed(dropped.mediaMode, dropped.encoding, dropped.noSource,
                            "one stream of each kind is played per source");
    }
  }

  if (RTPSrcStream* first = GetFirstPin(kMediaModeVideo)) TakePixelAspectRatio(*first);
  ApplyRenderDelay();
  SetTimeFormatNtp(settings_.timeFormatNtp);
  // Decoders for the pins come with graph assembly.
  return S_OK;
}

HRESULT CTarqRtpInFilter::MakePin(RTSPSession& session, int32_t subsession, int32_t mode, const wchar_t* name) {
  // Every media source the session makes is an IMediaSrc; anything else has no pin to feed.
  auto* source = dynamic_cast<IMediaSrc*>(session.GetMediaSource(subsession));
  if (!source) return S_FALSE;
  HRESULT hr = S_OK;
  auto pin = std::make_unique<RTPSrcStream>(&hr, this, name, source, settings_.streamType == kStreamTypeRecording);
  if (FAILED(hr)) return hr;
  const int32_t index = GetPinCount();
  hr = AddPin(std::move(pin));
  if (FAILED(hr)) return hr;
  if (mode == kMediaModeVideo && firstVideoPin_ < 0) firstVideoPin_ = index;
  if (mode == kMediaModeAudio && firstAudioPin_ < 0) firstAudioPin_ = index;
  if (mode == kMediaModeMeta) {
    if (firstMetaPin_ < 0) firstMetaPin_ = index;
    ApplyCaptureFlags(*source);
  }
  return S_OK;
}

void CTarqRtpInFilter::ReportStreamNotPlayed(int32_t mode, const std::string& encoding, bool noSource,
                                             const char* why) {
  static constexpr const char* kLabel = "CreatePins";
  const int32_t id = noSource ? (mode == kMediaModeVideo   ? IDS_NO_VIDEO_SOURCE
                                 : mode == kMediaModeAudio ? IDS_NO_AUDIO_SOURCE
                                                           : IDS_NO_METADATA_SOURCE)
                              : (mode == kMediaModeVideo   ? IDS_VIDEO_NOT_PLAYED
                                 : mode == kMediaModeAudio ? IDS_AUDIO_NOT_PLAYED
                                                           : IDS_METADATA_NOT_PLAYED);
  const std::string shown = LoggedText(encoding, false).c_str();
  if (noSource) {
    TQLOG_INFO(logContext_, kLabel, "No source for the %s stream (%s): not played", MediaModeName(mode), shown.c_str());
  } else {
    TQLOG_INFO(logContext_, kLabel, "The %s stream (%s) gets no pin: %s", MediaModeName(mode), shown.c_str(), why);
  }
  notPlayed_.emplace_back(kEventStreamNotPlayed, rc_.Format(id, {encoding}));
}

void CTarqRtpInFilter::AddAudioRenderer() {
  if (!settings_.addDecoders) {
    audioRendererAdded_ = true;
    return;
  }
  // Adding the platform's audio renderer comes with graph assembly; until then it cannot be
  // added, and audio streams get no pin and no setup.
  TQLOG_INFO(logContext_, "AddAudioRenderer", "Could not add the AudioRenderer filter to the graph");
  audioRendererAdded_ = false;
}

void CTarqRtpInFilter::ApplyCaptureFlags(IMediaSrc& source) { source.SetCaptureFlags(settings_.metadataCaptureFlags); }

void CTarqRtpInFilter::TakePixelAspectRatio(RTPSrcStream& video) {
  CMediaType mt;
  if (video.GetMediaType(0, &mt) != S_OK) return;
  if (const std::optional<PixelRatio> ratio = PixelAspectRatioOf(mt)) SetPixelAspectRatio(ratio->x, ratio->y);
}

void CTarqRtpInFilter::SetPixelAspectRatio(uint16_t x, uint16_t y) {
  aspectRatio_ = static_cast<uint32_t>(x) | static_cast<uint32_t>(y) << 16;
  ReportEvent(kEventPixelAspectRatio, 0, 0);
  TQLOG_INFO(logContext_, "CreatePins", "Pixel aspect ratio = %i:%i", static_cast<int>(x), static_cast<int>(y));
}

RTPSrcStream* CTarqRtpInFilter::Pin(int n) { return static_cast<RTPSrcStream*>(GetStream(n)); }

RTPSrcStream* CTarqRtpInFilter::GetFirstPin(int32_t mediaMode) {
  const int32_t index = mediaMode == kMediaModeVideo   ? firstVideoPin_
                        : mediaMode == kMediaModeAudio ? firstAudioPin_
                        : mediaMode == kMediaModeMeta  ? firstMetaPin_
                                                       : -1;
  return index < 0 ? nullptr : Pin(index);
}

void CTarqRtpInFilter::SetTimeFormatNtp(bool ntp) {
  settings_.timeFormatNtp = ntp;
  CAutoLock lock(m_pLock);
  for (int i = 0; i < GetPinCount(); ++i) {
    if (RTPSrcStream* pin = Pin(i)) pin->SetTimeFormatNtp(ntp);
  }
}

HRESULT CTarqRtpInFilter::SetStreamType(bool recording) {
  if (settings_.streamTypeForced) return S_OK;
  TQLOG_INFO(logContext_, "SetStreamType", "Stream type setting: %s", recording ? "Recording" : "Live");
  settings_.streamType = recording ? kStreamTypeRecording : kStreamTypeLive;
  ApplySyncOptions();
  CAutoLock lock(m_pLock);
  for (int i = 0; i < GetPinCount(); ++i) {
    if (RTPSrcStream* pin = Pin(i)) pin->SetRecording(recording);
  }
  return S_OK;
}

void CTarqRtpInFilter::NoteMetadataStream() {
  {
    std::lock_guard lock(timingLock_);
    metadataStream_ = true;
  }
  ApplySyncOptions();
}

void CTarqRtpInFilter::ApplySyncOptions() {
  std::lock_guard lock(timingLock_);
  const size_t sessions = sessions_.size();
  const int32_t type = settings_.streamType;
  const bool rtcp = settings_.synchronizeUsingRtcp;
  timing_.recordingSync = type == kStreamTypeLive && sessions > 1;
  timing_.clockDrift = rtcp && type != kStreamTypeRecording;
  timing_.latency = rtcp && !metadataStream_ && type != kStreamTypeRecording && sessions == 1;
  // The sessions take these through their timing setters once those exist.
}

void CTarqRtpInFilter::ApplyRenderDelay() {
  std::lock_guard lock(timingLock_);
  int64_t delayMs = firstAudioPin_ >= 0 ? settings_.rtpDelayAudioMs : settings_.rtpDelayMs;
  if (metadataStream_) delayMs += dynamicDelayMs_;
  timing_.renderDelay = delayMs * 10000;
  // The sessions take it (and their buffer thresholds from it) once their timing setters exist.
}

SessionTiming CTarqRtpInFilter::GetSessionTiming() const {
  std::lock_guard lock(timingLock_);
  return timing_;
}

int32_t CTarqRtpInFilter::GetDynamicDelay() const {
  std::lock_guard lock(timingLock_);
  return dynamicDelayMs_;
}

void CTarqRtpInFilter::AdjustDynamicDelay(int32_t deltaMs) {
  static constexpr const char* kLabel = "Dynamic Graph Delay";
  static constexpr int64_t kLimitMs = 5000;
  NoteMetadataStream();
  int64_t delay = 0;
  bool clamped = false;
  {
    std::lock_guard lock(timingLock_);
    delay = static_cast<int64_t>(dynamicDelayMs_) + deltaMs;
    if (delay > kLimitMs || delay < -kLimitMs) {
      delay = delay < 1 ? -kLimitMs : kLimitMs;
      clamped = true;
    }
    dynamicDelayMs_ = static_cast<int32_t>(delay);
  }
  if (clamped) TQLOG_ERROR(logContext_, kLabel, "reached limit: %i ms", static_cast<int>(delay));
  TQLOG_INFO(logContext_, kLabel, "%i (delta:%i) ms", static_cast<int>(delay), static_cast<int>(deltaMs));
  ApplyRenderDelay();
}

HRESULT CTarqRtpInFilter::SeekPosition(int64_t start, int64_t stop, bool flag) {
  static constexpr const char* kLabel = "SeekPosition";
  if (start == -1) TQLOG_INFO(logContext_, kLabel, "resume");
  if (stop == -1) {
    TQLOG_INFO(logContext_, kLabel, "%.3f -", static_cast<double>(start) / 10'000'000);
  } else {
    TQLOG_INFO(logContext_, kLabel, "%.3f - %.3f", static_cast<double>(start) / 10'000'000,
               static_cast<double>(stop) / 10'000'000);
  }
  for (auto& session : sessions_) {
    const HRESULT hr = session->Run(start, stop, flag);
    if (FAILED(hr)) {
      TQLOG_ERROR(logContext_, kLabel, "Seeking operation failed");
      return hr;
    }
  }
  // One recording time base for several sessions comes with the sessions' timing setters.
  return S_OK;
}

bool CTarqRtpInFilter::AddActivePin(RTPSrcStream* pin) {
  CAutoLock lock(m_pLock);
  const bool inserted = activePins_.insert(pin).second;
  return inserted && activePins_.size() == 1;
}

void CTarqRtpInFilter::RemoveActivePin(RTPSrcStream* pin) {
  CAutoLock lock(m_pLock);
  activePins_.erase(pin);
  seekWaiting_.erase(pin);
}

void CTarqRtpInFilter::JoinSeekRound(RTPSrcStream* pin, int64_t start, int64_t stop) {
  CAutoLock lock(m_pLock);
  if (!activePins_.contains(pin)) return;
  seekWaiting_.insert(pin);
  if (seekWaiting_.size() < activePins_.size()) return;  // the others call in too
  std::set<RTPSrcStream*> round;
  round.swap(seekWaiting_);
  // A failure is logged there; the pins play on from wherever the sessions are.
  SeekPosition(start, stop, false);
  for (int i = 0; i < GetPinCount(); ++i) {
    RTPSrcStream* waiting = Pin(i);
    if (waiting && round.contains(waiting)) waiting->RestartLoop();
  }
}

HRESULT CTarqRtpInFilter::SetSyncSource(IReferenceClock* clock) {
  CAutoLock lock(m_pLock);
  const HRESULT hr = CSource::SetSyncSource(clock);
  // Each session holds its own reference: RTCP threads read the clock while the graph changes it.
  for (auto& session : sessions_) session->SetReferenceClock(clock);
  return hr;
}

HRESULT CTarqRtpInFilter::GetState(DWORD timeoutMs, FILTER_STATE* state) {
  const HRESULT hr = CSource::GetState(timeoutMs, state);
  if (SUCCEEDED(hr) && *state == State_Paused && !canCue_) {
    TQLOG_INFO(logContext_, "GetState", "WARNING: Can't cue samples in paused state");
    return VFW_S_CANT_CUE;
  }
  return hr;
}

void CTarqRtpInFilter::DestroyUnusedSessions() {
  // A session without a media source has nothing to set up or play.
  std::vector<std::unique_ptr<RTSPSession>> unused;
  {
    CAutoLock state(m_pLock);
    for (auto& session : sessions_) {
      if (!session->IsConnected()) unused.push_back(std::move(session));
    }
    std::erase(sessions_, nullptr);
  }
}

HRESULT CTarqRtpInFilter::GetCurFile(LPOLESTR* fileName, AM_MEDIA_TYPE* /*mt*/) {
  if (!fileName) return E_POINTER;
  *fileName = nullptr;
  return S_OK;
}

HRESULT CTarqRtpInFilter::QueryProgress(LONGLONG* total, LONGLONG* available) {
  if (!total || !available) return E_POINTER;
  *total = 1;
  *available = 1;
  return S_OK;
}

HRESULT CTarqRtpInFilter::AbortOperation() {
  CAutoLock load(&loadLock_);
  aborted_ = true;
  for (const auto& session : sessions_) session->AbortConnect();
  return S_OK;
}

ULONG CTarqRtpInFilter::GetMiscFlags() { return AM_FILTER_MISC_FLAGS_IS_SOURCE; }

HRESULT CTarqRtpInFilter::SetEventListener(ITqEventListener* listener) {
  broker_.SetListener(listener);
  return S_OK;
}

HRESULT CTarqRtpInFilter::OnEvent(LONG code, BSTR message) {
  broker_.Dispatch(static_cast<HRESULT>(code), message, IDS_SESSION_EVENT_TITLE);
  return S_OK;
}

void CTarqRtpInFilter::ReportEvent(HRESULT code, int32_t messageId, int32_t titleId) {
  ::ReportEvent(broker_, code, messageId, titleId);
}

void CTarqRtpInFilter::ReportEventText(HRESULT code, const std::string& text, int32_t titleId) {
  ::ReportEventText(broker_, code, text, titleId);
}

SourceEntry CTarqRtpInFilter::GetSource(int32_t index) const {
  if (index < 0 || index >= kMaxSources) return {};
  return sources_[index];
}
