#pragma once
// The RTSP client of one session: owns the control connection, runs DESCRIBE, SETUP per stream,
// PLAY, PAUSE, TEARDOWN, the OPTIONS probe, keep-alives and the stream renewal, opens the UDP
// sockets when media travel over UDP, and hands RTP packets to the read threads.
//
// The session calls everything from its thread except ReceivePacket and StartReading (the read
// threads) and Close (any thread: a host's abort). Failures are posted to the session as
// ErrorCommands as well as returned.
//
// Locks: the send lock is held for a whole request-response exchange (and by Connect and the
// second half of Close); the connection lock guards making and closing connections, and Connect
// only tries it, so that a Close in progress wins; the handler lock guards the stream choice,
// the description and the last PLAY answer. Read threads take none of them: interleaved they
// read through the parser's own lock, and the send path collects its answers from the parser.
//
// Once reading has started the control connection always has a reader: the interleaved read
// thread, or for RTP over UDP a control reader thread of the handler's own, which answers the
// server's requests, queues responses for the send path and reports a connection the server
// closed. A peer that goes away ends the session with the lost-connection event at once; an
// unanswered keep-alive ends it with the time-out event; both as a Report to the session, the
// way a read thread ends it.
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/HResult.h"
#include "rtsp/RTSPHandlerHooks.h"
#include "rtsp/RTSPParser.h"
#include "session/SessionParts.h"

class IConnection;
class MainThread;
class Rc;
class RTSPRequest;
class RTSPResponse;
class TCPClient;
class UDPListener;
struct NetContext;

// Where one track starts, from the answer to the last PLAY.
struct RTPSegmentInfo {
  uint32_t sequence = 0;
  uint32_t rtpTime = 0;
  // Whether the RTP-Info entry gave them (RFC 2326 makes both optional); 0 above when not.
  bool hasSequence = false;
  bool hasRtpTime = false;
  double rangeStart = 0.0;
  double rangeEnd = -1.0;
  bool live = true;  // Range "npt=now-", or no Range at all
};

class RTSPHandler : public IRTSPHandler {
 public:
  // 0 none, 1 described, 2 set up or paused, 3 playing.
  enum State : int32_t { kStateNone = 0, kStateDescribed = 1, kStateReady = 2, kStatePlaying = 3 };

  static constexpr HRESULT kConnectionError = MakeHResult(0x80040200u);
  static constexpr HRESULT kAccessDenied = MakeHResult(0x80040301u);
  static constexpr int32_t kFirstClientPort = 2000;
  static constexpr int32_t kLastClientPort = 32764;
  static constexpr int32_t kPortAttempts = 1639;
  static constexpr int32_t kReceiveBufferBytes = 65000;
  static constexpr const char* kParametersInHeaderTag = "com.tarq.parameters-in-header";

  // Reads host, port, credentials and path from context.url into the context. The context, the
  // session and the resources outlive the handler.
  RTSPHandler(NetContext& context, int32_t transportKind, MainThread& session, const Rc* resources,
              RTSPHandlerHooks hooks = {});
  ~RTSPHandler() override;
  RTSPHandler(const RTSPHandler&) = delete;
  RTSPHandler& operator=(const RTSPHandler&) = delete;

  // IMediaReader
  // Announces the stream and draws its client port (even, 2000 to 32764).
  HRESULT InitStream(int32_t mode) override;
  // Any thread: closes every connection and socket, wakes every wait; 1 when already closed.
  // Also before the first connect, which then gives up.
  HRESULT Close() override;
  // PLAY; while playing, a resume (-1, -1) sends nothing and gives 1, a new position pauses
  // first (and plays on when the server refuses the PAUSE). Once the server has called the
  // media live, a new position goes as the options' liveRange says.
  HRESULT Play(int64_t start, int64_t stop) override;
  // PAUSE; 1 when not playing.
  HRESULT Pause() override;
  bool IsPlaying() override;
  void StartReading() override;
  // UDP: the listener of `mode`; interleaved: any stream, `mode` set to the one that sent. 0 for
  // a time-out while paused, -1 once the peer has closed. Every wait is bounded by the network
  // time-out; a time-out while playing counts the silence from PLAY at the earliest.
  int32_t ReceivePacket(RTPPacket& packet, int32_t capacity, int32_t& mode) override;

  // ISdpDescriber
  HRESULT Describe() override;
  uint32_t GetSDP(char* buffer, uint32_t capacity) override;
  void SetRange(double start, double end) override;

  // IRTSPHandler
  bool Options() override;
  bool Setup(int32_t mode) override;
  // False when the answer did not come in time: the session then ends with the time-out event.
  bool KeepAlive() override;
  bool DoRestartStream() override;
  void Teardown() override;
  int32_t GetKeepAliveInterval() override;
  bool GetPlaySegment(const std::string& control, PlaySegment& segment) override;

  // RTP-Info and Range of the last PLAY answer for the track whose url contains trackName.
  bool GetRTPSegmentInfo(const std::string& trackName, RTPSegmentInfo& info);
  // 100 ns; -1 when the range is open.
  int64_t GetDuration() const;

  int32_t GetState() const { return state_; }
  std::string GetSessionId() const;
  bool ParametersInHeader() const { return parametersInHeader_; }
  int32_t GetSetUpMedia() const { return setUpMedia_; }

