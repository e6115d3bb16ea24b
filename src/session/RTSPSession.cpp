/*
 * Carries one streaming session from its address to teardown. Connect picks a transport kind,
 * obtains the session description and keeps a reader; GetMediaSource then creates at most one
 * source per media mode, and Setup prepares the streams and starts the session thread. Run and
 * Terminate wrap their work in requests, so IntRun and IntTerminate execute on that thread,
 * between the timed commands for keep-alive, buffer and clock checks. Errors are queued as
 * commands: until the thread runs, CollectError drains them for the caller, afterwards
 * HandleCommand passes them to the listener. The description is exchanged under sdpLock_, the
 * reader and handler under abortLock_.
 */
#include "session/RTSPSession.h"

#include <charconv>
#include <utility>

#include "log/Log.h"
#include "net/SessionManager.h"
#include "rtp/H264Sps.h"
#include "rtp/MPEG4HeaderParser.h"
#include "platform/com/Automation.h"
#include "resources/StringIds.h"
#include "rtsp/ControlUrl.h"
#include "session/ErrorCommand.h"
#include "session/Rc.h"
#include "session/Redact.h"
#include "session/TqEvents.h"

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kTrackId = "/trackID=";

// Case-sensitive, at the start of the address. "tqrtsphttps" and "tqrtsphttp" before "tqrtsp".
int32_t KindOfScheme(std::string_view address) {
  if (address.starts_with("tqsdp")) return kTransportSdpFile;
  if (address.starts_with("tqrtsphttps")) return kTransportHttps;
  if (address.starts_with("tqrtsphttp")) return kTransportHttp;
  if (address.starts_with("tqrtpu")) return kTransportUdp;
  if (address.starts_with("tqrtpm")) return kTransportMulticast;
  if (address.starts_with("tqrtsp")) return kTransportTcp;
  return kTransportSdpFile;
}

// Every number other than 2 and 3 selects video, so "/trackID=7" and "/trackID=0" mean the same.
int32_t ModeOfTrack(int track) {
  if (track == 2) return kMediaModeAudio;
  if (track == 3) return kMediaModeMeta;
  return kMediaModeVideo;
}

// Up to two decimal numbers separated by ",": the first number of "/trackID=2,3".
bool ReadNumber(std::string_view& text, int& value) {
  // A failed parse, overflow included, leaves both text and value as they were. On success text is
  // moved past the digits, so the caller can test for the comma next.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

}  // namespace

HRESULT AnalyzeAddress(std::string_view address, AddressAnalysis& result) {
  result = AddressAnalysis();
  result.kind = KindOfScheme(address);
  const size_t schemeEnd = address.find(kSchemeEnd);
  if (address.empty() || schemeEnd == std::string_view::npos) return E_FAIL;
  // The scheme always becomes "http"; the kind keeps what it meant.
  std::string url = "http";
  url.append(address.substr(schemeEnd));
  const size_t query = url.find('?');
  const size_t q = url.find(kTrackId);
  // A "/trackID=" inside the query is the server's business, not a selection.
  if (q != std::string::npos && (query == std::string::npos || q < query)) {
    std::string_view numbers = std::string_view(url).substr(q + kTrackId.size());
    int first = 0;
    int second = 0;
    if (ReadNumber(numbers, first)) {
      result.mediaMask = ModeOfTrack(first);
      if (numbers.starts_with(',')) {
        numbers.remove_prefix(1);
        if (ReadNumber(numbers, second)) result.mediaMask |= ModeOfTrack(second);
      }
    }
    // Everything from the selector up to the query is dropped, also path text behind the numbers
    // and a selector whose number could not be read.
    std::string cut = url.substr(0, q);
    if (query != std::string::npos) cut.append(url.substr(query));
    url = std::move(cut);
  }
  result.url = std::move(url);
  return S_OK;
}

