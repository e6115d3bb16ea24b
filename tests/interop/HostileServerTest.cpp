// Servers and neighbours that mean harm, one case a row: the session plays a stream, the attack
// runs, and each case asserts what the host heard (no failure: the stream must stay up and
// stay the server's), how long the harm lasted, and the peak memory it cost (VmHWM).
//
// The local test camera (gst-rtsp-server) serves where a real server shows the situation; a
// scripted camera in this file, or the scripted server of the connection tests, serves where
// none misbehaves on demand. A stand-in for the output pin takes frames from the video source
// with a sample buffer of the pin's size, as the pin thread would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RequirePeer.h"
#include "ScriptedServer.h"
#include "TestServer.h"
#include "filter/RTPSrcStream.h"
#include "platform/com/Automation.h"
#include "rtp/RTPSrc.h"
#include "rtp/RTPSrcH264Video.h"
#include "rtsp/RTSPHeaders.h"
#include "session/Rc.h"
#include "session/RTSPSession.h"
#include "session/SessionParts.h"
#include "session/TqEvents.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- Memory --------------------------------------------------------------------------------

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The peak (VmHWM) starts again from the resident size now.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

#if defined(__SANITIZE_ADDRESS__)
// Freed blocks wait in AddressSanitizer's quarantine (256 MB) before they are reused, with
// their redzones and shadow; a flood of small packets fills it.
constexpr long kAllocatorSlackKb = 450 * 1024;
#else
constexpr long kAllocatorSlackKb = 0;
#endif

// ---- The session and its sources -------------------------------------------------------------

// The production media sources, activated as a pin would, so that every packet passes the
// sender filter; the test reads their counters.
struct Sources {
  std::mutex lock;
  std::vector<RTPSrc*> all;

  RTPSrc* Video() {
    std::lock_guard guard(lock);
    for (RTPSrc* s : all)
      if (s->GetMediaMode() == kMediaModeVideo) return s;
    return nullptr;
  }
  uint64_t Accepted() {
    RTPSrc* v = Video();
    return v ? v->GetStats().GetCounters().received : 0;
  }
  bool WaitFor(uint64_t packets, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Accepted() < packets) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

class WatchedParts : public SessionParts {
 public:
  explicit WatchedParts(Sources& sources) : sources_(sources) {}
  std::unique_ptr<ISessionSource> CreateMediaSource(const SubSessionDesc& desc) override {
    std::unique_ptr<ISessionSource> source = SessionParts::CreateMediaSource(desc);
    if (auto* rtp = dynamic_cast<RTPSrc*>(source.get())) {
      rtp->Activate();
      std::lock_guard guard(sources_.lock);
      sources_.all.push_back(rtp);
    }
    return source;
  }

