/*
 * Drives one RTSP session: InitStream for each medium, Describe (which connects and follows
 * redirects), Setup for each medium, Play and StartReading, ReceivePacket in a loop, then Teardown
 * and Close. Requests pass through Send, which holds sendLock_ for the whole exchange, retries
 * after a 401 included. Before a reader owns the stream the exchange reads its own answer; after
 * StartReading the answer comes through the parser's queue. state_ decides which calls are
 * allowed. Close may come from another thread while a call is blocked: it sets aborted_ and closes
 * the connections under it.
 */
#include "rtsp/RTSPHandler.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "log/Log.h"
#include "net/NetContext.h"
#include "net/SubSessionDesc.h"
#include "net/TCPClient.h"
#include "net/UDPListener.h"
#include "platform/credui/CredUI.h"
#include "platform/crypto/Crypto.h"
#include "platform/sock/Socket.h"
#include "resources/StringIds.h"
#include "rtp/AllocationGate.h"
#include "rtp/RTPPacket.h"
#include "rtsp/ControlUrl.h"
#include "rtsp/RTSPHeaders.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/RTSPResponse.h"
#include "session/ErrorCommand.h"
#include "session/MainThread.h"
#include "session/Rc.h"
#include "session/Redact.h"
#include "session/Report.h"
#include "session/TqEvents.h"

namespace {

// The position in this table is also the index into listeners_, rtcpReaders_ and receiveBuffers_:
// 0 video, 1 audio, 2 metadata. Changing the order here changes it for all of them at once, since
// they are indexed through IndexOf or a loop over this table.
constexpr int32_t kModes[3] = {kMediaModeVideo, kMediaModeAudio, kMediaModeMeta};
constexpr HRESULT kLoginFailed = MakeHResult(0x80040909u);
constexpr HRESULT kNotFound = MakeHResult(0x80040203u);
constexpr HRESULT kBasicRefused = MakeHResult(0x80040242u);
constexpr HRESULT kUntrustedCertificate = MakeHResult(0x80040241u);

// Categories of the posted errors: who found the failure.
constexpr int32_t kConnectCategory = 1;
constexpr int32_t kDescribeCategory = 2;
constexpr int32_t kSetupCategory = 3;
constexpr int32_t kPlayCategory = 55;
constexpr int32_t kPauseCategory = 56;
// The priority of a read thread's completion report; the session's end takes the same path.
constexpr int32_t kEndReportPriority = 20;

// Taken from the steady clock, so that setting the system time cannot lengthen or shorten the
// silence that ReceivePacket measures from the last PLAY.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes exactly one medium: a mask of several, or an unknown value, gives -1, which callers must
// check before indexing. The loops that accept masks test each bit against kModes instead.
int IndexOf(int32_t mode) {
  for (int i = 0; i < 3; ++i)
    if (mode == kModes[i]) return i;
  return -1;
}

uint32_t DrawRandom32() {
  uint32_t value = 0;
  // No entropy source: the ports still differ between handlers.
  if (!RandomBytes(&value, sizeof value))
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return value;
}

// The first "%i" or "%d" of a resource text, replaced by the number.
std::string FormatNumber(std::string text, int32_t value) {
  // The number is put in by hand rather than by printf, so other percent signs in a resource text
  // stay as they are. A text without either mark comes back unchanged.
  size_t at = text.find("%i");
  if (at == std::string::npos) at = text.find("%d");
  if (at != std::string::npos) text.replace(at, 2, std::to_string(value));
  return text;
}

// How a SETUP of this kind asks for the media, as the 461 message names it.
const char* TransportName(int32_t kind) {
  if (kind == 1) return "RTP/AVP (UDP unicast)";
  if (kind == 4) return "RTP/AVP (UDP multicast)";
  return "RTP/AVP/TCP (interleaved)";
}

bool ContainsNoCase(std::string_view text, std::string_view word) {
  // Written as a sum so that a word longer than the text ends the loop at once; subtracting the
  // sizes would wrap around, as they are unsigned.
  for (size_t at = 0; at + word.size() <= text.size(); ++at)
    if (rtsp::StartsWithNoCase(text.substr(at), word)) return true;
  return false;
}

std::string SafeText(std::string_view text) {
  char buf[256];
  return LogSafe(RedactAddress(text).c_str(), buf, sizeof buf);
}

// Holds the RTCP port of a UDP stream so that the port search sees it taken, until the RTCP
// reader proper takes its place.
class PortHoldingReader final : public IRTCPReader {
 public:
  // The context is copied because Connect keeps a pointer to the one it is given, while the one
  // passed in by OpenRtcpReader is a local that ends with that call.
  bool Open(const NetContext& context, int32_t mode) override {
    context_ = context;
    return listener_.Connect(&context_, static_cast<unsigned>(mode));
  }
  void SetRemotePort(int32_t port) override { listener_.SetRemotePort(port); }
  bool SetSourceAddress(const std::string& address) override { return listener_.SetSourceAddress(address); }
  void SetPaused(bool paused) override { listener_.SetPaused(paused); }
  void Stop() override { listener_.Close(); }
  IConnection* Listener() override { return &listener_; }

 private:
  NetContext context_;  // before the listener, which points at it
  UDPListener listener_;
};

}  // namespace

// parser_ is built from hooks_.rtcpSink, so hooks_ must be declared before parser_ in the class:
// members are initialised in the order of their declaration, not of this list.
RTSPHandler::RTSPHandler(NetContext& context, int32_t transportKind, MainThread& session, const Rc* resources,
                         RTSPHandlerHooks hooks)
    : context_(context),
      kind_(transportKind),
      session_(session),
      resources_(resources),
      hooks_(std::move(hooks)),
      parser_(hooks_.rtcpSink),
      random_(DrawRandom32()) {
  // The address fills in the context. User name, password and path replace what the caller put
  // there only when the address has them; if it cannot be split, the failure is logged and the
  // context keeps the caller's values.
  rtsp::UrlParts parts;
  int error = 0;
  if (rtsp::CrackUrl(context_.url, parts, error)) {
    context_.port = parts.port;
    context_.host = parts.host;
    if (parts.hasUserName) context_.userName = parts.userName;
    if (parts.hasPassword) context_.password = parts.password;
    if (!parts.path.empty()) context_.path = parts.path;
  } else {
    TQLOG_ERROR(0, "InterpretURL", "InternetCrackUrl fail, e=%d", error);
  }
  // The session wrote the address with "http", so an RTSP address without a port reads as 80.
  if (context_.port == 0 || context_.port == 80) context_.port = IsTunnel() ? 80 : rtsp::kDefaultRtspPort;
  // The callback captures this, so the destructor takes it out again before the members go.
  parser_.SetReplyNotify([this] { OnServerRequest(); });
}

RTSPHandler::~RTSPHandler() {
  {
    // With the state at none, a read thread that calls ReceivePacket again gets -1 instead of
    // starting a new wait.
    std::lock_guard handler(handlerLock_);
    state_ = kStateNone;
    firstReadDone_ = false;
  }
  Close();
  // Close joins the control reader too, but returns early when the handler is already closed, and
  // the join is skipped when Close runs on the reader itself. This call covers both cases, as
  // destroying a joinable std::thread would end the process.
  StopControlReader();
  parser_.SetReplyNotify(nullptr);
  // The order matters: the RTCP sender was given bare pointers to the readers' listeners or to the
  // control connection, so it goes before the readers and the connections.
  rtcpSender_.reset();
  for (auto& reader : rtcpReaders_) reader.reset();
  for (auto& listener : listeners_) listener.reset();
  send_ = nullptr;
  receive_ = nullptr;
  tcp_ = nullptr;
  sendOwned_.reset();
  receiveOwned_.reset();
}

// Kinds 3 and 5 run over HTTP, 5 with TLS; 1 is UDP unicast and 4 UDP multicast. Whatever is
// neither tunnel nor UDP is treated as RTP interleaved on a plain TCP connection.
bool RTSPHandler::IsTunnel() const { return kind_ == 3 || kind_ == 5; }

bool RTSPHandler::IsUdp() const { return kind_ == 1 || kind_ == 4; }

// Returns a reference into context_, so writing to it changes the port that the listener opens and
// that SETUP announces. Anything that is neither audio nor video gets the third port.
int32_t& RTSPHandler::ClientPort(int32_t mode) {
  if (mode & kMediaModeAudio) return context_.clientPort2;
  if (mode & kMediaModeVideo) return context_.clientPort1;
  return context_.clientPort4;
}