RTSPSession::RTSPSession(const Rc* resources, ITqEventListener* listener, int32_t logContext,
                         std::string multicastInterface, uint32_t networkTimeoutMs, uint32_t popups,
                         bool enforceDigest, bool internalAuth)
    : resources_(resources), listener_(listener), logContext_(logContext), parts_(MakeSessionParts()) {
  // Nothing is connected here; the context only collects the settings from which Connect later
  // creates the handler or the multicast reader.
  context_.multicastInterface = std::move(multicastInterface);
  context_.connectTimeoutMs = networkTimeoutMs;
  context_.connectFlags = popups;
  context_.httpFlagA = enforceDigest;
  context_.httpFlagB = internalAuth;
}

RTSPSession::~RTSPSession() {
  // Fence out an abort in progress; from here on every connect step gives up. The lock is not
  // held across Terminate, whose handler on the session thread takes it.
  {
    std::lock_guard abort(abortLock_);
    aborted_ = true;
  }
  // Goes through the session thread if that is running or starting, and otherwise cleans up
  // directly on the destroying thread.
  Terminate(true);
  // No handler runs after this, so the sources, readers and parts can go.
  Shutdown();
  // Members are destroyed only after this body, so the sources go while parts_, which created
  // them, still exists.
  sources_.clear();
}

