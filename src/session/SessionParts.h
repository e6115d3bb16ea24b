#pragma once
// The seams between RTSPSession and the pieces it drives that are built elsewhere: the RTSP
// handler, the multicast reader, the media sources (MediaSrcFactory, RTPSrc), the read threads
// (RTPReadThread) and the RTCP data (RTCPDataManager).
//
// Each session gets one SessionParts from the installed factory. The session calls only the
// interfaces below, so real classes drop in by implementing them and by creating them in
// SessionParts.cpp (the production parts), without a change to the session:
// - RTSPHandler implements IRTSPHandler (IMediaReader, the DESCRIBE side the session
//   description reads through, and the RTSP operations the session calls); CreateRTSPHandler
//   constructs it with (context, kind, session, RTCP data, resources).
// - MulticastReader is an IMediaReader; CreateMulticastReader constructs it with the RTCP data
//   and the time-out and registers one receiver per subsession (SetEndPoint, SetRestartContext).
// - RTPSrc implements ISessionSource (operations it has anyway, under these names);
//   CreateMediaSource is MediaSrcFactory(desc, RTCP data).Create(), RegisterMediaSource the
//   RTCP data's AddMediaSource.
// - RTPReadThread implements IReadThread.
// - The RTCPDataManager is a member of the production parts: one per session.
// Tests install a factory whose parts return test readers and sources.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/SessionManager.h"
#include "net/SubSessionDesc.h"
#include "platform/com/HResult.h"
#include "rtp/MediaSrcSettings.h"
#include "rtsp/HTTPConnection.h"
#include "rtsp/RTSPHandlerOptions.h"
#include "session/CommandItem.h"
#include "session/IMediaReader.h"
#include "session/IReadThread.h"
#include "session/ISessionSource.h"

class MainThread;
class Rc;
struct NetContext;
struct IReferenceClock;

// The RTSP conversation, beyond reading media. Called on the session thread (Setup and the
// connect step on the caller's thread before it exists). Failures are posted to the session
// as ErrorCommands.
struct PlaySegment {
  uint32_t sequence = 0;
  uint32_t rtpTime = 0;
  // Whether the RTP-Info entry gave them; the stream's first packet gives what it did not.
  bool hasSequence = false;
  bool hasRtpTime = false;
  double rangeStart = 0.0;  // seconds; 0 for live streams
  bool live = true;
};

class IRTSPHandler : public IMediaReader, public ISdpDescriber {
 public:
  // The capability probe for parameters in headers (MPEG-4 video). False: failed.
  virtual bool Options() = 0;
  // SETUP for one media mode. False: failed.
  virtual bool Setup(int32_t mode) = 0;
  // One keep-alive. False: the connection timed out.
  virtual bool KeepAlive() = 0;
  // The stream renewal request.
  virtual bool DoRestartStream() = 0;
  virtual void Teardown() = 0;
  // Milliseconds between keep-alives, as the server's session time-out asks.
  virtual int32_t GetKeepAliveInterval() = 0;
  // Where the stream of the given control starts, from the last PLAY answer's RTP-Info and Range.
  // False when the answer's RTP-Info said nothing about that stream (the range is filled all
  // the same); true also for an entry with only one of seq and rtptime (see hasSequence).
  virtual bool GetPlaySegment(const std::string& /*control*/, PlaySegment& /*segment*/) { return false; }
};

// One session's factory of the pieces above, and the owner of its RTCP data. The defaults are
// the production behaviour: they create nothing yet where the real class is not built.
class SessionParts {
 public:
  virtual ~SessionParts();

  // For transport kinds 1 to 5.
  virtual std::unique_ptr<IRTSPHandler> CreateRTSPHandler(NetContext& context, int32_t kind, MainThread& session,
                                                          const Rc* resources);
  // Kind 0: fetch the description over HTTP and parse it into sdp (ParseSdpFile). Not 0: failed.
  virtual HRESULT FetchDescription(SessionManager& sdp, NetContext& context);
  // Kind 0: the reader of the description's multicast groups.
  virtual std::unique_ptr<IMediaReader> CreateMulticastReader(const SessionManager& sdp, const NetContext& context,
                                                              uint32_t timeoutMs);
  // None when the payload is not one the system reads. Made with the media settings.
  virtual std::unique_ptr<ISessionSource> CreateMediaSource(const SubSessionDesc& desc);
  // Whether CreateMediaSource would make one, asked of streams that may get no pin anyway.
  virtual bool CanCreateMediaSource(const SubSessionDesc& desc);
  // Once the reader has accepted the stream: the RTCP data learns of the source.
  virtual void RegisterMediaSource(ISessionSource& source);
  virtual std::unique_ptr<IReadThread> CreateReadThread(IMediaReader& reader, int32_t mode, MainThread& owner);

  // The RTCP data of the session. The session holds the clock's reference.
  virtual void SetReferenceClock(IReferenceClock* clock);
  virtual void ResetReports();

  // What the media sources made from now on get (the filter's settings).
  void SetMediaSettings(const MediaSrcSettings& settings) { mediaSettings_ = settings; }
  const MediaSrcSettings& GetMediaSettings() const { return mediaSettings_; }
  // The HTTP tunnels of the handlers made from now on.
  void SetTunnelOptions(const HTTPTunnelOptions& options, TunnelRepostPolicy repost) {
    tunnelOptions_ = options;
    tunnelRepost_ = repost;
  }

 private:
  MediaSrcSettings mediaSettings_;
  HTTPTunnelOptions tunnelOptions_;
  TunnelRepostPolicy tunnelRepost_ = TunnelRepostPolicy::kKeepPost;
};

using SessionPartsFactory = std::function<std::unique_ptr<SessionParts>()>;
// Installs the factory every new session takes its parts from; null restores the production one.
void SetSessionPartsFactory(SessionPartsFactory factory);
std::unique_ptr<SessionParts> MakeSessionParts();