std::string RTSPHandler::Message(int32_t id) const { return resources_ ? resources_->GetString(id) : std::string(); }

std::string RTSPHandler::Message(int32_t id, std::initializer_list<std::string_view> args) const {
  return resources_ ? resources_->Format(id, args) : std::string();
}

void RTSPHandler::PostError(int32_t category, HRESULT code, int32_t messageId, int32_t titleId) {
  session_.PostCommand(std::make_unique<ErrorCommand>(category, code, messageId, titleId));
}

void RTSPHandler::PostErrorText(int32_t category, HRESULT code, const std::string& text, int32_t titleId) {
  session_.PostCommand(std::make_unique<ErrorCommand>(category, code, text, titleId));
}

std::string RTSPHandler::GetSessionId() const {
  std::lock_guard id(idLock_);
  return sessionId_;
}

HRESULT RTSPHandler::InitStream(int32_t mode) {
  std::lock_guard handler(handlerLock_);
  // The media asked for are collected here, and later steps compare setUpMedia_ with this mask:
  // the RTCP sender starts, and interleaved reading begins, only once every requested medium is
  // set up. All InitStream calls therefore belong before the first Setup.
  requestedMedia_ |= mode;
  const int32_t r = std::uniform_int_distribution<int32_t>(0, 32767)(random_);
  // Spreads the draw over 30764 ports and then rounds up to an even number, as RTP takes the even
  // port and RTCP the odd one after it. A draw of 16384 gives 16384 * 30764 / 32768 = 15382 above
  // the first port; the largest product, about 1.008e9, still fits 32 bits.
  int32_t port = kFirstClientPort + r * 30764 / 32768;
  if (port & 1) ++port;
  ClientPort(mode) = port;
  return S_OK;
}

bool RTSPHandler::Connect() {
  static constexpr const char* kLabel = "RTSPHandler::Connect";
  std::lock_guard send(sendLock_);
  // Close takes connectionLock_ first and sendLock_ second, the reverse of this method. Only
  // trying the lock keeps the two from waiting for each other forever; if it is taken, this
  // connect gives up.
  std::unique_lock connection(connectionLock_, std::try_to_lock);
  // A Close in progress, or one that came first: the abort wins.
  if (!connection.owns_lock() || aborted_) return false;
  closed_ = false;
  TunnelSetup tunnel;
  tunnel.resources = resources_;
  tunnel.cookie = static_cast<int32_t>(DrawRandom32());
  tunnel.secure = kind_ == 5;
  // Passes on bits 0, 3 and 4 only: prompts allowed, no certificate question, ignore certificate
  // errors.
  tunnel.connectFlags = context_.connectFlags & 0x19u;
  tunnel.authentication = hooks_.authentication.get();
  tunnel.authenticator = tunnel.authentication ? tunnel.authentication->SharedAuthenticator() : nullptr;
  // Both halves of a tunnel are made from this one setup, so they share the cookie by which the
  // server joins them, the pair and the authenticator. Each Connect, and so each redirect hop,
  // draws a new cookie and a new pair.
  tunnel.pair = std::make_shared<TunnelPair>();

  std::unique_ptr<IConnection> first;
  TCPClient* tcp = nullptr;
  if (IsTunnel()) {
    if (hooks_.makeTunnel) first = hooks_.makeTunnel(tunnel);
  } else {
    auto client = std::make_unique<TCPClient>();
    tcp = client.get();
    first = std::move(client);
  }
  if (!first) {
    TQLOG_ERROR(0, kLabel, "No HTTP tunnel for transport kind %d", static_cast<int>(kind_));
    PostError(kConnectCategory, kConnectionError, IDS_STREAM_UNAVAILABLE, IDS_CONNECTION_ERROR_TITLE);
    return false;
  }
  // Published before connecting, so that Close can cut the connect short.
  std::unique_ptr<IConnection> oldReceive = std::move(receiveOwned_);
  std::unique_ptr<IConnection> oldSend = std::move(sendOwned_);
  receiveOwned_ = std::move(first);
  tcp_ = tcp;
  receive_ = receiveOwned_.get();
  send_ = receiveOwned_.get();
  parser_.Reset();
  connection.unlock();
  // Connections left from an earlier hop are destroyed only now, when receive_ and send_ no longer
  // point at them and the lock is free, so that a Close is not held up by their shutdown.
  oldSend.reset();
  oldReceive.reset();

  const bool connected = receive_.load()->Connect(&context_, 0);
  // The connect ran on this thread: its error is still the thread's.
  const int socketError = connected ? 0 : NetConnection::LastSocketError();
  // Besides HTTP statuses this can hold the two codes for a refused Basic login and an untrusted
  // certificate. The status is examined before the result of the connect, so that the user gets
  // the precise reason rather than the general message at the end.
  const uint32_t status = context_.lastStatus;
  if (status == 401) {
    PostError(kConnectCategory, kLoginFailed, IDS_WRONG_CREDENTIALS, IDS_LOGIN_FAILED);
    return false;
  }
  if (status == 404) {
    PostError(kConnectCategory, kNotFound, IDS_STREAM_NOT_FOUND, IDS_NOT_FOUND_404);
    return false;
  }
  if (status == 410) {
    PostError(kConnectCategory, kNotFound, IDS_RESOURCE_GONE, IDS_HTTP_ERROR_TITLE);
    return false;
  }
  if (status == 407) {
    // The proxy's refusal, not the server's: its own words, so that the right login is mended.
    PostError(kConnectCategory, kLoginFailed, IDS_PROXY_LOGIN_FAILED, IDS_LOGIN_FAILED);
    return false;
  }
  // Catches the 4xx statuses not handled above, which have texts of their own; a 403, for
  // instance, gets the general text with its number put in. A new special case must stand before
  // this one.
  if (status >= 400 && status <= 499) {
    PostErrorText(kConnectCategory, kNotFound, FormatNumber(Message(IDS_HTTP_ERROR_CODE), static_cast<int32_t>(status)),
                  IDS_HTTP_ERROR_TITLE);
    return false;
  }
  if (status == static_cast<uint32_t>(kBasicRefused)) {
    PostError(kConnectCategory, kBasicRefused, IDS_BASIC_AUTH_NOT_ALLOWED, IDS_BASIC_AUTH_NOT_ALLOWED);
    return false;
  }
  if (status == 302) {
    PostError(kConnectCategory, kConnectionError, IDS_STREAM_UNAVAILABLE, IDS_CONNECTION_ERROR_TITLE);
    return false;
  }
  if (!connected) {
    if (status == static_cast<uint32_t>(kUntrustedCertificate)) {
      PostError(kConnectCategory, kUntrustedCertificate, IDS_UNTRUSTED_CERTIFICATE, IDS_UNTRUSTED_CERTIFICATE);
    } else if (tcp && !aborted_) {
      PostConnectFailure(socketError);
    } else {
      PostError(kConnectCategory, kConnectionError, IDS_STREAM_UNAVAILABLE, IDS_CONNECTION_ERROR_TITLE);
    }
    return false;
  }
  if (IsTunnel()) {
    // The first connection carries the replies; a second one carries the requests.
    std::unique_ptr<IConnection> second = hooks_.makeTunnel(tunnel);
    // The bare pointer is taken before the move into sendOwned_ and serves for the connect below.
    // It is null when the factory made no connection, which counts as a failed connect.
    IConnection* requests = second.get();
    {
      // Published before its own connect, like the first half, so that Close can cut it short. The
      // lock is only tried, for the same reason as above; on failure the second half is destroyed
      // without having been connected.
      std::unique_lock again(connectionLock_, std::try_to_lock);
      if (!again.owns_lock() || aborted_) return false;
      sendOwned_ = std::move(second);
      send_ = sendOwned_.get();
    }
    if (!requests || !requests->Connect(&context_, 1)) {
      PostError(kConnectCategory, kConnectionError, IDS_STREAM_UNAVAILABLE, IDS_CONNECTION_ERROR_TITLE);
      return false;
    }
  }
  return send_ && receive_;
}