// Returns S_OK, 1 when aborted, E_FAIL for a bad address or an existing connection, and otherwise
// the code CollectError found, with its text in errorText. The user name, password and proxy
// credentials are inputs that may be overwritten on success; credentialsChanged is only ever set
// to true, so the caller must initialise it.
HRESULT RTSPSession::Connect(std::string_view address, std::string& userName, credui::Secret& password,
                             bool& credentialsChanged, std::string& errorText, const std::string& proxyName,
                             std::string& proxyUser, credui::Secret& proxyPassword, bool useSystemProxy) {
  static constexpr const char* kLabel = "RTSPSession::Connect";
  // The flag is set by GetMediaSource, not here, so Connect may be repeated until the first source
  // has been handed out.
  if (connected_) {
    TQLOG_ERROR(logContext_, kLabel, "RTSPSession already connected");
    return E_FAIL;
  }
  // The context keeps the address without its password, and the password once.
  const AddressWithoutPassword given = TakeAddressPassword(address);
  AddressAnalysis analysis;
  const HRESULT analysed = AnalyzeAddress(given.address, analysis);
  // The first address decides the kind for good, even if its analysis failed. A later Connect
  // keeps that kind, including a switch to HTTPS made below, whatever scheme its own address has.
  if (!analysed_) {
    kind_ = analysis.kind;
    analysed_ = true;
  }
  if (FAILED(analysed)) return analysed;
  context_.url = analysis.url;
  mediaMask_ = analysis.mediaMask;
  const size_t https = context_.url.find("https");
  if (https != std::string::npos && https > 0 && kind_ != kTransportHttps) {
    TQLOG_INFO(logContext_, kLabel, "Address names https: tunnelling over HTTPS");
    kind_ = kTransportHttps;
  }

  context_.userName = userName;
  // A password the address carries replaces the source's own, as its user name does.
  context_.password = given.hasPassword ? rtsp::PercentDecodeSecret(given.password.View()) : password;
  // Cleared for this attempt; credentials are copied back to the caller only if it has become true
  // by the end.
  context_.credentialsEntered = false;
  context_.proxyName = proxyName;
  context_.proxyUser = proxyUser;
  context_.proxyPassword = proxyPassword;
  context_.useSystemProxy = useSystemProxy;

  {
    auto sdp = std::make_unique<SessionManager>(static_cast<ISdpErrorSink*>(this),
                                                static_cast<uint8_t>(context_.connectFlags & 1u),
                                                static_cast<uint32_t>(mediaMask_), logContext_);
    sdp->SetMulticastInterface(context_.multicastInterface);
    // Picture sizes from the decoder configurations the description carries.
    sdp->SetVideoHeaderParsers({&ParseH264VideoHeader, &ParseMPEG4VideoHeader});
    // Stored only once it is configured, because the getters may look at it from other threads as
    // soon as the lock is released.
    std::lock_guard guard(sdpLock_);
    sdp_ = std::move(sdp);
  }

  HRESULT hr = S_OK;
  if (kind_ == kTransportSdpFile) {
    hr = parts_->FetchDescription(*sdp_, context_);
    if (hr == S_OK) {
      auto reader = parts_->CreateMulticastReader(*sdp_, context_, context_.connectTimeoutMs);
      // If the lock is taken, an abort is under way, so this gives up at once instead of waiting.
      // The new reader is still owned by the local pointer and is destroyed on return.
      std::unique_lock abort(abortLock_, std::try_to_lock);
      if (aborted_ || !abort.owns_lock()) return 1;
      if (reader) {
        multicast_ = std::move(reader);
        reader_ = multicast_.get();
      } else {
        TQLOG_ERROR(logContext_, kLabel, "No multicast reader");
        hr = E_FAIL;
      }
    } else if (SUCCEEDED(hr)) {
      hr = E_FAIL;  // no usable stream: a failure, and not the abort result 1
    }
  } else {
    {
      // Checking aborted_ and storing reader_ under one lock leaves no gap: AbortConnect either
      // sets the flag before this check, or finds the reader and closes it.
      std::unique_lock abort(abortLock_, std::try_to_lock);
      if (aborted_ || !abort.owns_lock()) return 1;
      handler_ = parts_->CreateRTSPHandler(context_, kind_, *this, resources_);
      reader_ = handler_.get();
    }
    if (handler_) {
      // Runs without abortLock_, so that AbortConnect can take the lock and close the handler
      // while this call is still waiting for the server.
      hr = sdp_->Describe(*handler_);
    } else {
      TQLOG_ERROR(logContext_, kLabel, "No RTSP handler for transport kind %d", static_cast<int>(kind_));
      hr = E_FAIL;
    }
  }

  if (FAILED(hr)) {
    // Works because the session thread has not been started yet: errors posted during the attempt
    // are still in the queue.
    const HRESULT collected = CollectError(errorText);
    // Closed under the caller's feet: the failure is the abort's.
    return aborted_ ? 1 : collected;
  }

  // Only credentials a server asked for and someone entered go back to the filter: those an
  // address carries are the host's already, and a server that never asked took none.
  if (context_.credentialsEntered &&
      (context_.userName != userName || context_.password != password || context_.proxyUser != proxyUser ||
       context_.proxyPassword != proxyPassword)) {
    // All four values are written back together, even if only one of them differs.
    userName = context_.userName;
    password = context_.password;
    proxyUser = context_.proxyUser;
    proxyPassword = context_.proxyPassword;
    credentialsChanged = true;
  }
  context_.sessionUrl = sdp_->GetSessionControl();
  const uint32_t count = sdp_->GetSubsessionCount();
  for (uint32_t i = 0; i < count; ++i) {
    const SubSessionDesc* desc = sdp_->GetSubsession(i);
    if (!desc) continue;
    std::string* control = nullptr;
    if (desc->mediaMode == kMediaModeVideo) {
      control = &context_.videoControl;
    } else if (desc->mediaMode == kMediaModeAudio) {
      control = &context_.audioControl;
    } else if (desc->mediaMode == kMediaModeMeta) {
      control = &context_.metaControl;
    }
    // The first non-empty control of each mode wins; with two video streams, the second one's
    // control is ignored.
    if (control && control->empty()) *control = desc->control;
  }
  // A description without streams still counts as a successful connect; the caller sees it as a
  // subsession count of 0.
  if (count == 0) TQLOG_INFO(logContext_, kLabel, "No subsessions created.");
  return S_OK;
}

// Empties the whole queue, not just the errors, so it belongs only on paths that give up. With
// several errors queued, the last one taken supplies both code and text; with none, the result is
// kNoErrorReported and an empty text.
HRESULT RTSPSession::CollectError(std::string& errorText) {
  HRESULT code = kNoErrorReported;
  errorText.clear();
  while (CommandItem* cmd = Queue().PopFront()) {
    if (cmd->kind == kErrorCommandKind) {
      if (const auto* error = dynamic_cast<const ErrorCommand*>(cmd)) {
        code = error->code;
        errorText = error->GetText(resources_);
      }
    }
    if (cmd->autoDelete) {
      DestroyCommand(cmd);
    } else if (cmd->kind == kRequestKind) {
      // Never left waiting: a request taken out unexecuted is aborted.
      if (auto* request = dynamic_cast<Request*>(cmd)) {
        request->SetResult(E_ABORT);
        // Set after the result, since the waiting thread may read the result as soon as it wakes.
        request->Completion().Set();
      }
    }
  }
  return code;
}

