#pragma once
// One media source of the filter: one stream address, its RTSP conversation (or the multicast
// session of a description fetched over HTTP), the media sources and read threads of its
// streams, and the keep-alive.
//
// The filter drives it in this order: construct, Connect, GetMediaSource per stream, Setup
// (which starts the session thread), Run on every play or seek, destruction. Connect,
// GetMediaSource and Setup run on the caller's thread before the session thread exists;
// AbortConnect may come from another thread meanwhile. Run and Terminate hand their work to the
// session thread and wait for it; everything else that changes a running session happens there.
//
// The pieces built elsewhere (RTSP handler, multicast reader, media sources, read threads, RTCP
// data) come from the session's SessionParts (SessionParts.h).
//
// Destruction terminates the session on its thread (TEARDOWN while connected), stops the thread,
// and only then lets the sources and the rest go. A class derived from it terminates and stops
// in its own destructor, so that the thread never runs on a half-destroyed object.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/NetContext.h"
#include "net/SessionManager.h"
#include "net/SubSessionDesc.h"
#include "platform/com/ComPtr.h"
#include "platform/com/HResult.h"
#include "platform/dshow/Interfaces.h"
#include "session/CommandItem.h"
#include "session/MainThread.h"
#include "session/Report.h"
#include "session/Request.h"
#include "session/SessionParts.h"

class ErrorCommand;
class Rc;
struct ITqEventListener;

// Derived from the address's scheme; -1 until the address has been analysed.
enum TransportKind : int32_t {
  kTransportUnknown = -1,
  kTransportSdpFile = 0,    // tqsdp and any scheme not below: description over HTTP, multicast media
  kTransportUdp = 1,        // tqrtpu
  kTransportTcp = 2,        // tqrtsp: RTP interleaved on the RTSP connection
  kTransportHttp = 3,       // tqrtsphttp: tunnelled over HTTP, interleaved
  kTransportMulticast = 4,  // tqrtpm
  kTransportHttps = 5,      // tqrtsphttps: tunnelled over HTTPS, interleaved
};

// All media of an interleaved kind arrive on one connection and one read thread (mode 15).
constexpr bool IsInterleavedKind(int32_t kind) {
  return kind == kTransportTcp || kind == kTransportHttp || kind == kTransportHttps;
}

constexpr int32_t kMediaModeAll = kMediaModeVideo | kMediaModeAudio | kMediaModeMeta;

// What an address says before anything is connected.
struct AddressAnalysis {
  int32_t kind = kTransportUnknown;
  std::string url;            // "http" and the address from "://" on, the track selection cut out
  int32_t mediaMask = kMediaModeAll;
};

// E_FAIL for an empty address or one without "://". "/trackID=a,b" in the path selects
// streams: 2 audio, 3 metadata, any other number video; in the query it is left alone.
HRESULT AnalyzeAddress(std::string_view address, AddressAnalysis& result);

constexpr HRESULT kNoErrorReported = MakeHResult(0x80040300u);

class RunRequest : public Request {
 public:
  RunRequest(int64_t start, int64_t stop, bool flag) : Request(kRunRequestCode), start(start), stop(stop), flag(flag) {}
  int64_t start;  // 100 ns; -1: from wherever the stream is
  int64_t stop;   // 100 ns; -1: none
  bool flag;      // kept for the timing (apply the segment divergence)
};

class TerminateRequest : public Request {
 public:
  explicit TerminateRequest(bool teardown) : Request(kTerminateRequestCode), teardown(teardown) {}
  bool teardown;
};

class SendRenewStreamCommand : public CommandItem {
 public:
  static constexpr int32_t kPriority = 20;
  SendRenewStreamCommand() : CommandItem(kSendRenewStreamCommandKind, kPriority) {}
};

class RTSPSession : public MainThread, private ISdpErrorSink {
 public:
  static constexpr DWORD kClockDriftPeriodMs = 10000;
  static constexpr DWORD kBufferCheckPeriodMs = 100;
  static constexpr DWORD kMulticastBufferCheckDelayMs = 20000;
  static constexpr int32_t kReportPriority = 20;

  // resources and listener are the filter's and outlive the session (the listener is not
  // counted: the filter owns its sessions). The last five go into the NetContext.
  RTSPSession(const Rc* resources, ITqEventListener* listener, int32_t logContext, std::string multicastInterface,
              uint32_t networkTimeoutMs, uint32_t popups, bool enforceDigest, bool internalAuth);
  ~RTSPSession() override;