// Picks the most helpful message for a plain TCP connection that failed: refused (with host and
// port), name not found, or the general one. The host is cleaned and redacted for the log, while
// the message to the user shows it as it was given.
void RTSPHandler::PostConnectFailure(int socketError) {
  static constexpr const char* kLabel = "RTSPHandler::Connect";
  const std::string host = SafeText(context_.host);
  if (socketError == ECONNREFUSED) {
    TQLOG_ERROR(0, kLabel, "%s refused the connection on port %d", host.c_str(), static_cast<int>(context_.port));
    PostErrorText(kConnectCategory, kConnectionError,
                  Message(IDS_CONNECTION_REFUSED, {context_.host, std::to_string(context_.port)}),
                  IDS_CONNECTION_ERROR_TITLE);
  } else if (tcp_ && tcp_->NameUnresolved()) {
    TQLOG_ERROR(0, kLabel, "The name %s could not be resolved: %s", host.c_str(), SocketErrorText(socketError).c_str());
    PostErrorText(kConnectCategory, kConnectionError, Message(IDS_HOST_NOT_FOUND, {context_.host}),
                  IDS_CONNECTION_ERROR_TITLE);
  } else {
    PostError(kConnectCategory, kConnectionError, IDS_STREAM_UNAVAILABLE, IDS_CONNECTION_ERROR_TITLE);
  }
}

std::string RTSPHandler::PresentationUrl() const {
  return rtsp::RtspAuthority(context_.host, context_.port) + context_.path;
}

std::string RTSPHandler::BuildControlUrl(const std::string& control) {
  return rtsp::BuildControlUrl(rtsp::RtspAuthority(context_.host, context_.port), context_.path, context_.baseUrl,
                               control);
}

// Takes the server's own words first, then the status number, then a general text. A 503 keeps its
// words, even empty ones, and gets the hint about too many clients on a second line.
std::string RTSPHandler::ErrorText(const std::string& statusText, int32_t statusCode) const {
  if (statusCode == 503) return statusText + "\r\n" + Message(IDS_TOO_MANY_CLIENTS);
  if (!statusText.empty()) return statusText;
  if (statusCode != 0) return FormatNumber(Message(IDS_RTSP_ERROR_CODE), statusCode);
  return Message(IDS_UNKNOWN_RTSP_ERROR);
}

std::string RTSPHandler::ResponseErrorText(const RTSPResponse& response, bool timedOut) const {
  return timedOut ? Message(IDS_RESPONSE_TIMEOUT) : ErrorText(response.GetStatusText(), response.GetStatusCode());
}

RTSPHandler::ResponsePtr RTSPHandler::Exchange(const RTSPRequest& request, bool waitForResponse, bool& timedOut,
                                               bool& sendFailed, int32_t cseq) {
  timedOut = false;
  sendFailed = false;
  IConnection* receive = receive_;
  // Read once, since StartReading can change the flag on a read thread in the middle of the
  // exchange. Sending and the wait below must agree on who reads the stream.
  const bool readerOwns = readerOwnsStream_;
  ResponsePtr response = request.Send(send_, receive, parser_, waitForResponse, IsTunnel(), context_.connectTimeoutMs,
                                      timedOut, sendFailed, kind_, readerOwns, cseq);
  if (!waitForResponse) return nullptr;
  // Once a reader owns the stream, the answer comes through its queue; an answer that does not
  // come in time is a time-out like any other.
  if (!response && receive && readerOwns && !sendFailed && !timedOut)
    response = parser_.WaitForResponse(cseq, context_.connectTimeoutMs, &timedOut);
  return response;
}

void RTSPHandler::FlushReplies() {
  IConnection* send = send_;
  if (!send) return;
  int result = 0;
  // The replies leave the parser before they are written, so the ones after a failed write are
  // dropped and not tried again.
  for (const std::string& reply : parser_.TakeReplies()) {
    if (!WriteRTSPText(*send, reply, IsTunnel(), result)) break;
  }
}

RTSPHandler::ResponsePtr RTSPHandler::Send(const RTSPRequest& request, bool waitForResponse, bool& timedOut,
                                           int32_t cseq) {
  static constexpr const char* kLabel = "RTSPHandler::Send";
  // Held from the first write to the last retry, a login prompt included, so that requests of two
  // threads cannot mix on the connection. A keep-alive that falls due meanwhile waits here.
  std::lock_guard send(sendLock_);
  IRTSPAuthHook* auth = hooks_.authentication.get();
  bool sendFailed = false;
  ResponsePtr response;
  if (auth) {
    // Only the copy is signed. The original stays without credentials, because OnUnauthorized
    // builds each retry from it.
    RTSPRequest copy = request;
    auth->AddCredentials(copy, context_);
    response = Exchange(copy, waitForResponse, timedOut, sendFailed, cseq);
  } else {
    response = Exchange(request, waitForResponse, timedOut, sendFailed, cseq);
  }
  if (!waitForResponse) {
    // The request has gone out and its answer is still to come; the parser is told this CSeq so
    // that nobody is left to collect the answer.
    parser_.IgnoreResponse(cseq);
    return nullptr;
  }
  if (response && response->GetStatusCode() == 401 && auth) {
    // The retry goes through Exchange and not Send, because sendLock_ is held already. The hook
    // calls this once for each signed copy, with the copy's own CSeq.
    const IRTSPAuthHook::Resend resend = [this](const RTSPRequest& copy, int32_t retryCseq, bool& retryTimedOut) {
      // The tunnel reopens its POST in the same connection object: whatever holds it stays valid.
      IConnection* requests = IsTunnel() ? send_.load() : nullptr;
      // Under this policy the POST is renewed before every retry. Otherwise the retry goes out on
      // the POST in place, which is renewed only when the write fails.
      if (requests && hooks_.options.tunnelRepost == TunnelRepostPolicy::kReopenPost) {
        TQLOG_INFO(0, kLabel, "Got 401 response when running over http.");
        requests->Connect(&context_, 1);
      }
      bool failed = false;
      ResponsePtr answer = Exchange(copy, true, retryTimedOut, failed, retryCseq);
      if (!answer && failed && requests && !aborted_) {
        // The POST took no more: a new one carries the retry.
        TQLOG_INFO(0, kLabel, "Got 401 response when running over http: the request goes on a new POST");
        if (requests->Connect(&context_, 1)) answer = Exchange(copy, true, retryTimedOut, failed, retryCseq);
      }
      return answer;
    };
    response = auth->OnUnauthorized(request, std::move(response), context_, resend);
  }
  // Requests the server sent while we waited are answered now, not with the next request.
  FlushReplies();
  // A null response can mean that the stream broke the framing; then both connections are closed.
  // Callers see null in either case and use timedOut to choose their message.
  if (!response) {
    DropOnFramingError();
    return nullptr;
  }
  if (response->GetStatusCode() == 200) {
    if (auth && !auth->CheckAuthenticationInfo(*response, context_)) {
      TQLOG_INFO(0, kLabel,
                 "The server has returned an Authentication Info-header with an incorrect digest response. The "
                 "connection will be closed.");
      return nullptr;
    }
    int32_t rtpPort = -1;
    int32_t rtcpPort = -1;
    // SETUP answers name the server's ports here. Setup later hands the RTCP port to the RTCP
    // reader; an answer without ports leaves the earlier value in place.
    if (response->GetServerPorts(rtpPort, rtcpPort) && rtcpPort > 0) context_.remotePort = rtcpPort;
  } else {
    TQLOG_INFO(0, kLabel, "Response was not OK %d", static_cast<int>(response->GetStatusCode()));
  }
  return response;
}

void RTSPHandler::DropOnFramingError() {
  const rtsp::FramingError error = parser_.LastError();
  if (error == rtsp::FramingError::kNone) return;
  // The stream can no longer be split into messages: the server learns at once that we left.
  TQLOG_ERROR(0, "RTSPHandler", "Closing the RTSP connection: %s", rtsp::FramingErrorText(error));
  // On plain TCP both pointers name the same connection, so it is closed twice; in a tunnel they
  // are the two halves.
  if (IConnection* receive = receive_) receive->Close();
  if (IConnection* send = send_) send->Close();
}

void RTSPHandler::OnServerRequest() {
  // On the reader of the control connection: the reply goes out with a keep-alive, sent by the
  // session thread that owns the send path. Elsewhere Send writes it when its exchange ends.
  if (readerOwnsStream_) session_.PostReplacing(std::make_unique<KeepAliveCommand>(session_.GetTime()));
}

void RTSPHandler::PostEnd(HRESULT code) {
  auto report = std::make_unique<Report>(0, kEndReportPriority);
  report->result = code;
  session_.PostCommand(std::move(report));
}

void RTSPHandler::OnConnectionLost() { parser_.Abort(); }