// The map is keyed by media mode, while callers have a stream index, hence the search. Null means
// that no source was created for this stream.
ISessionSource* RTSPSession::SourceOf(int32_t index) const {
  for (const auto& [mode, entry] : sources_) {
    if (entry.subsession == index) return entry.source.get();
  }
  return nullptr;
}

// Asking again for the same index returns the same source, and the session keeps ownership of it.
// sdpLock_ is held throughout, so two callers cannot create a source for the same mode, and
// nothing called from here may take that lock again.
ISessionSource* RTSPSession::GetMediaSource(int32_t index) {
  static constexpr const char* kLabel = "RTSPSession::GetMediaSource";
  std::lock_guard guard(sdpLock_);
  if (!sdp_) return nullptr;
  const SubSessionDesc* desc = index >= 0 ? sdp_->GetSubsession(static_cast<uint32_t>(index)) : nullptr;
  if (!desc) return nullptr;
  const int32_t mode = desc->mediaMode;
  if (const auto found = sources_.find(mode); found != sources_.end()) {
    if (found->second.subsession == index) return found->second.source.get();
    // Two pins on one source would take each other's frames.
    TQLOG_ERROR(logContext_, kLabel, "No media source for stream %d: the %s stream has one already",
                static_cast<int>(index), MediaModeName(mode));
    return nullptr;
  }
  // A stream that failed to initialise is turned down on later calls without another attempt.
  if (refused_.contains(index)) return nullptr;
  std::unique_ptr<ISessionSource> source = parts_->CreateMediaSource(*desc);
  if (!source) return nullptr;
  if (reader_ && FAILED(reader_->InitStream(mode))) {
    TQLOG_ERROR(logContext_, kLabel, "Failed to initialize stream for media mode: %s", MediaModeName(mode));
    // Not kept: nothing may hand it out or set it up.
    refused_.insert(index);
    return nullptr;
  }
  parts_->RegisterMediaSource(*source);
  ISessionSource* result = source.get();
  sources_[mode] = Source{std::move(source), index};
  // From the first source on, Connect refuses to run and AbortConnect does nothing.
  connected_ = true;
  return result;
}

// Runs on the caller's thread and starts the session thread only as its last step. That order lets
// CollectError pick up what a failed OPTIONS or SETUP reported, as no one else is consuming the
// queue. The read threads are only created here; IntRun starts them.
HRESULT RTSPSession::Setup(std::string& errorText, int32_t mediaMask) {
  static constexpr const char* kLabel = "RTSPSession::Setup";
  if (!reader_ || !sdp_) {
    TQLOG_ERROR(logContext_, kLabel, "No media reader");
    errorText.clear();
    return E_FAIL;
  }
  const bool interleaved = IsInterleavedKind(kind_);
  // With interleaved transport one read thread serves all modes and is created before the loop;
  // otherwise the loop creates one per mode.
  if (interleaved) threads_[kMediaModeInterleaved] = parts_->CreateReadThread(*reader_, kMediaModeInterleaved, *this);
  const uint32_t count = sdp_->GetSubsessionCount();
  for (uint32_t i = 0; i < count; ++i) {
    ISessionSource* source = SourceOf(static_cast<int32_t>(i));
    const SubSessionDesc* desc = sdp_->GetSubsession(i);
    // Streams without a source, or whose mode is not in mediaMask, are never set up.
    if (!source || !desc || (desc->mediaMode & mediaMask) == 0) continue;
    const int32_t mode = desc->mediaMode;
    if (handler_) {
      if (source->GetCodec() == 0) {
        TQLOG_INFO(logContext_, kLabel, "Send OPTIONS with Require: com.tarq.parameters-in-header");
        if (!handler_->Options()) {
          TQLOG_ERROR(logContext_, kLabel, "Error Sending OPTIONS");
          return CollectError(errorText);
        }
      }
      if (!handler_->Setup(mode)) {
        TQLOG_ERROR(logContext_, kLabel, "Error sending Setup for %s stream", MediaModeName(mode));
        return CollectError(errorText);
      }
    }
    const int32_t threadMode = interleaved ? kMediaModeInterleaved : mode;
    if (!interleaved) threads_[mode] = parts_->CreateReadThread(*reader_, mode, *this);
    if (IReadThread* thread = threads_[threadMode].get()) thread->AddMediaSource(mode, *source);
  }
  if (handler_) {
    // The loop that advances the clock may not be running yet. Without this update GetTime could
    // lag behind, and the first keep-alive would fall due too early.
    UpdateTime();
    PostTimed(std::make_unique<KeepAliveCommand>(GetTime() + static_cast<uint64_t>(handler_->GetKeepAliveInterval())));
  }
  if (GetState() < ThreadState::Running) Start();
  return S_OK;
}

