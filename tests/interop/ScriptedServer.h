#pragma once
// A scripted RTSP server on loopback for what no real server does on demand: requests of its own
// during play, a connection closed or stalled at a set time, silence after PLAY, unanswered
// keep-alives, a begun interleaved frame that never completes, a picture that never ends. Everything else it answers as a
// plain camera would: one H.264 stream (a recorded sequence played in a loop at 30 fps), over
// UDP or interleaved, as the client sets it up.
//
//   ScriptedServer::Options o;
//   o.closeAfterMs = 3000;
//   ScriptedServer server(o);
//   ASSERT_TRUE(server.Start()) << server.Error();
//   run("tqplay", server.Url());          // rtsp://127.0.0.1:PORT/stream
//   server.ClosedAt();                    // when it closed the connection
//
// One thread serves one connection at a time; every request and every reply the client wrote
// to the server's own requests is recorded. Options.intercept lets a test answer a request
// itself (a login check) before the script does.
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class ScriptedServer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Request {
    std::string text;    // the whole message
    std::string method;  // empty for a reply of the client to a request of the server
    std::string url;
    int32_t cseq = -1;
    int status = 0;  // replies: their status
    Clock::time_point at;  // when it came
    // The value of the first header of that name (any case), empty when there is none.
    std::string Header(std::string_view name) const;
  };

  struct Options {
    // Media after PLAY; false: PLAY is answered and nothing follows.
    bool sendMedia = true;
    // Times after PLAY was answered; -1: never.
    int closeAfterMs = -1;    // the server closes the RTSP connection
    int stallAfterMs = -1;    // from then on nothing is sent and nothing answered; the connection stays open
    int optionsAfterMs = -1;  // the server sends OPTIONS to the client (its reply is recorded)
    // OPTIONS and GET_PARAMETER after PLAY get no answer (media goes on).
    bool answerKeepAlives = true;
    // The session time-out in the SETUP answer, in seconds: keep-alives every timeout/2 - 1 s.
    int sessionTimeoutSec = 60;
    // Interleaved only: this long after PLAY, "$", the stream's RTP channel, length 65535 and one
    // payload byte; then one more byte every partialFrameByteMs (0: nothing more). No media after.
    int partialFrameAfterMs = -1;
    int partialFrameByteMs = 0;
    // This long after PLAY, for floodForMs: a picture that never ends, as fast as the connection
    // takes it: an FU-A start, then FU-A middle fragments on its timestamp, every
    // floodLargeEvery-th a packet of floodLargeBytes, the others of floodSmallBytes (whole RTP
    // packets). Media goes on after it.
    int floodAfterMs = -1;
    int floodForMs = 0;
    size_t floodSmallBytes = 40;
    size_t floodLargeBytes = 65000;
    int floodLargeEvery = 200;
    // Called for every request first: a non-empty result is written instead of the script's
    // answer (a 401, say), and the script does not see the request.
    std::function<std::string(const Request&)> intercept;
  };

  explicit ScriptedServer(Options options);
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // Listens on a free loopback port and starts serving; false with Error() set.
  bool Start();
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  // scheme://127.0.0.1:PORT/path
  std::string Url(const std::string& scheme = "rtsp", const std::string& path = "/stream") const;

  // Requests and client replies in the order they came.
  std::vector<Request> Received() const;
  std::vector<std::string> Methods() const;
  // When PLAY was answered, the connection closed by the script, the stall began, the server's
  // OPTIONS went out, the begun frame went out.
  std::optional<Clock::time_point> PlayedAt() const;
  std::optional<Clock::time_point> ClosedAt() const;
  std::optional<Clock::time_point> StalledAt() const;
  std::optional<Clock::time_point> OptionsSentAt() const;
  std::optional<Clock::time_point> PartialFrameAt() const;
  // When the flood began and ended.
  std::optional<Clock::time_point> FloodStartedAt() const;
  std::optional<Clock::time_point> FloodEndedAt() const;
  // Packets and bytes the flood sent.
  size_t FloodPackets() const { return floodPackets_; }
  uint64_t FloodBytes() const { return floodBytes_; }
  // The client closed its end of the connection.
  bool ClientClosed() const;
  // Media packets sent.
  size_t PacketsSent() const { return packetsSent_; }

  // A complete answer to `to` with the given status and headers ("Name: value").
  static std::string Answer(const Request& to, const std::string& status, const std::vector<std::string>& headers = {},
                            const std::string& body = "");

 private:
  struct Connection;
  void Run();
  void Serve(int fd);
  // False when the connection is gone.
  bool OnRequest(Connection& c, const Request& r);
  bool SendMedia(Connection& c);
  bool Flood(Connection& c);
  // Sends one RTP packet on the stream's transport: 1 sent, 0 the deadline passed before it
  // began, -1 the connection is gone.
  int SendPacket(Connection& c, const std::string& packet, Clock::time_point deadline);
  bool WriteAll(int fd, std::string_view bytes);
  void Record(Request r);
  void Stamp(std::optional<Clock::time_point>& at);
  std::string Description() const;
  bool LoadMedia();

  Options options_;
  std::string error_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> packetsSent_{0};
  std::atomic<size_t> floodPackets_{0};
  std::atomic<uint64_t> floodBytes_{0};

  // The recorded RTP packets and the parameter sets for the description.
  std::vector<std::string> packets_;
  std::string sprop_;

  mutable std::mutex lock_;
  std::vector<Request> received_;
  std::optional<Clock::time_point> playedAt_, closedAt_, stalledAt_, optionsAt_, partialAt_, floodStartedAt_,
      floodEndedAt_;
  bool clientClosed_ = false;
};