void RTSPHandler::ReadControl() {
  // Runs on its own thread, for UDP transports only: media arrive elsewhere, so someone must
  // collect answers and notice that the server has gone. Interleaved and tunnelled sessions need
  // no such thread, as ReceiveInterleaved reads the same stream.
  IConnection* receive = receive_;
  while (receive && !aborted_) {
    const int32_t n = parser_.ReadMessage(*receive, context_.connectTimeoutMs);
    // A time-out is normal here, since the control connection is silent between keep-alives. Only
    // a real error leaves the loop.
    if (n >= 0 || n == IConnection::kReadTimeout) continue;
    if (aborted_) return;  // our own Close
    DropOnFramingError();
    TQLOG_ERROR(0, "RTSPHandler::ReadControl", "The RTSP connection was lost");
    OnConnectionLost();
    PostEnd(kEventReadError);
    return;
  }
}

void RTSPHandler::StopControlReader() {
  // A thread that joins itself gets an exception from std::thread, so a call made on the reader's
  // own thread leaves the join to a later one.
  if (controlReader_.joinable() && controlReader_.get_id() != std::this_thread::get_id()) controlReader_.join();
}

bool RTSPHandler::TakeRedirect(const RTSPResponse& response) {
  const int32_t status = response.GetStatusCode();
  // Tunnels are never redirected here; their redirect answer stands and Describe reports it.
  if (IsTunnel() || (status != 301 && status != 302 && status != 303 && status != 307)) return false;
  const std::string location = response.GetHeader("Location");
  if (location.size() <= 7 || !rtsp::StartsWithNoCase(location, "rtsp://")) return false;
  rtsp::UrlParts parts;
  int error = 0;
  // The splitter reads the address as the session writes it, with "http".
  if (!rtsp::CrackUrl("http" + location.substr(4), parts, error) || parts.host.empty()) return false;
  TQLOG_INFO(0, "RTSPHandler::Describe", "Redirected (%d) to %s", static_cast<int>(status), SafeText(location).c_str());
  // Split as an http address, a Location without a port can read as 80, so both 0 and 80 become
  // the RTSP default.
  const int32_t port = parts.port == 0 || parts.port == 80 ? rtsp::kDefaultRtspPort : parts.port;
  // Credentials given for one server never go to another that a redirect names: the new server
  // gets only what the Location carries, or asks for its own.
  if (!rtsp::EqualsNoCase(parts.host, context_.host) || port != context_.port) {
    credui::WipeString(context_.userName);
    context_.password.Clear();
    context_.credentialsEntered = false;
    if (hooks_.authentication) hooks_.authentication->ForgetServer();
  }
  context_.host = parts.host;
  context_.port = port;
  if (parts.hasUserName) context_.userName = parts.userName;
  if (parts.hasPassword) context_.password = parts.password;
  context_.path = parts.path;
  return true;
}

HRESULT RTSPHandler::Describe() {
  // RFC 2326 11.3: the presentation may have moved; a few hops, then the last answer stands.
  static constexpr int kMaxRedirects = 4;
  context_.method = "DESCRIBE";
  ResponsePtr response;
  for (int hop = 0;; ++hop) {
    if (!Connect()) return E_FAIL;
    std::string url = PresentationUrl();
    // A track selection is the client's business; one inside the query is the server's.
    const size_t track = url.find("/trackID=");
    if (track != std::string::npos && track > 0 && track < url.find('?')) url.resize(track);
    int32_t cseq = 0;
    const RTSPRequest request = RTSPRequest::Describe(url, cseq);
    TQLOG_INFO(0, "", "SEND DESCRIBE 1");
    bool timedOut = false;
    response = Send(request, true, timedOut, cseq);
    if (!response) {
      if (!aborted_) {
        TQLOG_ERROR(0, "", "Response was NULL");
        PostError(kDescribeCategory, kConnectionError, timedOut ? IDS_RESPONSE_TIMEOUT : IDS_NO_RESPONSE,
                  IDS_CONNECTION_ERROR_TITLE);
      }
      return kConnectionError;
    }
    // Hops count from 0, so at most four redirects are followed and five DESCRIBEs sent. A
    // redirect in the fifth answer falls through to the error branch for statuses other than 200.
    if (hop == kMaxRedirects || aborted_ || !TakeRedirect(*response)) break;
  }
  const int32_t status = response->GetStatusCode();
  if (status == 401) {
    PostErrorText(kDescribeCategory, kAccessDenied, ErrorText(response->GetStatusText(), status),
                  IDS_CONNECTION_ERROR_TITLE_2);
    TQLOG_INFO(0, "", "Access denied");
    return E_FAIL;
  }
  if (status != 200) {
    PostErrorText(kDescribeCategory, kConnectionError, ErrorText(response->GetStatusText(), status),
                  IDS_CONNECTION_ERROR_TITLE);
    TQLOG_INFO(0, "", "Response was not OK %d", static_cast<int>(status));
    return E_FAIL;
  }
  state_ = kStateDescribed;
  // The base that BuildControlUrl works with for the control addresses of later requests, so it
  // must be stored before the first Setup.
  context_.baseUrl = response->GetContentBase();
  {
    std::lock_guard handler(handlerLock_);
    sessionDescription_ = response->GetBody();
  }
  TQLOG_INFO(0, "", "SEND DESCRIBE: GOT CONTENT");
  return S_OK;
}

uint32_t RTSPHandler::GetSDP(char* buffer, uint32_t capacity) {
  std::lock_guard handler(handlerLock_);
  const auto length = static_cast<uint32_t>(sessionDescription_.size());
  // The capacity must exceed the length by at least one: 500 bytes need a buffer of 501, though no
  // terminator is written here. The length is returned in every case, so the caller must compare
  // it with the capacity to learn whether anything was copied.
  if (length >= capacity) {
    TQLOG_ERROR(0, "GetSDP", "SDP too big");
  } else if (buffer && length > 0) {
    std::memcpy(buffer, sessionDescription_.data(), length);
  }
  return length;
}

void RTSPHandler::SetRange(double start, double end) {
  std::lock_guard handler(handlerLock_);
  rangeStart_ = start;
  rangeEnd_ = end;
}

int64_t RTSPHandler::GetDuration() const {
  std::lock_guard handler(handlerLock_);
  if (rangeEnd_ == -1.0) return -1;
  // The range is in seconds and the result in units of 100 ns: a range from 10 to 70 gives 60 *
  // 1e7 = 600000000. An end of -1 marks a stream without a known end and gives -1.
  return static_cast<int64_t>((rangeEnd_ - rangeStart_) * 1e7);
}

int32_t RTSPHandler::OpenMediaListener(int32_t mode, bool fromTransport, const std::string& transport) {
  // For multicast the server chooses group and port, so both are taken from its Transport header
  // and replace what the context held. Without a port in the header it becomes 0.
  if (fromTransport && !transport.empty()) {
    const rtsp::TransportInfo info = rtsp::ParseTransport(transport);
    context_.multicastGroup = info.destination;
    ClientPort(mode) = info.port ? info.port->first : 0;
  }
  for (int i = 0; i < 3; ++i) {
    if ((mode & kModes[i]) == 0) continue;
    if (aborted_) return -1;
    if (!listeners_[i]) {
      listeners_[i] = std::make_unique<UDPListener>();
      const unsigned medium = static_cast<unsigned>(kModes[i]);
      listeners_[i]->SetMediaMode(medium);
    }
    // -2 says that the port itself cannot be used, and FindClientPort then moves on; -1 is any
    // other failure, which a different port would not mend.
    if (!listeners_[i]->Connect(&context_, static_cast<unsigned>(kModes[i])))
      return listeners_[i]->IsPortUsable() ? -1 : -2;
  }
  return 0;
}