HRESULT RTSPSession::Run(int64_t start, int64_t stop, bool flag) {
  auto request = MakeRequest<RunRequest>(start, stop, flag);
  const HRESULT hr = SendRequest(request.Get(), INFINITE);
  // There are two results: SendRequest tells whether the request was handled at all, and only then
  // does the request hold the outcome of IntRun.
  return FAILED(hr) ? hr : request->Result();
}

HRESULT RTSPSession::Terminate(bool teardown) {
  const ThreadState state = GetState();
  // A thread still starting runs its handlers already: IntTerminate must not race it.
  if (state == ThreadState::Running || state == ThreadState::Starting) {
    auto request = MakeRequest<TerminateRequest>(teardown);
    const HRESULT hr = SendRequest(request.Get(), INFINITE);
    return FAILED(hr) ? hr : request->Result();
  }
  return IntTerminate(teardown);
}

// Returns 1 without effect once a source exists, else 0. Connect does not reset aborted_, so a
// later attempt gives up at its own check. Closing the reader is what cuts short a connect step
// that is waiting on it.
HRESULT RTSPSession::AbortConnect() {
  if (connected_) return 1;
  std::lock_guard abort(abortLock_);
  aborted_ = true;
  if (reader_) reader_->Close();
  return 0;
}

// Returns once the command is queued; the restart itself happens later on the session thread, and
// IntTerminate discards it if it is still waiting.
HRESULT RTSPSession::RenewStream() { return PostCommand(std::make_unique<SendRenewStreamCommand>()); }

void RTSPSession::SetReferenceClock(IReferenceClock* clock) {
  ComPtr<IReferenceClock> previous(clock);
  {
    std::lock_guard guard(clockLock_);
    // After the swap, previous holds the old clock and releases it when the function ends, outside
    // the lock, so a release that runs foreign code cannot block on clockLock_.
    std::swap(clock_, previous);
  }
  parts_->SetReferenceClock(clock);
}

// The caller gets a reference of its own, taken under the lock, so the clock stays valid even if
// it is replaced right afterwards.
ComPtr<IReferenceClock> RTSPSession::ReferenceClock() const {
  std::lock_guard guard(clockLock_);
  return clock_;
}

// Like the other getters below, this reports "nothing" rather than failing when there is no
// description, which is the case before Connect and again after IntTerminate.
int32_t RTSPSession::GetSubsessionCount() const {
  std::lock_guard guard(sdpLock_);
  return sdp_ ? static_cast<int32_t>(sdp_->GetSubsessionCount()) : 0;
}

HRESULT RTSPSession::GetSubsessionMediaMode(int32_t index, int32_t& mode) const {
  std::lock_guard guard(sdpLock_);
  // The sign is tested before the cast, since -1 would turn into 4294967295. On failure mode is
  // left untouched.
  const SubSessionDesc* desc = sdp_ && index >= 0 ? sdp_->GetSubsession(static_cast<uint32_t>(index)) : nullptr;
  if (!desc) return 1;
  mode = desc->mediaMode;
  return S_OK;
}