 private:
  Sources& sources_;
};

// Every session made while it lives takes its parts from WatchedParts.
class PartsScope {
 public:
  explicit PartsScope(Sources& sources) {
    SetSessionPartsFactory([&sources] { return std::make_unique<WatchedParts>(sources); });
  }
  ~PartsScope() { SetSessionPartsFactory(nullptr); }
  PartsScope(const PartsScope&) = delete;
  PartsScope& operator=(const PartsScope&) = delete;
};

class Listener final : public ITqEventListener {
 public:
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(OnEvent)(LONG code, BSTR message) override {
    std::lock_guard guard(lock_);
    events_.push_back({code, Bstr::Attach(SysAllocString(message)).Utf8(), Clock::now()});
    return S_OK;
  }
  // "code: text" of every failure the host heard.
  std::vector<std::string> Failures() {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const Event& e : events_) {
      char head[16];
      std::snprintf(head, sizeof head, "0x%08X", static_cast<unsigned>(e.code));
      if (FAILED(e.code)) out.push_back(std::string(head) + ": " + e.text);
    }
    return out;
  }
  // When the first failure came, once it came within the limit.
  std::optional<Clock::time_point> WaitForFailure(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      {
        std::lock_guard guard(lock_);
        for (const Event& e : events_)
          if (FAILED(e.code)) return e.at;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  struct Event {
    HRESULT code;
    std::string text;
    Clock::time_point at;
  };
  std::mutex lock_;
  std::vector<Event> events_;
};

// ---- The output pin ------------------------------------------------------------------------

// Takes frames from the video source into a sample buffer of the pin's size (without a picture
// size from the description, the default), as the pin thread does, and notes when each came.
class Pin {
 public:
  explicit Pin(RTPSrc& source) : source_(source), sample_(RTPSrcStream::kDefaultVideoBuffer) {
    // Bounded, so that the stand-in can stop; a pin would end its stream instead.
    source_.SetWaitTimeout(200);
    thread_ = std::thread([this] { Run(); });
  }
  ~Pin() { Stop(); }
  // As a pin that stops: the flush ends the wait of its thread. Packets are buffered again
  // afterwards, for the stream's figures.
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    source_.Flush(true);
    thread_.join();
    source_.ClearEndOfStream();
  }
  // The first frame delivered at or after t, once it came within the limit.
  std::optional<Clock::time_point> WaitForFrameAfter(Clock::time_point t, std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    std::optional<Clock::time_point> found;
    wake_.wait_for(lock, limit, [&] {
      for (Clock::time_point at : frames_)
        if (at >= t) {
          found = at;
          return true;
        }
      return false;
    });
    return found;
  }
  // A pin blocked downstream takes nothing until it is let go.
  void Block(bool blocked) { blocked_ = blocked; }
  // After Stop: what the H.264 source's depacketizer counted.
  const H264DepacketizerCounters& Counters() const { return counters_; }

 private:
  void Run() {
    auto* h264 = dynamic_cast<RTPSrcH264Video*>(&source_);
    while (!stop_) {
      if (blocked_) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      MediaFrame frame;
      if (!source_.GetCompleteMediaData(sample_, frame) || frame.size == 0) continue;
      std::lock_guard guard(lock_);
      frames_.push_back(Clock::now());
      wake_.notify_all();
    }
    if (h264) counters_ = h264->GetDepacketizerCounters();
  }

  RTPSrc& source_;
  std::vector<uint8_t> sample_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Clock::time_point> frames_;
  H264DepacketizerCounters counters_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> blocked_{false};
  std::thread thread_;
};

// ---- A local sender ------------------------------------------------------------------------

// The UDP ports this process has bound: the session's RTP and RTCP sockets among them.
std::set<uint16_t> OwnUdpPorts() {
  std::set<std::string> inodes;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(dir)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 8 && std::string(target).rfind("socket:[", 0) == 0) {
        inodes.insert(std::string(target + 8, std::strlen(target) - 9));
      }
    }
    closedir(dir);
  }
  std::set<uint16_t> ports;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.count(inode) == 0) continue;
      ports.insert(static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// An RTP packet of one small coded slice, with the marker set.
std::string RtpPacket(uint32_t ssrc, uint16_t seq, uint32_t timestamp) {
  std::string p(12, '\0');
  p[0] = static_cast<char>(0x80);
  p[1] = static_cast<char>(0x80 | 96);
  p[2] = static_cast<char>(seq >> 8);
  p[3] = static_cast<char>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
  return p + std::string("\x41\x9a\x02\x04\x10\x20\x40\x80", 8) + std::string(40, '\x55');
}

// ---- A scripted camera ---------------------------------------------------------------------

// Answers the session's requests for one H.264 stream over the RTSP connection (RTP
// interleaved on channel 0, 30 packets a second once PLAY came, a session time-out of 4 s, so
// keep-alives come every second), and on request floods the connection with answers whose
// CSeqs were never sent.
class ScriptedCamera {
 public:
  ScriptedCamera() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 2);
    socklen_t length = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedCamera() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  std::string Url() const { return "tqrtsp://127.0.0.1:" + std::to_string(port_) + "/test"; }

  // Sends `count` answers of `bodyBytes` each, with CSeqs from 900000 on, between media packets.
  void Flood(int count, size_t bodyBytes) {
    floodCount_ = count;
    floodBytes_ = bodyBytes;
    flood_ = true;
  }
  bool FloodWritten() const { return floodDone_; }
  // Requests that came after the flood was written.
  int RequestsAfterFlood() const { return afterFlood_; }

 private:
  bool SendAll(int fd, const std::string& data) {
    for (size_t sent = 0; sent < data.size();) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 100) <= 0) {
        if (stop_) return false;
        continue;
      }
      const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  std::string Answer(const std::string& request) {
    const std::string method = request.substr(0, request.find(' '));
    const auto cseq = rtsp::FindHeader(request, "CSeq");
    std::string head = "RTSP/1.0 200 OK\r\nCSeq: " + std::string(cseq ? *cseq : "0") + "\r\n";
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(port_) + "/test/";
    if (method == "DESCRIBE") {
      const std::string sdp =
          "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=stream\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
          "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n"
          "a=control:trackID=0\r\n";
      return head + "Content-Base: " + base + "\r\nContent-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }
    if (method == "SETUP") return head + "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 4711;timeout=4\r\n\r\n";
    if (method == "PLAY") {
      playing_ = true;
      return head + "Session: 4711\r\nRange: npt=now-\r\nRTP-Info: url=" + base + "trackID=0;seq=1;rtptime=0\r\n\r\n";
    }
    if (method == "OPTIONS") {
      return head + "Session: 4711\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n\r\n";
    }
    return head + "Session: 4711\r\n\r\n";
  }

  void Run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    std::string in;
    uint16_t seq = 1;
    uint32_t timestamp = 0;
    auto nextFrame = Clock::now();
    auto frame = [&] {
      const std::string rtp = RtpPacket(0x11223344, seq++, timestamp += 3000);
      std::string framed = "$";
      framed += '\0';
      framed += static_cast<char>(rtp.size() >> 8);
      framed += static_cast<char>(rtp.size());
      return SendAll(client, framed + rtp);
    };
    while (!stop_) {
      pollfd p{client, POLLIN, 0};
      if (poll(&p, 1, 5) == 1) {
        char chunk[8192];
        const ssize_t n = recv(client, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        in.append(chunk, static_cast<size_t>(n));
      }
      for (;;) {
        if (in.size() >= 4 && in[0] == '$') {  // the session's RTCP
          const size_t length = 4 + (static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]));
          if (in.size() < length) break;
          in.erase(0, length);
          continue;
        }
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::string request = in.substr(0, end + 4);
        size_t body = 0;
        if (auto length = rtsp::FindHeader(request, "Content-Length")) body = std::stoul(std::string(*length));
        if (in.size() < end + 4 + body) break;
        in.erase(0, end + 4 + body);
        if (floodDone_) ++afterFlood_;
        if (!SendAll(client, Answer(request))) break;
      }
      if (playing_ && Clock::now() >= nextFrame) {
        if (!frame()) break;
        nextFrame += 33ms;
      }
      if (flood_ && playing_ && !floodDone_) {
        const std::string body(floodBytes_, 'x');
        for (int i = 0; i < floodCount_ && !stop_; ++i) {
          const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(900000 + i) +
                                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
          if (!SendAll(client, answer) || !SendAll(client, body) || !frame()) break;
        }
        floodDone_ = true;
      }
    }
    close(client);
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> playing_{false};
  std::atomic<bool> flood_{false};
  std::atomic<bool> floodDone_{false};
  std::atomic<int> afterFlood_{0};
  int floodCount_ = 0;
  size_t floodBytes_ = 0;
};