bool RTSPHandler::OpenRtcpReader(int32_t mode) {
  for (int i = 0; i < 3; ++i) {
    if ((mode & kModes[i]) == 0 || !listeners_[i]) continue;
    if (aborted_) return false;
    NetContext copy;
    // No credentials: the RTCP reader answers no server.
    copy.host = context_.host;
    copy.multicastGroup = context_.multicastGroup;
    copy.multicastInterface = context_.multicastInterface;
    copy.remotePort = context_.remotePort;
    copy.connectTimeoutMs = context_.connectTimeoutMs;
    copy.clientPort1 = context_.clientPort1;
    copy.clientPort2 = context_.clientPort2;
    copy.clientPort4 = context_.clientPort4;
    int32_t& port = kModes[i] == kMediaModeAudio ? copy.clientPort2
                    : kModes[i] == kMediaModeVideo ? copy.clientPort1
                                                   : copy.clientPort4;
    // Only the copy's port goes up by one. The context keeps the even RTP port, which SETUP still
    // has to announce: 5000 for RTP gives 5001 for RTCP.
    ++port;
    TQLOG_INFO(0, "", "RTCP port for %s track: %d", MediaModeName(kModes[i]), static_cast<int>(port));
    std::unique_ptr<IRTCPReader> reader =
        hooks_.makeRtcpReader ? hooks_.makeRtcpReader() : std::make_unique<PortHoldingReader>();
    const bool opened = reader && reader->Open(copy, kModes[i]);
    if (!opened) {
      TQLOG_ERROR(0, "", "Could not initial RTCP reader for %s track on port %i. Is port taken?",
                  MediaModeName(kModes[i]), static_cast<int>(port));
    }
    // Stored even when opening failed; FindClientPort then removes it before trying the next pair.
    // Only the first matching medium is handled, so callers pass one at a time.
    rtcpReaders_[i] = std::move(reader);
    return opened;
  }
  return false;
}

bool RTSPHandler::FindClientPort(int32_t mode) {
  const int index = IndexOf(mode);
  for (int32_t attempt = 0; attempt < kPortAttempts; ++attempt) {
    int32_t& port = ClientPort(mode);
    // port refers to the context's own field, so each step of the search is seen by
    // OpenMediaListener and later by SETUP. Past the last port the search starts again at the
    // first, and the number of attempts ends it.
    if (port > kLastClientPort) port = kFirstClientPort;
    const int32_t opened = OpenMediaListener(mode, false, std::string());
    if (opened == -2) {
      port += 2;
      continue;
    }
    if (opened != 0) return false;
    // Both ports of a pair must open. If the RTP port is free but the RTCP port is taken, the
    // whole pair is given up, and the listener connects anew two ports higher.
    if (OpenRtcpReader(mode)) return true;
    // Only this stream's reader: the streams set up before keep theirs.
    if (index >= 0) rtcpReaders_[static_cast<size_t>(index)].reset();
    port += 2;
  }
  char text[128];
  std::snprintf(text, sizeof text, "Could not find an open client port between %d and %d.",
                static_cast<int>(kFirstClientPort), static_cast<int>(kLastClientPort));
  TQLOG_ERROR(0, "", "%s", text);
  PostErrorText(kSetupCategory, kConnectionError, text, 0);
  return false;
}

void RTSPHandler::CreateRtcpSender() {
  if (!hooks_.makeRtcpSender || rtcpSender_) return;
  RTCPSenderSetup setup;
  setup.kind = kind_;
  setup.requestedMedia = requestedMedia_;
  if (IsUdp()) {
    // The sender gets pointers it does not own: over UDP the RTCP readers' listeners, so that
    // reports leave from the port the server knows; otherwise the control connection together with
    // the channels the SETUP answers gave.
    for (size_t i = 0; i < 3; ++i) setup.listeners[i] = rtcpReaders_[i] ? rtcpReaders_[i]->Listener() : nullptr;
  } else {
    setup.controlConnection = send_;
    setup.rtcpChannels = parser_.GetRtcpChannels();
  }
  rtcpSender_ = hooks_.makeRtcpSender(setup);
  if (rtcpSender_) rtcpSender_->Start();
}

bool RTSPHandler::Setup(int32_t mode) {
  // state_ is compared by order here and in the other methods, so its constants must rise from
  // none through described and ready to playing.
  if (state_ < kStateDescribed) return false;
  if (readingStarted_) {
    TQLOG_ERROR(0, "", "Invalid operation. Setup request after started reading");
    return false;
  }
  // A medium nobody asked for counts as success, with no request sent, so a caller may run through
  // all of them.
  if ((requestedMedia_ & mode) == 0) return true;
  context_.method = "SETUP";
  const int index = IndexOf(mode);
  // For UDP unicast the request names our ports, so they must be open before it is built. For
  // multicast the listener has to wait for the answer.
  if (kind_ == 1 && !FindClientPort(mode)) return false;

  const std::string& control = mode == kMediaModeVideo   ? context_.videoControl
                               : mode == kMediaModeAudio ? context_.audioControl
                                                         : context_.metaControl;
  const std::string url = BuildControlUrl(control);
  int32_t cseq = 0;
  const RTSPRequest request = RTSPRequest::Setup(url, GetSessionId(), ClientPort(mode), kind_, cseq);
  bool timedOut = false;
  ResponsePtr response = Send(request, true, timedOut, cseq);
  if (!response) {
    TQLOG_ERROR(0, "", "Response was NULL");
    state_ = kStateNone;
    PostError(kSetupCategory, kConnectionError, timedOut ? IDS_RESPONSE_TIMEOUT : IDS_NO_RESPONSE,
              IDS_CONNECTION_ERROR_TITLE);
    return false;
  }
  if (response->GetStatusCode() != 200) {
    // 461: the server carries the media some other way; the text names the way we asked for.
    const std::string text = response->GetStatusCode() == 461
                                 ? Message(IDS_TRANSPORT_UNSUPPORTED, {TransportName(kind_)})
                                 : ResponseErrorText(*response, timedOut);
    PostErrorText(kSetupCategory, kConnectionError, text, IDS_CONNECTION_ERROR_TITLE);
    TQLOG_INFO(0, "", "Response was not OK %d", static_cast<int>(response->GetStatusCode()));
    return false;
  }

  const std::string sessionValue = response->GetHeader("Session");
  const std::optional<rtsp::SessionInfo> session = rtsp::ParseSession(sessionValue);
  {
    std::lock_guard id(idLock_);
    // The first SETUP must bring a session id, which PLAY, PAUSE and TEARDOWN then carry. Later
    // answers may leave it out, and an id in them does not replace the first.
    if (sessionId_.empty()) {
      if (!session) {
        TQLOG_INFO(0, "", "session id is null");
        return false;
      }
      sessionId_ = session->id;
    }
  }

  const std::string transport = response->GetHeader("Transport");
  const rtsp::TransportInfo info = rtsp::ParseTransport(transport);
  if (!IsUdp()) {
    int32_t rtp = -1;
    int32_t rtcp = -1;
    // Interleaved media are told apart by channel number alone, so an answer without usable
    // channels fails the SETUP.
    if (!response->GetIdRtp(rtp, rtcp)) {
      TQLOG_ERROR(0, "", "failed to parse and set streams ID");
      return false;
    }
    if (!parser_.SetChannelIds(static_cast<unsigned>(mode), rtp, rtcp)) {
      TQLOG_ERROR(0, "", "failed to set streams ID - media mode corrupt");
      return false;
    }
  } else {
    if (kind_ == 4 && OpenMediaListener(mode, true, transport) != 0) return false;
    // Datagrams are taken from the server only: the Transport's source, else the RTSP peer.
    const std::string source = !info.source.empty() ? info.source : tcp_ ? tcp_->PeerAddress() : std::string();
    if (index >= 0 && listeners_[static_cast<size_t>(index)] && !source.empty())
      listeners_[static_cast<size_t>(index)]->SetSourceAddress(source);
  }

  const std::optional<uint32_t> timeout = session ? session->timeoutSec : std::nullopt;
  keepAliveIntervalMs_ = rtsp::KeepAliveIntervalMs(timeout);
  // Without a time-out the server keeps its default (RFC 2326 12.37): no error.
  if (!timeout && ContainsNoCase(sessionValue, "timeout")) {
    TQLOG_ERROR(0, "", "Failed to parse keep-alive interval");
  } else if (!timeout) {
    TQLOG_INFO(0, "", "No session time-out given: keep-alives every %d ms", static_cast<int>(keepAliveIntervalMs_));
  }

  setUpMedia_ |= mode;
  if (!IsUdp()) {
    // Waits for the last requested medium, because the sender takes the parser's RTCP channels
    // when it is made and would miss those of later SETUPs.
    if (setUpMedia_ == requestedMedia_) CreateRtcpSender();
  } else {
    if (kind_ == 4) OpenRtcpReader(mode);
    for (int i = 0; i < 3; ++i) {
      if ((mode & kModes[i]) == 0 || !rtcpReaders_[i]) continue;
      // Uses the RTCP port that Send took from this answer. The source address below limits the
      // reader to the same server as the media listener.
      rtcpReaders_[i]->SetRemotePort(context_.remotePort);
      const std::string source = !info.source.empty() ? info.source : tcp_ ? tcp_->PeerAddress() : std::string();
      if (!source.empty()) rtcpReaders_[i]->SetSourceAddress(source);
      break;
    }
    if (setUpMedia_ == requestedMedia_) CreateRtcpSender();
  }
  state_ = kStateReady;
  return true;
}

