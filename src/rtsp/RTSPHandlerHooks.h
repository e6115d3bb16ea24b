#pragma once
// The pieces RTSPHandler drives that are built elsewhere, as small interfaces: authentication
// (the 401 procedure), the HTTP tunnel's connections, and the RTCP side (readers, sender and the
// session's RTCP data). A handler made without them still speaks RTSP over TCP: requests go
// without credentials and a 401 is final, tunnelled kinds fail to connect, RTCP ports are held
// open but not read, and interleaved RTCP is dropped.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtsp/RTSPHandlerOptions.h"

class Authenticator;
class IConnection;
class IRTCPSink;
class RTSPRequest;
class RTSPResponse;
class Rc;
struct NetContext;

// The 401 procedure and the credentials of requests. Every call comes from inside the handler's
// Send, under its send lock, on the thread that sends.
class IRTSPAuthHook {
 public:
  virtual ~IRTSPAuthHook() = default;

  // The request as it is about to be sent (a copy of the caller's): may receive credentials once
  // a challenge has been met. context.method names the request's method.
  virtual void AddCredentials(RTSPRequest& copy, NetContext& context) = 0;

  // Sends a retry: writes `copy` (with the CSeq it now carries) and returns the answer to it,
  // waiting on the interleaved reader where the handler's Send would; none when nothing came.
  // For the tunnel it reopens the POST of the same send connection first.
  using Resend = std::function<std::unique_ptr<RTSPResponse>(const RTSPRequest& copy, int32_t cseq, bool& timedOut)>;
  // `challenge` answered `original` (the request without credentials) with 401. Runs the retries
  // (renumbering copies of `original`, adding credentials, asking the user) through resend and
  // returns the final response: a 401 when it gave up, none when a retry got no answer.
  virtual std::unique_ptr<RTSPResponse> OnUnauthorized(const RTSPRequest& original,
                                                       std::unique_ptr<RTSPResponse> challenge, NetContext& context,
                                                       const Resend& resend) = 0;

  // A final 200: false when its Authentication-Info does not check out; the handler then drops
  // the response as if none had come.
  virtual bool CheckAuthenticationInfo(const RTSPResponse& response, NetContext& context) = 0;

  // From the handler's Close, on any thread: a prompt waiting for the user gives up now.
  virtual void Cancel() {}

  // The session moved to another server (a redirect): the last challenge is not its.
  virtual void ForgetServer() {}

  // The authenticator behind the RTSP requests, which the tunnel's HTTP requests share (realm,
  // nonce, nonce count); null when there is none to share.
  virtual Authenticator* SharedAuthenticator() { return nullptr; }
};

// What the two connections of one tunnel learn together; made anew at every connect.
struct TunnelPair {
  std::mutex lock;
  // A server certificate taken although it failed verification (the ignore option, or the
  // user's answer) for the GET: the only one the POST takes.
  std::string acceptedFingerprint;
  // The HTTP challenge the GET met (an Authenticator scheme; 0 none): the POST carries
  // credentials only for it.
  int32_t getScheme = 0;
  // The proxy's challenges to the GET, for the POST through the same proxy.
  std::vector<std::string> proxyChallenges;
};

// What the tunnel needs to make one of its two HTTP connections (channel 0 carries the server's
// replies, channel 1 the requests; the handler calls Connect(context, channel) on each).
struct TunnelSetup {
  const Rc* resources = nullptr;
  int32_t cookie = 0;  // drawn anew at every connect; ties the two connections together
  bool secure = false;
  uint32_t connectFlags = 0;              // bits 0, 3 and 4 of the context's connectFlags
  IRTSPAuthHook* authentication = nullptr;  // shared with the RTSP requests; may be null
  Authenticator* authenticator = nullptr;   // authentication's SharedAuthenticator()
  std::shared_ptr<TunnelPair> pair;         // the same for both connections of one connect
};
using TunnelFactory = std::function<std::unique_ptr<IConnection>(const TunnelSetup&)>;

// The RTCP socket of one UDP stream: the RTP client port + 1. Opened during the client port
// search, so a taken RTCP port moves the search on.
class IRTCPReader {
 public:
  virtual ~IRTCPReader() = default;
  // context is a copy whose client port of `mode` is already the RTCP port; the reader keeps its
  // own copy. False when the port cannot be had.
  virtual bool Open(const NetContext& context, int32_t mode) = 0;
  virtual void SetRemotePort(int32_t port) = 0;
  virtual bool SetSourceAddress(const std::string& address) = 0;
  // Read time-outs during a pause are expected.
  virtual void SetPaused(bool paused) = 0;
  // Any thread; ends the reading and closes the socket.
  virtual void Stop() = 0;
  // The socket the RTCP sender writes to (null before Open).
  virtual IConnection* Listener() = 0;
};

// The sender of receiver reports, created once every requested stream is set up.
struct RTCPSenderSetup {
  IConnection* controlConnection = nullptr;       // interleaved kinds: reports go on it
  std::array<IConnection*, 3> listeners{};        // kinds 1 and 4: video, audio, metadata RTCP sockets
  int32_t kind = 0;
  int32_t requestedMedia = 0;
  std::array<int32_t, 3> rtcpChannels{-1, -1, -1};  // interleaved: video, audio, metadata
};
class IRTCPSender {
 public:
  virtual ~IRTCPSender() = default;
  virtual void Start() = 0;
  virtual void SetPaused(bool paused) = 0;
  // Any thread.
  virtual void Stop() = 0;
};

struct RTSPHandlerHooks {
  RTSPHandlerOptions options;
  std::unique_ptr<IRTSPAuthHook> authentication;
  TunnelFactory makeTunnel;
  // The session's RTCP data: RTCP frames of the interleaved stream go here.
  IRTCPSink* rtcpSink = nullptr;
  // Every stream has sent BYE: read time-outs are expected.
  std::function<bool()> allSourcesEnded;
  // Null: a reader that only holds the port.
  std::function<std::unique_ptr<IRTCPReader>()> makeRtcpReader;
  // Null: no receiver reports are sent.
  std::function<std::unique_ptr<IRTCPSender>(const RTCPSenderSetup&)> makeRtcpSender;
};