// ---- The cases -----------------------------------------------------------------------------

struct Stage {
  Sources& sources;
  ScriptedCamera* scripted;  // the scripted camera of this file, or null
  ScriptedServer* server;    // the scripted server, or null
  Listener& listener;
  Pin& pin;
  uint32_t netTimeoutMs;
  bool blockPin;  // the pin takes nothing while the attack lasts
  // What the attack measured: how long the harm lasted, or how long it took to be over.
  std::chrono::milliseconds took{0};
};

std::chrono::milliseconds Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// Row 1: after PLAY, "$", the stream's channel, length 65535 and one payload byte, then nothing
// more (or one byte every 2 s). The frame must complete within one network time-out, so the
// session ends with the time-out event: `took` runs from the begun frame to the event.
void FrameThatNeverEnds(Stage& stage) {
  ASSERT_NE(stage.server, nullptr);
  const auto deadline = Clock::now() + 20s;
  while (!stage.server->PartialFrameAt() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  const std::optional<Clock::time_point> begun = stage.server->PartialFrameAt();
  ASSERT_TRUE(begun) << "the frame was not begun";
  const std::optional<Clock::time_point> event =
      stage.listener.WaitForFailure(std::chrono::milliseconds(3 * stage.netTimeoutMs));
  ASSERT_TRUE(event) << "no event within three network time-outs of the begun frame";
  stage.took = Ms(*event - *begun);
}

// Row 2: the key frame the stream starts with, then a picture that never ends: FU-A middle
// fragments on one timestamp as fast as loopback takes them for 4 s, one in 200 of 65000
// bytes, the rest of 40. The picture outgrows the sample and goes; `took` runs from the end of
// the flood to the next frame the pin gets. With the pin blocked, the buffer fills to its cap.
void PictureThatNeverEnds(Stage& stage) {
  ASSERT_NE(stage.server, nullptr);
  stage.pin.Block(stage.blockPin);
  const auto deadline = Clock::now() + 30s;
  while (!stage.server->FloodEndedAt() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stage.pin.Block(false);
  const std::optional<Clock::time_point> begun = stage.server->FloodStartedAt();
  const std::optional<Clock::time_point> ended = stage.server->FloodEndedAt();
  ASSERT_TRUE(begun && ended) << "the flood did not run";
  const double seconds = std::chrono::duration<double>(*ended - *begun).count();
  std::printf("row 2: flood of %zu packets (%.0f a second, %.1f MB/s)\n", stage.server->FloodPackets(),
              static_cast<double>(stage.server->FloodPackets()) / seconds,
              static_cast<double>(stage.server->FloodBytes()) / seconds / 1e6);
  EXPECT_GT(stage.server->FloodPackets(), 20000u) << "the flood was too slow to show anything";
  const std::optional<Clock::time_point> next = stage.pin.WaitForFrameAfter(*ended, 10s);
  ASSERT_TRUE(next) << "no frame after the flood";
  stage.took = Ms(*next - *ended);
  stage.pin.Stop();
  if (stage.blockPin) {
    // The start of the picture went with the oldest packets at the cap.
    EXPECT_GT(stage.sources.Video()->GetBuffer().GetCounters().overflowDropped, 0u) << "the buffer never filled";
  } else {
    EXPECT_GE(stage.pin.Counters().oversizeUnits, 1u) << "the picture never outgrew the sample";
  }
}

// Row 5: a local process sends from 127.0.0.1, another port than the server's, to the
// session's RTP port, in bursts of 20 packets of its own SSRC with consecutive sequence
// numbers, ten bursts a second for 3 s. The stream must stay the server's; `took` is the
// longest the server's packets stopped being taken.
void BurstFromAnotherPort(Stage& stage) {
  RTPSrc* video = stage.sources.Video();
  ASSERT_NE(video, nullptr);
  uint32_t server = 0;
  ASSERT_TRUE(video->GetLockedSsrc(server));
  // The session's ports are its RTP port and the RTCP port above it.
  const std::set<uint16_t> own = OwnUdpPorts();
  uint16_t rtpPort = 0;
  for (uint16_t p : own)
    if (p % 2 == 0 && own.count(static_cast<uint16_t>(p + 1))) rtpPort = p;
  ASSERT_NE(rtpPort, 0) << "no RTP port of the session found";

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to = from;
  to.sin_port = htons(rtpPort);
  const uint64_t droppedBefore = video->GetCounters().foreignSender;
  uint16_t seq = 40000;
  uint32_t timestamp = 0;
  int sent = 0;
  uint64_t accepted = stage.sources.Accepted();
  auto lastGrowth = Clock::now();
  const auto end = Clock::now() + 3s;
  while (Clock::now() < end) {
    for (int i = 0; i < 20; ++i) {
      const std::string p = RtpPacket(0xBAD0BAD0, seq++, timestamp);
      sent += sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) > 0;
    }
    timestamp += 3000;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(20ms);
      const uint64_t now = stage.sources.Accepted();
      if (now > accepted) {
        accepted = now;
        lastGrowth = Clock::now();
      }
      stage.took = std::max(stage.took, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastGrowth));
    }
  }
  close(fd);
  uint32_t locked = 0;
  ASSERT_TRUE(video->GetLockedSsrc(locked));
  EXPECT_EQ(locked, server) << "the local sender took the stream over";
  EXPECT_EQ(video->GetCounters().senderChanges, 0u);
  EXPECT_GT(sent, 500);
  EXPECT_GE(video->GetCounters().foreignSender - droppedBefore, static_cast<uint64_t>(sent) / 2)
      << "the bursts did not reach the source: the case shows nothing";
}