  // Reads the session description. 1 when the attempt was aborted. When a server asked for
  // credentials and those entered at the prompt differ from the ones passed in, all four
  // credentials are written back and credentialsChanged is set. On failure errorText holds the localized text of the last error
  // the protocol layers reported.
  // A password in the address replaces the one given; the context keeps the address without it.
  HRESULT Connect(std::string_view address, std::string& userName, credui::Secret& password, bool& credentialsChanged,
                  std::string& errorText, const std::string& proxyName, std::string& proxyUser,
                  credui::Secret& proxyPassword, bool useSystemProxy);
  // The media source of subsession index, created on first use; null without a description,
  // when the stream cannot be read, when its reader refused the stream, or when another
  // subsession of the same media mode has the source already (one source, one pin).
  ISessionSource* GetMediaSource(int32_t index);
  // Sets up every stream in mediaMask that has a source, schedules the keep-alive and starts
  // the session thread.
  HRESULT Setup(std::string& errorText, int32_t mediaMask);
  // On the session thread; waits without limit.
  HRESULT Run(int64_t start, int64_t stop, bool flag);
  HRESULT Terminate(bool teardown);
  // 1 once connected. Otherwise closes the reader so that a Connect blocked on the network
  // returns, and makes every later connect step give up; 0.
  HRESULT AbortConnect();
  HRESULT RenewStream();
  // Referenced; read when a run starts. Null forgets the clock.
  void SetReferenceClock(IReferenceClock* clock);
  // What the media sources made from then on get (reorder window, loss policy); before
  // GetMediaSource.
  void SetMediaSettings(const MediaSrcSettings& settings) { parts_->SetMediaSettings(settings); }

  int32_t GetSubsessionCount() const;
  // 1 when index is out of range.
  HRESULT GetSubsessionMediaMode(int32_t index, int32_t& mode) const;
  // False until the address has been analysed.
  bool IsInterleaved() const;
  // The payload's name of subsession index, for messages; empty when out of range.
  std::string GetSubsessionEncoding(int32_t index) const;
  // Whether a media source would read subsession index, asked before (or instead of) making one.
  bool CanReadSubsession(int32_t index) const;
  // The streams the description left out, noSource settled for every one of them.
  std::vector<DroppedStream> GetDroppedStreams() const;
  // The transform of the first video subsession; 1 when there is none.
  HRESULT GetVideoTransform(std::string& text) const;
  // Set once the first media source has been created.
  bool IsConnected() const { return connected_; }
  int32_t GetTransportKind() const { return kind_; }
  int32_t GetMediaMask() const { return mediaMask_; }
  // Read before Setup or after the thread stopped; the reader writes it while it runs.
  const NetContext& GetNetContext() const { return context_; }
  int32_t GetLogContext() const { return logContext_; }

 protected:
  HRESULT HandleCommand(CommandItem* cmd) override;
  HRESULT HandleRequest(Request* request) override;

 private:
  // Errors of the session description, as ErrorCommands into the queue.
  void PostError(int32_t category, HRESULT code, int32_t messageId, int32_t titleId) override;
  void PostErrorText(int32_t category, HRESULT code, const std::string& text, int32_t titleId) override;

  struct Source {
    std::unique_ptr<ISessionSource> source;
    int32_t subsession = -1;  // the one subsession whose stream it is
  };

  HRESULT IntRun(int64_t start, int64_t stop, bool flag);
  HRESULT IntTerminate(bool teardown);
  // Takes every command out of the queue; the last ErrorCommand gives the code and the text.
  HRESULT CollectError(std::string& errorText);
  HRESULT KeepAlive(const TimedCommand& cmd);
  void HandleReadError(const Report& report);
  void ForwardError(const ErrorCommand& error);
  void Notify(HRESULT code, const std::string& text);
  // The source of subsession index, or null.
  ISessionSource* SourceOf(int32_t index) const;
  HRESULT PostTimed(std::unique_ptr<TimedCommand> cmd);

  ComPtr<IReferenceClock> ReferenceClock() const;

  // Stream timing and buffer control (RTSPSessionTiming.cpp).
  void ResetTiming(bool flag);
  void OnPlayStarted();
  HRESULT SynchronizeRTPSource(ISessionSource& source, int32_t subsession, int64_t start, int64_t stop);
  HRESULT SynchronizeMulticastSource(ISessionSource& source, int64_t& baseNtp);
  HRESULT CheckBuffers();
  HRESULT ControlClockDrift();

  const Rc* resources_;
  ITqEventListener* listener_;
  const int32_t logContext_;
  mutable std::mutex clockLock_;  // the filter sets the clock while the session thread may read it
  ComPtr<IReferenceClock> clock_;

  std::unique_ptr<SessionParts> parts_;  // first: the pieces below may refer to its RTCP data
  NetContext context_;

  std::atomic<bool> connected_{false};
  // Serialises AbortConnect with the creation and destruction of the reader. Connect only tries
  // it, so a connect never waits for an abort.
  std::mutex abortLock_;
  std::atomic<bool> aborted_{false};

  std::atomic<int32_t> kind_{kTransportUnknown};
  bool analysed_ = false;
  int32_t mediaMask_ = kMediaModeAll;

  // Guards sdp_ where another thread reads it while the session thread may end the session.
  mutable std::mutex sdpLock_;
  std::unique_ptr<SessionManager> sdp_;
  std::unique_ptr<IRTSPHandler> handler_;
  std::unique_ptr<IMediaReader> multicast_;
  IMediaReader* reader_ = nullptr;  // handler_ or multicast_

  std::map<int32_t, Source> sources_;
  std::set<int32_t> refused_;  // subsessions whose reader refused the stream
  std::map<int32_t, std::unique_ptr<IReadThread>> threads_;

  // Timing state.
  bool divergenceEnabled_ = false;
  int64_t playStartTime_ = 0;  // reference-clock time of the last play start
};