// Tells the control connection, the RTCP readers and the RTCP sender together whether silence is
// to be expected. It does not touch state_, which ReceivePacket goes by.
void RTSPHandler::SetPausedMarks(bool paused) {
  if (IConnection* receive = receive_) receive->SetPaused(paused);
  for (auto& reader : rtcpReaders_)
    if (reader) reader->SetPaused(paused);
  if (rtcpSender_) rtcpSender_->SetPaused(paused);
}

HRESULT RTSPHandler::Play(int64_t start, int64_t stop) {
  static constexpr const char* kLabel = "RTSPHandler::Play";
  if (state_ < kStateReady) return E_FAIL;
  // Both times at -1 mean "go on where it was paused": PLAY then carries no Range. While already
  // playing there is nothing to do, and 1 is returned, which is no failure to FAILED.
  const bool resume = start == -1 && stop == -1;
  if (state_ == kStatePlaying) {
    if (resume) return 1;
    int32_t refused = 0;
    // A server that cannot pause the media (live cameras often cannot) takes the PLAY while
    // playing (RFC 2326 10.5): the new position goes out without the pause.
    if (FAILED(SendPause(true, refused)) && refused == 0) return E_FAIL;
  }
  context_.method = "PLAY";
  SetPausedMarks(false);
  const std::string url = BuildControlUrl(context_.sessionUrl);
  int32_t cseq = 0;
  RTSPRequest request = RTSPRequest::Play(url, GetSessionId(), cseq);
  {
    std::lock_guard handler(handlerLock_);
    // Whether the stream is live is known only from the Range in a PLAY answer, so the first PLAY
    // sends a position. The option takes effect from the next PLAY after an answer that said live.
    const LiveRangePolicy live = lastPlayLive_ ? hooks_.options.liveRange : LiveRangePolicy::kPosition;
    if (!resume && live == LiveRangePolicy::kNow) {
      request.AddHeader("Range: ", "npt=now-");
    } else if (!resume && live == LiveRangePolicy::kPosition) {
      double startSec = static_cast<double>(start) / 1e7 + rangeStart_;
      double endSec = static_cast<double>(stop) / 1e7 + rangeStart_;
      // Times arrive in units of 100 ns, counted from the start of the range. With a range of 10
      // to 12 seconds, a start of 50000000 is 10 + 5 = 15, past the end, and becomes 11.999. A
      // negative stop becomes -1.0 whatever the range start.
      if (rangeEnd_ > 0 && startSec >= rangeEnd_) startSec = rangeEnd_ - 0.001;
      if (stop < 0) endSec = -1.0;
      request.AddRange(startSec, endSec);
    }
    // Dropped before sending, so that GetRTPSegmentInfo fails until the new answer is in rather
    // than giving sequence numbers of the previous PLAY.
    lastPlayResponse_.reset();
  }
  bool timedOut = false;
  ResponsePtr response = Send(request, true, timedOut, cseq);
  {
    std::lock_guard handler(handlerLock_);
    if (response) lastPlayResponse_ = std::make_unique<RTSPResponse>(*response);
  }
  if (!response) {
    TQLOG_ERROR(0, kLabel, "Failed to get response");
    // Also when the reader owned the stream and the answer never came through it.
    PostError(kPlayCategory, kConnectionError, timedOut ? IDS_RESPONSE_TIMEOUT : IDS_NO_RESPONSE,
              IDS_CONNECTION_ERROR_TITLE);
    state_ = kStateNone;
    return kConnectionError;
  }
  const int32_t status = response->GetStatusCode();
  // The server rejects the range: the user is told, but the result is 1 and the state stays, so
  // that the session survives and another position can be tried.
  if (status == 457) {
    TQLOG_INFO(0, kLabel, "Invalid range for request");
    PostErrorText(kPlayCategory, 0, ErrorText(response->GetStatusText(), status), IDS_CONNECTION_ERROR_TITLE);
    return 1;
  }
  if (status == 412) {
    TQLOG_ERROR(0, kLabel, "Precondition failed (end-of-stream has been reached)");
    return E_FAIL;
  }
  if (status != 200) {
    TQLOG_INFO(0, kLabel, "Response was not OK %d", static_cast<int>(status));
    PostErrorText(kPlayCategory, kConnectionError, ErrorText(response->GetStatusText(), status),
                  IDS_CONNECTION_ERROR_TITLE);
    return kConnectionError;
  }
  {
    std::lock_guard handler(handlerLock_);
    const std::string range = response->GetHeader("Range");
    const auto parsed = range.empty() ? std::nullopt : rtsp::ParseRange(range);
    lastPlayLive_ = parsed && parsed->live;
  }
  // Stored before state_: a read thread that sees the playing state must find this PLAY's time, or
  // it would count the pause as silence and report a time-out.
  playingSince_ = NowNs();
  state_ = kStatePlaying;
  return S_OK;
}

HRESULT RTSPHandler::Pause() {
  int32_t refused = 0;
  return SendPause(false, refused);
}

HRESULT RTSPHandler::SendPause(bool quietRefusal, int32_t& refusedStatus) {
  static constexpr const char* kLabel = "RTSPHandler::Pause";
  refusedStatus = 0;
  if (state_ < kStateReady) return E_FAIL;
  // Already paused or never played: no request is sent, and 1 is returned.
  if (state_ == kStateReady) return 1;
  context_.method = "PAUSE";
  const std::string url = BuildControlUrl(context_.sessionUrl);
  int32_t cseq = 0;
  const RTSPRequest request = RTSPRequest::Pause(url, GetSessionId(), cseq);
  // Before the answer: read time-outs from now on are expected.
  SetPausedMarks(true);
  bool timedOut = false;
  ResponsePtr response = Send(request, true, timedOut, cseq);
  if (!response) {
    TQLOG_ERROR(0, kLabel, "Response was NULL");
    state_ = kStateNone;
    PostError(kPauseCategory, kConnectionError, timedOut ? IDS_RESPONSE_TIMEOUT : IDS_NO_RESPONSE,
              IDS_CONNECTION_ERROR_TITLE);
    return kConnectionError;
  }
  if (response->GetStatusCode() == 200) {
    if (IConnection* receive = receive_) receive->SetPaused(true);
    state_ = kStateReady;
    return S_OK;
  }
  const int32_t status = response->GetStatusCode();
  // Play asks for this when it only wants a new position. These statuses say that the method is
  // not available, so no error is posted and the status goes back through refusedStatus; Play then
  // sends its PLAY and clears the paused marks set above.
  if (quietRefusal && (status == 405 || status == 455 || status == 501)) {
    TQLOG_INFO(0, kLabel, "The server does not pause the media (%d)", static_cast<int>(status));
    refusedStatus = status;
    return kConnectionError;
  }
  TQLOG_INFO(0, kLabel, "PAUSE RESPONSE ERROR");
  PostErrorText(kPauseCategory, kConnectionError, ResponseErrorText(*response, timedOut), IDS_CONNECTION_ERROR_TITLE);
  TQLOG_INFO(0, kLabel, "Response was not OK %d", static_cast<int>(response->GetStatusCode()));
  return kConnectionError;
}

bool RTSPHandler::IsPlaying() { return state_ == kStatePlaying; }

void RTSPHandler::StartReading() {
  // A frame comes as a burst of packets: its reads wait a little for the rest of it instead of
  // waking for each packet. The wait is far below what a frame may take to reach the pin.
  constexpr std::chrono::microseconds kMediaReadSettle(400);
  if (IsUdp()) {
    for (const std::unique_ptr<UDPListener>& listener : listeners_) {
      if (listener) listener->SetReadSettle(kMediaReadSettle);
    }
  } else if (TCPClient* tcp = tcp_) {
    tcp->SetReadSettle(kMediaReadSettle);
  }
  // From here on answers reach Exchange through the parser's queue, because the media reader takes
  // everything that comes on this connection.
  if (!IsUdp()) readerOwnsStream_ = true;
  // Each read thread calls this; the control reader starts with the first.
  if (IsUdp() && !readingStarted_ && receive_ && !aborted_) {
    // Close holds this lock while it joins the reader. Checking closed_ under it means that no
    // control reader can start after Close has finished, and that two read threads arriving
    // together start only one.
    std::lock_guard connection(connectionLock_);
    if (!closed_ && !controlReader_.joinable()) {
      readerOwnsStream_ = true;
      controlReader_ = std::thread([this] { ReadControl(); });
    }
  }
  readingStarted_ = true;
}