 private:
  using ResponsePtr = std::unique_ptr<RTSPResponse>;

  bool Connect();
  // A 3xx answer to DESCRIBE with an RTSP Location: the context now names that server.
  bool TakeRedirect(const RTSPResponse& response);
  bool IsTunnel() const;
  bool IsUdp() const;
  // The common send path: credentials, the exchange, the answer from the parser once reading
  // started, the 401 procedure, the server's ports.
  ResponsePtr Send(const RTSPRequest& request, bool waitForResponse, bool& timedOut, int32_t cseq);
  ResponsePtr Exchange(const RTSPRequest& request, bool waitForResponse, bool& timedOut, bool& sendFailed,
                       int32_t cseq);
  void FlushReplies();
  // After the parser met more than its bounds allow: both connections are closed.
  void DropOnFramingError();
  std::string BuildControlUrl(const std::string& control);
  std::string PresentationUrl() const;
  std::string ErrorText(const std::string& statusText, int32_t statusCode) const;
  std::string ResponseErrorText(const RTSPResponse& response, bool timedOut) const;
  // 0, -1 (failed) or -2 (the port is taken).
  int32_t OpenMediaListener(int32_t mode, bool fromTransport, const std::string& transport);
  bool OpenRtcpReader(int32_t mode);
  bool FindClientPort(int32_t mode);
  void CreateRtcpSender();
  void SetPausedMarks(bool paused);
  // PAUSE; with quietRefusal a 405, 455 or 501 is not posted and comes back in refusedStatus.
  HRESULT SendPause(bool quietRefusal, int32_t& refusedStatus);
  void OnServerRequest();
  int32_t& ClientPort(int32_t mode);
  std::string Message(int32_t id) const;
  // The text of id with what failed filled in.
  std::string Message(int32_t id, std::initializer_list<std::string_view> args) const;
  // A TCP connect that failed: refused, name unknown, or any other reason.
  void PostConnectFailure(int socketError);
  void PostError(int32_t category, HRESULT code, int32_t messageId, int32_t titleId);
  void PostErrorText(int32_t category, HRESULT code, const std::string& text, int32_t titleId);
  int32_t ReceiveInterleaved(RTPPacket& packet, int32_t& mode, unsigned timeoutMs);
  int32_t ReceiveUdp(RTPPacket& packet, int32_t& mode, unsigned timeoutMs);
  // The control reader of UDP sessions (its thread's body).
  void ReadControl();
  void StopControlReader();
  // The server went away: a waiting exchange gives up at once.
  void OnConnectionLost();
  // Ends the session as a read thread would, with the event of `code`.
  void PostEnd(HRESULT code);

  NetContext& context_;
  const int32_t kind_;
  MainThread& session_;
  const Rc* resources_;
  RTSPHandlerHooks hooks_;
  RTSPParser parser_;

  mutable std::mutex handlerLock_;
  std::mutex sendLock_;
  std::mutex connectionLock_;
  mutable std::mutex idLock_;  // innermost: the session id

  // The control connection: the same TCP client twice, or the two tunnel connections (receive
  // carries the replies, send the requests).
  std::unique_ptr<IConnection> receiveOwned_;
  std::unique_ptr<IConnection> sendOwned_;
  std::atomic<IConnection*> receive_{nullptr};
  std::atomic<IConnection*> send_{nullptr};
  TCPClient* tcp_ = nullptr;

  // Made by Setup, before any read thread starts; Close only closes them, the destructor frees.
  std::array<std::unique_ptr<UDPListener>, 3> listeners_;
  std::array<std::unique_ptr<IRTCPReader>, 3> rtcpReaders_;
  std::unique_ptr<IRTCPSender> rtcpSender_;
  std::array<std::vector<uint8_t>, 3> receiveBuffers_;
  std::vector<uint8_t> interleavedBuffer_;

  std::string sessionId_;
  std::string sessionDescription_;
  std::unique_ptr<RTSPResponse> lastPlayResponse_;
  bool lastPlayLive_ = false;
  std::mt19937 random_;

  std::atomic<int32_t> state_{kStateNone};
  std::atomic<bool> closed_{true};
  std::atomic<bool> aborted_{false};
  std::atomic<bool> readingStarted_{false};
  // A reader owns the control connection: the send path takes its answers from the parser.
  std::atomic<bool> readerOwnsStream_{false};
  std::thread controlReader_;
  std::atomic<bool> mediaReceived_{false};
  // When the state last became playing (steady clock, ns): silence counts from there.
  std::atomic<int64_t> playingSince_{0};
  std::atomic<bool> firstReadDone_{false};
  std::atomic<int32_t> requestedMedia_{0};
  std::atomic<int32_t> setUpMedia_{0};
  std::atomic<bool> parametersInHeader_{false};
  std::atomic<int32_t> keepAliveIntervalMs_{29000};
  // Session thread only: keep-alives go as GET_PARAMETER once the server refused OPTIONS.
  bool keepAliveByGetParameter_ = false;
  bool keepAliveFallbackTried_ = false;
  double rangeStart_ = 0.0;
  double rangeEnd_ = -1.0;
};