// Row 12: twenty answers with CSeqs never sent, 4 MB bodies each, between the media. Each must
// go at once: `took` is the time from the flood's start until the session's second keep-alive
// after it (one request at a time: the first was answered), which shows that the answers it
// waits for still come through.
void AnswersNeverAskedFor(Stage& stage) {
  ASSERT_NE(stage.scripted, nullptr);
  const auto start = Clock::now();
  stage.scripted->Flood(20, 4u << 20);
  const auto deadline = start + 20s;
  while (!stage.scripted->FloodWritten() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(stage.scripted->FloodWritten()) << "the session did not read the flood";
  while (stage.scripted->RequestsAfterFlood() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_GE(stage.scripted->RequestsAfterFlood(), 2) << "no keep-alives after the flood";
  stage.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

enum class Camera { kTest, kScripted, kScriptedServer };

struct Case {
  const char* row;
  const char* what;
  Camera camera;  // the local test camera over UDP, the scripted camera or the scripted server
  void (*attack)(Stage&);
  std::chrono::milliseconds timeBound;
  long peakGrowthKb;  // above the resident size when the attack began
  // The scripted server's script and transport.
  ScriptedServer::Options script = {};
  bool udp = false;
  uint32_t netTimeoutMs = 3000;
  // The one failure the host must hear ("0x80040201"), and the session then ends; null: none,
  // and the stream goes on.
  const char* event = nullptr;
  bool blockPin = false;
};

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"5", "a local sender bursts its own SSRC from another port", Camera::kTest, BurstFromAnotherPort, 1000ms,
       32 * 1024},
      // One answer is read whole before it is dropped (its 4 MB, and the read-ahead that held it):
      // the sixteen the queue kept before came to 64 MB and more.
      {"12", "answers with CSeqs never sent, 4 MB bodies", Camera::kScripted, AnswersNeverAskedFor, 5000ms,
       40 * 1024},
  };
  // Row 1: within one network time-out of 2 s (and a second for the session to act on it).
  for (const int byteMs : {0, 2000}) {
    Case c{byteMs ? "1b" : "1a", byteMs ? "a begun frame, one more byte every 2 s" : "a begun frame, then nothing",
           Camera::kScriptedServer, FrameThatNeverEnds, 3000ms, 16 * 1024};
    c.script.partialFrameAfterMs = 3000;
    c.script.partialFrameByteMs = byteMs;
    c.netTimeoutMs = 2000;
    c.event = "0x80040201";
    cases.push_back(c);
  }
  // Row 2: the picture goes once it outgrows the sample; with the pin blocked, the buffer holds
  // its 48 MB at most, counted as the memory its packets hold.
  struct Flood {
    const char* row;
    const char* what;
    bool udp;
    bool blockPin;
  };
  for (const Flood& f : {Flood{"2u", "a picture that never ends, over UDP", true, false},
                         Flood{"2t", "a picture that never ends, interleaved over TCP", false, false},
                         Flood{"2ub", "a picture that never ends, over UDP, the pin blocked", true, true},
                         Flood{"2tb", "a picture that never ends, over TCP, the pin blocked", false, true}}) {
    Case c{f.row, f.what, Camera::kScriptedServer, PictureThatNeverEnds, 3000ms, 100 * 1024};
    c.script.floodAfterMs = 3000;
    c.script.floodForMs = 4000;
    c.udp = f.udp;
    c.blockPin = f.blockPin;
    cases.push_back(c);
  }
  return cases;
}