std::string RTSPSession::GetSubsessionEncoding(int32_t index) const {
  std::lock_guard guard(sdpLock_);
  const SubSessionDesc* desc = sdp_ && index >= 0 ? sdp_->GetSubsession(static_cast<uint32_t>(index)) : nullptr;
  return desc ? desc->encoding : std::string();
}

bool RTSPSession::CanReadSubsession(int32_t index) const {
  std::lock_guard guard(sdpLock_);
  const SubSessionDesc* desc = sdp_ && index >= 0 ? sdp_->GetSubsession(static_cast<uint32_t>(index)) : nullptr;
  return desc && parts_->CanCreateMediaSource(*desc);
}

std::vector<DroppedStream> RTSPSession::GetDroppedStreams() const {
  std::lock_guard guard(sdpLock_);
  if (!sdp_) return {};
  std::vector<DroppedStream> dropped = sdp_->GetDroppedStreams();
  for (DroppedStream& d : dropped) {
    // Only entries with a record can be tested for a source; the others keep the noSource value
    // they came with.
    if (d.record) d.noSource = !parts_->CanCreateMediaSource(*d.record);
  }
  return dropped;
}

bool RTSPSession::IsInterleaved() const { return IsInterleavedKind(kind_); }

HRESULT RTSPSession::GetVideoTransform(std::string& text) const {
  std::lock_guard guard(sdpLock_);
  return sdp_ && sdp_->GetVideoTransform(text) ? S_OK : 1;
}

// The kind selects the branch and the cast then confirms the type, so a command whose kind and
// type disagree is ignored. Unknown kinds are logged and still return S_OK.
HRESULT RTSPSession::HandleCommand(CommandItem* cmd) {
  switch (cmd->kind) {
    case kTimedCommandKind: {
      const auto* timed = dynamic_cast<const TimedCommand*>(cmd);
      if (!timed) return S_OK;
      if (timed->code == kKeepAliveCode) return KeepAlive(*timed);
      if (timed->code == kCheckBufferCode) return CheckBuffers();
      if (timed->code == kClockDriftCode) return ControlClockDrift();
      return S_OK;
    }
    case kErrorCommandKind:
      if (const auto* error = dynamic_cast<const ErrorCommand*>(cmd)) ForwardError(*error);
      return S_OK;
    case kSendRenewStreamCommandKind:
      // There is no handler for a description-file session, nor after IntTerminate; the command
      // then does nothing.
      if (handler_) handler_->DoRestartStream();
      return S_OK;
    case kReportKind:
      if (const auto* report = dynamic_cast<const Report*>(cmd)) HandleReadError(*report);
      return S_OK;
    case kPauseCommandKind:
      return S_OK;  // the base has paused the thread already
    default:
      TQLOG_ERROR(logContext_, "RTSPSession::HandleCommand", "Unhandled command %d", static_cast<int>(cmd->kind));
      return S_OK;
  }
}

// The return value only says that the request was dealt with; the outcome travels in SetResult,
// where Run and Terminate read it.
HRESULT RTSPSession::HandleRequest(Request* request) {
  if (request->code == kRunRequestCode) {
    if (const auto* run = dynamic_cast<const RunRequest*>(request)) {
      request->SetResult(IntRun(run->start, run->stop, run->flag));
      return S_OK;
    }
  } else if (request->code == kTerminateRequestCode) {
    if (const auto* terminate = dynamic_cast<const TerminateRequest*>(request)) {
      request->SetResult(IntTerminate(terminate->teardown));
      return S_OK;
    }
  }
  TQLOG_ERROR(logContext_, "HandleRequest", "Unhandled request %d", static_cast<int>(request->code));
  return S_OK;
}