void RTSPHandler::Teardown() {
  static constexpr const char* kLabel = "RTSPHandler::Teardown";
  const std::string id = GetSessionId();
  // Without a session id the server has nothing to end, so nothing is sent; a second Teardown also
  // stops here, since the first clears the id.
  if (state_ < kStateDescribed || id.empty()) return;
  const std::string url = BuildControlUrl(context_.sessionUrl);
  int32_t cseq = 0;
  const RTSPRequest request = RTSPRequest::Teardown(url, id, cseq);
  context_.method = "TEARDOWN";
  TQLOG_INFO(0, kLabel, "SEND TEARDOWN");
  bool timedOut = false;
  ResponsePtr response = Send(request, true, timedOut, cseq);
  if (response && response->GetStatusCode() == 200) {
    TQLOG_INFO(0, kLabel, "RESPONSE OK");
  } else if (response) {
    TQLOG_ERROR(0, kLabel, "Response was not OK %d", static_cast<int>(response->GetStatusCode()));
  } else if (timedOut) {
    TQLOG_ERROR(0, kLabel, "timeout");
  } else {
    TQLOG_ERROR(0, kLabel, "Response was NULL");
  }
  // Done whatever the server answered: the session is over on our side. With setUpMedia_ at 0,
  // ReceiveInterleaved no longer touches the stream.
  state_ = kStateNone;
  setUpMedia_ = 0;
  std::lock_guard guard(idLock_);
  sessionId_.clear();
}

bool RTSPHandler::Options() {
  const std::string url = BuildControlUrl(context_.sessionUrl);
  int32_t cseq = 0;
  const RTSPRequest request = RTSPRequest::Options(url, GetSessionId(), kParametersInHeaderTag, cseq);
  context_.method = "OPTIONS";
  bool timedOut = false;
  ResponsePtr response = Send(request, true, timedOut, cseq);
  if (!response) {
    TQLOG_ERROR(0, "", "Response was NULL");
    PostError(kSetupCategory, kConnectionError, timedOut ? IDS_RESPONSE_TIMEOUT : IDS_NO_RESPONSE,
              IDS_CONNECTION_ERROR_TITLE);
    return false;
  }
  const int32_t status = response->GetStatusCode();
  // 405 and 501: a server without OPTIONS has no option either.
  if (status == 551 || status == 200 || status == 405 || status == 501) {
    // The request names an optional feature, and only a 200 counts as support for it; 551 is
    // RTSP's answer for an option that is not supported. DoRestartStream uses the result to choose
    // the form of its SET_PARAMETER.
    parametersInHeader_ = status == 200;
    return true;
  }
  PostErrorText(kSetupCategory, kConnectionError, ResponseErrorText(*response, timedOut), IDS_CONNECTION_ERROR_TITLE);
  TQLOG_INFO(0, "", "Response was not OK %d", static_cast<int>(status));
  return false;
}

bool RTSPHandler::KeepAlive() {
  const std::string url = BuildControlUrl(context_.sessionUrl);
  const std::string id = GetSessionId();
  // Runs at most twice. An OPTIONS refused with 405 switches to GET_PARAMETER and sends it at
  // once; if that is refused too, the method goes back to OPTIONS, and keepAliveFallbackTried_
  // keeps later calls from trying again.
  for (;;) {
    const bool byGet = keepAliveByGetParameter_;
    int32_t cseq = 0;
    const RTSPRequest request =
        byGet ? RTSPRequest::GetParameter(url, id, cseq) : RTSPRequest::KeepAlive(url, id, cseq);
    context_.method = byGet ? "GET_PARAMETER" : "OPTIONS";
    bool timedOut = false;
    const ResponsePtr response = Send(request, true, timedOut, cseq);
    if (timedOut) {
      TQLOG_ERROR(0, "KeepAlive", "timeout");
      // Before the state changes: a read thread that then fails must not be the one reported.
      PostEnd(mediaReceived_ ? kEventTimeoutAfterData : kEventNoDataReceived);
      state_ = kStateNone;
      return false;
    }
    // A missing response that was no time-out gives 0, which passes as a success below: such a
    // loss is left to the thread that reads the connection.
    const int32_t status = response ? response->GetStatusCode() : 0;
    // An OPTIONS answered outside the session (no Session header) did not keep it alive: some
    // servers time the session out while answering every such OPTIONS with 200.
    const bool outsideSession =
        !byGet && status == 200 && !id.empty() && !rtsp::FindHeader(response->GetText(), "Session");
    if (status != 405 && status != 501 && !outsideSession) return true;
    // A server that refuses OPTIONS may not count it as a sign of life: GET_PARAMETER (RFC 2326
    // 10.8) at once, and from then on. When it refuses that as well, OPTIONS stays.
    if (byGet) {
      keepAliveByGetParameter_ = false;
      return true;
    }
    if (keepAliveFallbackTried_) return true;
    keepAliveFallbackTried_ = true;
    keepAliveByGetParameter_ = true;
    TQLOG_INFO(0, "KeepAlive", "OPTIONS %s (%d): keep-alives by GET_PARAMETER",
               outsideSession ? "answered outside the session" : "refused", static_cast<int>(status));
  }
}

bool RTSPHandler::DoRestartStream() {
  if (state_ < kStateReady) return false;
  context_.method = "SET_PARAMETER";
  int32_t cseq = 0;
  const RTSPRequest request = RTSPRequest::SetParameter(context_.path, GetSessionId(), parametersInHeader_, cseq);
  bool timedOut = false;
  // Sent without waiting, so Send returns null here by design and only the time-out flag says
  // anything.
  Send(request, false, timedOut, cseq);
  if (timedOut) {
    TQLOG_ERROR(0, "DoRestartStream", "timeout");
    state_ = kStateNone;
    return false;
  }
  return true;
}

int32_t RTSPHandler::GetKeepAliveInterval() { return keepAliveIntervalMs_; }

bool RTSPHandler::GetPlaySegment(const std::string& control, PlaySegment& segment) {
  RTPSegmentInfo info;
  // Sequence and time are marked as present only if an entry for the track was found. The range
  // and live values are passed on even when the result is false, because they come from the Range
  // header and not from RTP-Info.
  const bool found = GetRTPSegmentInfo(control, info);
  segment.sequence = info.sequence;
  segment.rtpTime = info.rtpTime;
  segment.hasSequence = found && info.hasSequence;
  segment.hasRtpTime = found && info.hasRtpTime;
  segment.rangeStart = info.live ? 0.0 : info.rangeStart;
  segment.live = info.live;
  return found;
}

bool RTSPHandler::GetRTPSegmentInfo(const std::string& trackName, RTPSegmentInfo& info) {
  static constexpr const char* kLabel = "GetRTPSegmentInfo";
  std::lock_guard handler(handlerLock_);
  if (!lastPlayResponse_ || lastPlayResponse_->GetStatusCode() != 200) {
    TQLOG_ERROR(0, kLabel, "Invalid play response");
    return false;
  }
  info = RTPSegmentInfo();
  const std::string text = lastPlayResponse_->GetText();
  if (const auto range = rtsp::FindHeader(text, "Range")) {
    if (const auto parsed = rtsp::ParseRange(*range)) {
      info.live = parsed->live;
      if (!parsed->live) {
        info.rangeStart = parsed->start;
        info.rangeEnd = parsed->end;
      }
    }
  }
  const auto rtpInfo = rtsp::FindHeader(text, "RTP-Info");
  if (!rtpInfo) return false;
  const std::vector<rtsp::RtpInfoEntry> entries = rtsp::ParseRtpInfo(*rtpInfo);
  for (const rtsp::RtpInfoEntry& entry : entries) {
    // First pass: an entry for this track that has both numbers. It comes first so that a complete
    // entry later in the list wins over an incomplete one before it.
    if (entry.url.find(trackName) == std::string::npos || !entry.seq || !entry.rtptime) continue;
    info.sequence = *entry.seq;
    info.rtpTime = *entry.rtptime;
    info.hasSequence = true;
    info.hasRtpTime = true;
    TQLOG_INFO(0, kLabel, "Stream %s starts at seq %u at time %u", SafeText(entry.url).c_str(),
               static_cast<unsigned>(info.sequence), static_cast<unsigned>(info.rtpTime));
    return true;
  }
  // Without an entry that has both, one with either (RFC 2326 makes both optional): the
  // stream's first packet gives the other.
  for (const rtsp::RtpInfoEntry& entry : entries) {
    if (entry.url.find(trackName) == std::string::npos || (!entry.seq && !entry.rtptime)) continue;
    if (entry.seq) {
      info.sequence = *entry.seq;
      info.hasSequence = true;
      TQLOG_INFO(0, kLabel, "Stream %s starts at seq %u, at the time of its first packet",
                 SafeText(entry.url).c_str(), static_cast<unsigned>(info.sequence));
    } else {
      info.rtpTime = *entry.rtptime;
      info.hasRtpTime = true;
      TQLOG_INFO(0, kLabel, "Stream %s starts at its first packet, at time %u", SafeText(entry.url).c_str(),
                 static_cast<unsigned>(info.rtpTime));
    }
    return true;
  }
  return false;
}