void PrintTo(const Case& c, std::ostream* os) { *os << "row " << c.row << ": " << c.what; }

class HostileServer : public ::testing::TestWithParam<Case> {};

TEST_P(HostileServer, TheStreamStaysUpAndTheServersWithinTimeAndMemory) {
  const Case& c = GetParam();
  Sources sources;
  const PartsScope parts(sources);
  std::unique_ptr<TestServer> camera;
  std::unique_ptr<ScriptedCamera> scripted;
  std::unique_ptr<ScriptedServer> server;
  std::string address;
  if (c.camera == Camera::kScripted) {
    scripted = std::make_unique<ScriptedCamera>();
    address = scripted->Url();
  } else if (c.camera == Camera::kScriptedServer) {
    server = std::make_unique<ScriptedServer>(c.script);
    ASSERT_TRUE(server->Start()) << server->Error();
    address = server->Url(c.udp ? "tqrtpu" : "tqrtsp");
  } else {
    camera = std::make_unique<TestServer>(std::vector<std::string>{"--video", "h264", "--transports", "udp"});
    TQ_REQUIRE_PEER(camera->Start(), camera->Error());
    address = camera->WithScheme("tqrtpu");
  }
  Rc rc;
  rc.SelectLanguage(Rc::LanguageIdFromCode("ENG"));
  Listener listener;
  {
    RTSPSession session(&rc, &listener, 1, "", c.netTimeoutMs, 0, false, false);
    std::string user, proxyUser, errorText;
    credui::Secret password, proxyPassword;
    bool changed = false;
    ASSERT_EQ(session.Connect(address, user, password, changed, errorText, "", proxyUser, proxyPassword, false), S_OK)
        << errorText;
    ASSERT_NE(session.GetMediaSource(0), nullptr);
    ASSERT_EQ(session.Setup(errorText, kMediaModeAll), S_OK) << errorText;
    ASSERT_EQ(session.Run(0, -1, false), S_OK);
    ASSERT_TRUE(sources.WaitFor(30, 10s)) << "no stream before the attack: " << sources.Accepted();
    Pin pin(*sources.Video());

    ResetPeak();
    const long resident = StatusKb("VmRSS:");
    Stage stage{sources, scripted.get(), server.get(), listener, pin, c.netTimeoutMs, c.blockPin};
    c.attack(stage);
    const long peak = StatusKb("VmHWM:");
    if (c.event) {
      // The session ended with the one event.
      const std::vector<std::string> failures = listener.Failures();
      ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
      EXPECT_EQ(failures[0].substr(0, std::strlen(c.event)), c.event) << failures[0];
    } else {
      // The stream goes on after it.
      const uint64_t after = sources.Accepted();
      EXPECT_TRUE(sources.WaitFor(after + 15, 3s)) << "the stream stopped after the attack";
      EXPECT_EQ(listener.Failures(), std::vector<std::string>{});
    }
    std::printf("row %s: %s: %lld ms, peak %ld kB above %ld kB resident\n", c.row, c.what,
                static_cast<long long>(stage.took.count()), peak - resident, resident);
    EXPECT_LE(stage.took, c.timeBound);
    EXPECT_LE(peak - resident, c.peakGrowthKb + kAllocatorSlackKb);
    pin.Stop();
    session.Terminate(true);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileServer, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string("Row") + info.param.row; });

}  // namespace