// Pauses delivery, starts the read threads, sends Play, synchronises each source and then resumes
// delivery. Every way out after the pause must either resume the sources or go through
// IntTerminate, or the pins would wait for frames indefinitely.
HRESULT RTSPSession::IntRun(int64_t start, int64_t stop, bool flag) {
  static constexpr const char* kLabel = "RTSPSession::IntRun";
  if (!reader_) {
    TQLOG_ERROR(logContext_, kLabel, "No media reader");
    return E_FAIL;
  }
  // A start of -1 continues from the current position: timing, reports and the drift check are
  // left alone, and multicast sources are not synchronised again. A start of 0 is a fresh run.
  const bool fresh = start != -1;
  for (auto& [mode, entry] : sources_) entry.source->PauseDelivery();
  if (fresh) {
    ResetTiming(flag);
    parts_->ResetReports();
    PostTimed(std::make_unique<ClockDriftCommand>(GetTime() + kClockDriftPeriodMs));
  }
  for (auto& [mode, thread] : threads_) {
    if (thread) thread->Start(std::make_unique<Report>(0, kReportPriority));
  }
  const HRESULT played = reader_->Play(start, stop);
  if (played == 1) {
    // Delivery goes on as before; should the server stay paused, the read time-out ends the
    // session with an event instead of a pin waiting forever.
    for (auto& [mode, entry] : sources_) entry.source->ResumeDelivery();
    return E_FAIL;
  }
  if (FAILED(played)) {
    // Called directly because this already runs on the session thread, where Terminate would wait
    // for itself. Play failed, so no teardown is sent; once Play has succeeded, a failed
    // synchronisation below does send one.
    IntTerminate(false);
    return played;
  }
  OnPlayStarted();
  int64_t baseNtp = -1;
  const int32_t count = sdp_ ? static_cast<int32_t>(sdp_->GetSubsessionCount()) : 0;
  for (int32_t i = 0; i < count; ++i) {
    ISessionSource* source = SourceOf(i);
    if (!source) continue;
    HRESULT synced = S_OK;
    if (handler_) {
      synced = SynchronizeRTPSource(*source, i, start, stop);
      // Each post replaces the previous one, so three sources still leave a single buffer check in
      // the queue.
      PostTimed(std::make_unique<CheckBufferCommand>(GetTime() + kBufferCheckPeriodMs));
    } else if (fresh) {
      synced = SynchronizeMulticastSource(*source, baseNtp);
      PostTimed(std::make_unique<CheckBufferCommand>(GetTime() + kMulticastBufferCheckDelayMs));
    }
    if (FAILED(synced)) {
      IntTerminate(true);
      return synced;
    }
  }
  for (auto& [mode, entry] : sources_) entry.source->ResumeDelivery();
  return S_OK;
}

// Runs on the session thread, or on the caller's when that thread is not running. It may run
// twice, for instance after a read error and again from the destructor, so each pointer is tested
// before use.
HRESULT RTSPSession::IntTerminate(bool teardown) {
  TQLOG_INFO(logContext_, "RTSPSession::IntTerminate", "Terminating RTSP Session");
  Queue().RemoveKind(kSendRenewStreamCommandKind);
  Queue().RemoveKind(kReportKind);
  Queue().RemoveKindCode(kTimedCommandKind, kKeepAliveCode);
  Queue().RemoveKindCode(kTimedCommandKind, kCheckBufferCode);
  Queue().RemoveKindCode(kTimedCommandKind, kClockDriftCode);
  for (auto& [mode, thread] : threads_) {
    // Marked before the reader is closed, so a read thread woken by the close already knows that
    // it is stopping.
    if (thread) thread->MarkStopping();
  }
  // Must precede Close, as the teardown message still needs the connection.
  if (teardown && handler_) handler_->Teardown();
  if (reader_) reader_->Close();
  // Comes after Close, which ends pending reads, and before the reader is destroyed, because the
  // threads hold a reference to it.
  threads_.clear();
  // The sources stay: the pins use them until the session goes.
  for (auto& [mode, entry] : sources_) entry.source->Close();
  std::unique_ptr<IRTSPHandler> handler;
  std::unique_ptr<IMediaReader> multicast;
  std::unique_ptr<SessionManager> sdp;
  {
    std::lock_guard abort(abortLock_);
    // Taken out under the lock so that AbortConnect cannot call Close on a reader that is being
    // destroyed.
    handler = std::move(handler_);
    multicast = std::move(multicast_);
    reader_ = nullptr;
  }
  {
    std::lock_guard guard(sdpLock_);
    sdp = std::move(sdp_);
  }
  // Destroyed outside the locks: a reader's destructor may take its time.
  return S_OK;
}