namespace {
// The RTP marker bit: the rest of the frame is not coming, so the next read need not settle.
bool EndsFrame(const uint8_t* rtp, int32_t length) { return length >= 2 && (rtp[1] & 0x80) != 0; }
}  // namespace

int32_t RTSPHandler::ReceiveInterleaved(RTPPacket& packet, int32_t& mode, unsigned timeoutMs) {
  // Reading starts only when all requested media are set up, and stops after Teardown. The short
  // sleep keeps a caller that loops on the result 0 from using up a processor.
  if (setUpMedia_ != requestedMedia_) {
    TQLOG_ERROR(0, "ReceivePacket", "started reading packets before play was sent or has stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  IConnection* receive = receive_;
  if (!receive) return -1;
  unsigned channelMode = 0;
  bool bye = false;
  int32_t n = parser_.ReadPacket(*receive, timeoutMs, context_.connectTimeoutMs, interleavedBuffer_, channelMode, bye);
  if (n < 0) DropOnFramingError();
  if (n == IConnection::kReadError && !aborted_) OnConnectionLost();
  // A BYE announces that the stream ends, so the silence after it must not be taken for a lost
  // connection.
  if (bye) SetPausedMarks(true);
  if (n == RTSPParser::kFrameDropped) {
    // The parser had no room for the frame and skipped it; the stream goes on.
    mode = static_cast<int32_t>(channelMode);
    return RTPPacket::kReadNoMemory;
  }
  if (n > 0) {
    mode = static_cast<int32_t>(channelMode);
    // A packet with the marker bit closes its frame, so the next read returns at once; after any
    // other, more of the frame is on its way. A second byte of 0xE0 has the bit set, 0x60 has not.
    if (TCPClient* tcp = tcp_) tcp->SetSettleNextRead(!EndsFrame(interleavedBuffer_.data(), n));
    if (!packet.Assign(interleavedBuffer_.data(), n)) return RTPPacket::kReadNoMemory;
  }
  return n;
}

int32_t RTSPHandler::ReceiveUdp(RTPPacket& packet, int32_t& mode, unsigned timeoutMs) {
  // Over UDP mode is an input that picks the listener, while the interleaved path fills it in from
  // the channel of the frame received.
  const int index = IndexOf(mode);
  if (index < 0) return -1;
  UDPListener* listener = listeners_[static_cast<size_t>(index)].get();
  if (!listener) return -1;
  // Each medium has its own buffer, so the read threads of different media do not share one. It is
  // allocated at the first read and kept.
  std::vector<uint8_t>& buffer = receiveBuffers_[static_cast<size_t>(index)];
  SocketAddress from;
  if (buffer.empty() && !rtp::TryResize(buffer, kReceiveBufferBytes)) {
    // Without its staging buffer the listener reads straight into the packet: a datagram that
    // fits goes on, a larger one is dropped by the listener. The next read tries again.
    const int n = listener->ReadWithSender(packet.GetData(), static_cast<unsigned>(packet.GetCapacity()), timeoutMs,
                                           &from);
    firstReadDone_ = true;
    if (n > 0) packet.SetSender(RTPSender::FromSockaddr(reinterpret_cast<const sockaddr*>(&from.storage), from.length));
    return n;
  }
  const int n = listener->ReadWithSender(buffer.data(), kReceiveBufferBytes, timeoutMs, &from);
  firstReadDone_ = true;
  if (n > 0) {
    listener->SetSettleNextRead(!EndsFrame(buffer.data(), n));
    if (!packet.Assign(buffer.data(), n)) return RTPPacket::kReadNoMemory;
    // The media source's sender lock tells the server's port from another process's.
    packet.SetSender(RTPSender::FromSockaddr(reinterpret_cast<const sockaddr*>(&from.storage), from.length));
  }
  return n;
}

int32_t RTSPHandler::ReceivePacket(RTPPacket& packet, int32_t, int32_t& mode) {
  // Returns the number of bytes, 0 when there is nothing for now and the caller should ask again,
  // or a negative code.
  if (state_ == kStateNone) return -1;
  const unsigned limit = context_.connectTimeoutMs;
  auto ended = [this] { return hooks_.allSourcesEnded && hooks_.allSourcesEnded(); };
  // Every wait is bounded, so that a change of state is seen: a wait that began while paused
  // (or before PLAY was answered) would otherwise outlast the silence that follows PLAY.
  unsigned timeoutMs = limit;
  for (;;) {
    const int32_t n = IsUdp() ? ReceiveUdp(packet, mode, timeoutMs) : ReceiveInterleaved(packet, mode, timeoutMs);
    if (n > 0 && !mediaReceived_.load(std::memory_order_relaxed)) mediaReceived_.store(true, std::memory_order_relaxed);
    if (n != IConnection::kReadTimeout) return n;
    const int32_t state = state_;
    // Paused, or every stream said BYE: silence is expected.
    if (state == kStateReady || ended()) {
      if (IsUdp() && state == kStateReady) TQLOG_INFO(0, "ReceivePacket", "RTSP session PAUSED - no timeout");
      return 0;
    }
    // Neither paused nor playing, for example after a failed request: the time-out goes to the
    // caller as it is.
    if (state != kStatePlaying) return n;
    // The wait began before the last PLAY (a pause, a resume): the silence counts from PLAY.
    const int64_t sincePlayMs = (NowNs() - playingSince_) / 1000000;
    if (sincePlayMs >= static_cast<int64_t>(limit)) return n;
    // Waits only for what is left of the limit. With a limit of 10000 ms and PLAY sent 4000 ms
    // ago, the next wait is 6000 ms, so a silent stream is reported 10 seconds after PLAY, however
    // long the pause before it was.
    timeoutMs = static_cast<unsigned>(static_cast<int64_t>(limit) - sincePlayMs);
  }
}

HRESULT RTSPHandler::Close() {
  // Set first, also when nothing is connected yet: a Connect that comes later gives up.
  aborted_ = true;
  if (hooks_.authentication) hooks_.authentication->Cancel();
  // Waits for a Connect only during the short stretches in which it publishes a connection, not
  // during the connect itself, which runs without this lock.
  std::lock_guard connection(connectionLock_);
  if (closed_) return 1;
  // Before the send lock: a send blocked on the connection returns.
  if (IConnection* send = send_) send->Close();
  if (IConnection* receive = receive_) receive->Close();
  // Must come before sendLock_ is taken: a Send holds that lock while it waits on the parser for
  // its answer.
  parser_.Abort();
  // Its read has failed with the connection; it takes none of the locks held here.
  StopControlReader();
  // Taken only once the connections are closed, so that a Send in progress can fail and let go.
  // From here on no exchange is running while listeners, RTCP readers and the sender are stopped.
  std::lock_guard send(sendLock_);
  for (size_t i = 0; i < 3; ++i) {
    if (listeners_[i]) listeners_[i]->Close();
    if (rtcpReaders_[i]) rtcpReaders_[i]->Stop();
  }
  if (rtcpSender_) rtcpSender_->Stop();
  {
    std::lock_guard id(idLock_);
    sessionId_.clear();
  }
  // Connections are closed but not destroyed, so pointers other threads still hold stay valid
  // until the destructor. aborted_ is not reset, so this handler cannot connect again.
  closed_ = true;
  TQLOG_INFO(0, "RTSPHandler::Close", "All connections closed");
  return 0;
}