HRESULT RTSPSession::PostTimed(std::unique_ptr<TimedCommand> cmd) {
  // One of each: a reschedule replaces what is queued instead of starting another chain.
  return PostReplacing(std::unique_ptr<CommandItem>(std::move(cmd)));
}

HRESULT RTSPSession::KeepAlive(const TimedCommand& cmd) {
  if (!handler_) return 1;
  Queue().RemoveKindCode(kTimedCommandKind, kKeepAliveCode);
  const uint64_t now = GetTime();
  const int64_t interval = handler_->GetKeepAliveInterval();
  // A due time still ahead makes the unsigned difference wrap, and the cast turns it into a
  // negative number, which the next test resets to 0.
  int64_t late = static_cast<int64_t>(now - cmd.dueTime);
  // A little late: stay on the grid. Very late: start afresh from now.
  if (late < 0 || late > interval / 2) late = 0;
  // Unanswered: the handler has reported the time-out that ends the session.
  if (!handler_->KeepAlive()) return S_OK;
  // With an interval of 30000 and a due time of 100000, a command handled at 100400 is 400 late,
  // and the next is due at 100400 + 29600 = 130000. Handled at 116000, it is more than 15000 late,
  // so the next is due at 146000.
  return PostTimed(std::make_unique<KeepAliveCommand>(now + static_cast<uint64_t>(interval - late)));
}

void RTSPSession::HandleReadError(const Report& report) {
  static constexpr const char* kLabel = "Handle Read Error";
  const HRESULT code = report.result;
  // IntTerminate below clears sdp_ and removes queued reports, so when several read threads fail
  // together, only the first failure reaches the listener.
  if (code >= 0 || !sdp_) return;
  int32_t messageId = IDS_MEDIA_CONNECTION_LOST;
  if (code == kEventReadError) {
    TQLOG_ERROR(logContext_, kLabel, "Read error");
  } else if (code == kEventTimeoutAfterData) {
    TQLOG_ERROR(logContext_, kLabel, "Timeout");
  } else if (code == kEventNoDataReceived) {
    TQLOG_ERROR(logContext_, kLabel, "No data received.");
    messageId = IDS_PLAY_FAILED;
  } else {
    TQLOG_ERROR(logContext_, kLabel, "Unexpected read error: 0x%X", static_cast<unsigned>(code));
  }
  // The event is sent even without resources, just with an empty text, and before the session is
  // taken down.
  Notify(code, resources_ ? resources_->GetString(messageId) : std::string());
  IntTerminate(false);
}

void RTSPSession::ForwardError(const ErrorCommand& error) { Notify(error.code, error.GetText(resources_)); }

void RTSPSession::Notify(HRESULT code, const std::string& text) {
  if (!listener_) return;
  // The string lives only until this function returns, so a listener that needs it longer must
  // copy it.
  Bstr message = Bstr::FromUtf8(text);
  listener_->OnEvent(code, message.Get());
}

// Only queues the error, so it does not call the listener on the reporting thread. The message is
// looked up from its id later, by CollectError or ForwardError.
void RTSPSession::PostError(int32_t category, HRESULT code, int32_t messageId, int32_t titleId) {
  PostCommand(std::make_unique<ErrorCommand>(category, code, messageId, titleId));
}

// For text that is already composed; otherwise it takes the same route as PostError.
void RTSPSession::PostErrorText(int32_t category, HRESULT code, const std::string& text, int32_t titleId) {
  PostCommand(std::make_unique<ErrorCommand>(category, code, text, titleId));
}
