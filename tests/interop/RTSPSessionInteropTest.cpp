// The RTSP session with the real handler against the local test camera: the method sequence over
// UDP, interleaved TCP and multicast, packets on each, keep-alives past a short server session
// time-out, TEARDOWN releasing the server session, and a server that dies mid-stream.
//
// A recording proxy between the session and the camera sees every request and answer. The read
// threads are the real ones; the media sources only count the packets they are given.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RequirePeer.h"
#include "TestServer.h"
#include "platform/com/Automation.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPSrc.h"
#include "rtsp/RTSPFraming.h"
#include "rtsp/RTSPHeaders.h"
#include "session/Rc.h"
#include "session/RTSPSession.h"
#include "session/SessionParts.h"
#include "session/TqEvents.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- What the session reads: packets counted by the media sources ---------------------------

// A media source that takes packets and never makes frames: its reception statistics count what
// the read threads delivered. Video claims to be MPEG-4 Visual, so that the session sends the
// OPTIONS probe as well.
class CountingSource final : public RTPSrc {
 public:
  CountingSource(int32_t mode, int32_t codec, uint32_t clockRate) : RTPSrc(mode, clockRate, nullptr), codec_(codec) {
    Activate();
  }
  int32_t GetCodec() override { return codec_; }
  bool GetCompleteMediaData(std::span<uint8_t>, MediaFrame&) override { return false; }

 protected:
  int32_t GetMediaTypeCount() override { return 0; }
  HRESULT FillMediaType(int32_t, CMediaType&) override { return E_FAIL; }

 private:
  int32_t codec_;
};

// The sources of one session, by media mode. Read while the session lives.
struct Counts {
  std::mutex lock;
  std::map<int32_t, RTPSrc*> sources;

  int Of(int32_t mode) {
    std::lock_guard guard(lock);
    auto it = sources.find(mode);
    return it == sources.end() ? 0 : static_cast<int>(it->second->GetStats().GetCounters().received);
  }
  // Until every mode has at least its count.
  bool WaitFor(const std::map<int32_t, int>& least, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      bool all = true;
      for (const auto& [mode, n] : least) all = all && Of(mode) >= n;
      if (all) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
};

// The production handler and read threads, with counting sources.
class CountingParts : public SessionParts {
 public:
  explicit CountingParts(Counts& counts) : counts_(counts) {}
  std::unique_ptr<ISessionSource> CreateMediaSource(const SubSessionDesc& desc) override {
    auto source = std::make_unique<CountingSource>(desc.mediaMode, desc.mediaMode == kMediaModeVideo ? 0 : 2,
                                                   desc.clockRate > 0 ? desc.clockRate : 8000);
    std::lock_guard guard(counts_.lock);
    counts_.sources[desc.mediaMode] = source.get();
    return source;
  }

 private:
  Counts& counts_;
};

class PartsScope {
 public:
  explicit PartsScope(Counts& counts) {
    SetSessionPartsFactory([&counts] { return std::make_unique<CountingParts>(counts); });
  }
  ~PartsScope() { SetSessionPartsFactory(nullptr); }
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
    events_.push_back({code, Bstr::Attach(SysAllocString(message)).Utf8()});
    changed_.notify_all();
    return S_OK;
  }
  std::pair<HRESULT, std::string> WaitForFirst(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, limit, [&] { return !events_.empty(); });
    return events_.empty() ? std::pair<HRESULT, std::string>{0, ""} : events_.front();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<HRESULT, std::string>> events_;
};

// ---- Between the session and the camera: a relay that records the conversation ---------------

struct Exchange {
  std::string method;
  int32_t cseq = -1;
  int32_t status = 0;  // of the answer, 0 until it came
  std::string session;
};

// Splits one direction of an RTSP connection into messages, passing "$" frames over.
class MessageSplitter {
 public:
  template <typename F>
  void Feed(const char* data, size_t n, F&& onMessage) {
    buffer_.append(data, n);
    for (;;) {
      if (skip_ > 0) {
        const size_t k = std::min(skip_, buffer_.size());
        buffer_.erase(0, k);
        skip_ -= k;
        if (skip_ > 0) return;
      }
      const auto s = rtsp::ScanMessage({reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()}, {});
      if (s.kind == rtsp::ItemKind::kNeedMore || s.kind == rtsp::ItemKind::kError) return;
      if (s.kind == rtsp::ItemKind::kFrame) {
        skip_ = s.length + s.frameLength;
        continue;
      }
      if (s.kind == rtsp::ItemKind::kSkip) {
        skip_ = s.length;
        continue;
      }
      onMessage(buffer_.substr(0, s.length), s.kind == rtsp::ItemKind::kRequest);
      buffer_.erase(0, s.length);
    }
  }
  // Between two messages or frames: bytes written now cannot land inside one.
  bool AtBoundary() const { return buffer_.empty() && skip_ == 0; }

 private:
  std::string buffer_;
  size_t skip_ = 0;
};

int32_t CSeqOf(const std::string& message) {
  auto v = rtsp::FindHeader(message, "CSeq");
  auto n = v ? rtsp::ParseDecimal(*v, INT32_MAX) : std::nullopt;
  return n ? static_cast<int32_t>(*n) : -1;
}

class RecordingProxy {
 public:
  // Requests of a method in `refused` are answered by the proxy with that status and never
  // reach the camera (a camera that does not know the method). Then requests are relayed one by
  // one, and whatever else the client sends is dropped.
  RecordingProxy(const std::string& upstreamHost, uint16_t upstreamPort, const std::string& listenHost,
                 std::map<std::string, int32_t> refused = {})
      : upstreamHost_(upstreamHost), upstreamPort_(upstreamPort), refused_(std::move(refused)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, listenHost.c_str(), &a.sin_addr);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    socklen_t length = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingProxy() {
    stop_ = true;
    thread_.join();
    close(listen_);
  }
  uint16_t Port() const { return port_; }

  std::vector<Exchange> Exchanges() const {
    std::lock_guard guard(lock_);
    return exchanges_;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const Exchange& e : Exchanges()) out.push_back(e.method);
    return out;
  }
  bool WaitForAnswer(const std::string& method, std::chrono::milliseconds limit) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
      for (const Exchange& e : exchanges_)
        if (e.method == method && e.status != 0) return true;
      return false;
    });
  }
  // True once the camera has closed the connection of the session.
  bool UpstreamClosed() const { return upstreamClosed_; }

 private:
  void Run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 20) == 1) client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (client < 0) return;
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(upstreamPort_);
    inet_pton(AF_INET, upstreamHost_.c_str(), &a.sin_addr);
    if (connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(client);
      close(upstream);
      return;
    }
    MessageSplitter requests, answers;
    std::string injected;  // the proxy's own answers, written between the camera's messages
    auto sendAll = [](int fd, const char* data, size_t n) {
      for (size_t sent = 0; sent < n;) {
        const ssize_t k = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<size_t>(k);
      }
    };
    while (!stop_) {
      if (!injected.empty() && answers.AtBoundary()) {
        sendAll(client, injected.data(), injected.size());
        injected.clear();
      }
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      char chunk[65536];
      bool ended = false;
      for (int i = 0; i < 2 && !ended; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const int from = i == 0 ? client : upstream;
        const int to = i == 0 ? upstream : client;
        const ssize_t n = recv(from, chunk, sizeof chunk, 0);
        if (n <= 0) {
          if (i == 1) upstreamClosed_ = true;
          ended = true;
          break;
        }
        const bool relayWhole = i == 1 || refused_.empty();
        if (relayWhole) sendAll(to, chunk, static_cast<size_t>(n));
        auto note = [&](const std::string& message, bool request) {
          std::lock_guard guard(lock_);
          if (i == 0 && request) {
            Exchange e;
            e.method = message.substr(0, message.find(' '));
            e.cseq = CSeqOf(message);
            if (auto s = rtsp::FindHeader(message, "Session")) e.session = std::string(*s);
            if (const auto r = refused_.find(e.method); r != refused_.end()) {
              e.status = r->second;
              injected += "RTSP/1.0 " + std::to_string(r->second) + " Refused\r\nCSeq: " + std::to_string(e.cseq) +
                          "\r\n\r\n";
            } else if (!relayWhole) {
              sendAll(upstream, message.data(), message.size());
            }
            exchanges_.push_back(e);
          } else if (i == 1 && !request) {
            const int32_t cseq = CSeqOf(message);
            for (Exchange& e : exchanges_) {
              if (e.cseq == cseq && e.status == 0) {
                e.status = std::atoi(message.substr(9, 3).c_str());
                auto s = rtsp::FindHeader(message, "Session");
                if (e.session.empty() && s) e.session = std::string(s->substr(0, s->find(';')));
              }
            }
          }
          changed_.notify_all();
        };
        (i == 0 ? requests : answers).Feed(chunk, static_cast<size_t>(n), note);
      }
      if (ended) break;
    }
    // Either side gone: the other hears of it at once.
    close(client);
    close(upstream);
  }

  std::string upstreamHost_;
  uint16_t upstreamPort_;
  const std::map<std::string, int32_t> refused_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> upstreamClosed_{false};
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Exchange> exchanges_;
};

// A request on a connection of its own: what the camera says of a session id now.
int32_t ProbeSession(const std::string& host, uint16_t port, const std::string& url, const std::string& id) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  int32_t status = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\nSession: " + id + "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char chunk[4096];
    const auto deadline = Clock::now() + 3s;
    while (answer.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answer.append(chunk, static_cast<size_t>(n));
    }
    if (answer.size() > 12) status = std::atoi(answer.substr(9, 3).c_str());
  }
  close(fd);
  return status;
}

// Host and port of an rtsp://host:port/path URL.
std::pair<std::string, uint16_t> HostPort(const std::string& url) {
  const size_t start = url.find("://") + 3;
  const size_t colon = url.find(':', start);
  const size_t slash = url.find('/', colon);
  return {url.substr(start, colon - start), static_cast<uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1)))};
}

// ---- Multicast: two network namespaces joined by a veth pair -----------------------------------

// The camera side (10.99.<n>.2 on tqc1) and the client side (10.99.<n>.1 on tqc0), each with the
// multicast routes on its end, so nothing leaves the pair. In one namespace the camera would
// bind the group's ports itself and the client could not.
class NamespacePair {
 public:
  NamespacePair() {
    if (geteuid() != 0) {
      why_ = "needs root for network namespaces";
      return;
    }
    if (std::system("command -v ip >/dev/null 2>&1") != 0) {
      why_ = "needs the ip command";
      return;
    }
    const std::string id = std::to_string(getpid());
    client_ = "tqrtsp" + id + "c";
    camera_ = "tqrtsp" + id + "s";
    const std::string steps[] = {
        "ip netns add " + client_,
        "ip netns add " + camera_,
        "ip -n " + client_ + " link set lo up",
        "ip -n " + camera_ + " link set lo up",
        "ip -n " + client_ + " link add tqc0 type veth peer name tqc1 netns " + camera_,
        "ip -n " + client_ + " addr add 10.99.7.1/24 dev tqc0",
        "ip -n " + camera_ + " addr add 10.99.7.2/24 dev tqc1",
        "ip -n " + client_ + " link set tqc0 up",
        "ip -n " + camera_ + " link set tqc1 up",
        "ip -n " + client_ + " route add 224.0.0.0/4 dev tqc0",
        "ip -n " + camera_ + " route add 224.0.0.0/4 dev tqc1",
    };
    for (const std::string& step : steps) {
      if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) {
        why_ = "cannot set up namespaces: " + step;
        return;
      }
    }
  }
  ~NamespacePair() {
    for (const std::string& ns : {client_, camera_})
      if (!ns.empty()) (void)!std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
  }
  const std::string& WhyNot() const { return why_; }
  static constexpr const char* kCameraAddress = "10.99.7.2";
  static constexpr const char* kClientAddress = "10.99.7.1";

  // Runs body on a thread inside the namespace; what it creates (sockets, threads, processes)
  // lives there.
  void InCamera(const std::function<void()>& body) { Run(camera_, body); }
  void InClient(const std::function<void()>& body) { Run(client_, body); }

 private:
  static void Run(const std::string& ns, const std::function<void()>& body) {
    std::thread t([&] {
      const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      ASSERT_TRUE(entered) << errno;
      body();
    });
    t.join();
  }
  std::string client_, camera_, why_;
};

// ---- The sequence ------------------------------------------------------------------------------

struct Played {
  std::vector<Exchange> exchanges;
  int video = 0;
  int audio = 0;
  bool teardownReleased = false;
  std::pair<HRESULT, std::string> event;  // the first the host heard
};

constexpr uint32_t kTimeoutMs = 3000;

// What a resume after PAUSE does. gst-rtsp-server 1.22 answers PLAY after PAUSE with 455 on
// multicast media (also for its own test clients), so there the session must report it.
enum class Resume { kNone, kPlays, kRefused };

// OPTIONS probe, DESCRIBE, SETUP, PLAY, PAUSE, PLAY, TEARDOWN through the session, with the
// camera at cameraUrl and the session connecting through the proxy at proxyHost. The session
// takes media only from the host it talks RTSP to, so the proxy runs on the camera's host.
// Connect, the first stream's source, SETUP of every stream and a run from the start, as the
// filter's Load and first seek do.
void ConnectAndRun(RTSPSession& session, const std::string& address) {
  std::string user, proxyUser, errorText;
    credui::Secret password, proxyPassword;
  bool changed = false;
  ASSERT_EQ(session.Connect(address, user, password, changed, errorText, "", proxyUser, proxyPassword, false), S_OK)
      << errorText;
  ASSERT_NE(session.GetMediaSource(0), nullptr);
  ASSERT_EQ(session.Setup(errorText, kMediaModeAll), S_OK) << errorText;
  ASSERT_EQ(session.Run(0, -1, false), S_OK);
}

void PlayThrough(const std::string& scheme, const std::string& cameraUrl, RecordingProxy& proxy,
                 const std::string& proxyHost, const std::string& multicastInterface, Resume resume, Played& out) {
  const auto [cameraHost, cameraPort] = HostPort(cameraUrl);
  const std::string address = scheme + "://" + proxyHost + ":" + std::to_string(proxy.Port()) + "/test";
  Counts counts;
  PartsScope parts(counts);
  Rc rc;
  rc.SelectLanguage(Rc::LanguageIdFromCode("ENG"));
  Listener listener;
  {
    RTSPSession session(&rc, &listener, 1, multicastInterface, kTimeoutMs, 0, false, false);
    std::string user, proxyUser, errorText;
    credui::Secret password, proxyPassword;
    bool changed = false;
    ASSERT_EQ(session.Connect(address, user, password, changed, errorText, "", proxyUser, proxyPassword, false), S_OK)
        << errorText;
    ASSERT_EQ(session.GetSubsessionCount(), 2);
    ASSERT_NE(session.GetMediaSource(0), nullptr);
    ASSERT_NE(session.GetMediaSource(1), nullptr);
    ASSERT_EQ(session.Setup(errorText, kMediaModeAll), S_OK) << errorText;
    ASSERT_EQ(session.Run(0, -1, false), S_OK);
    const int32_t video = kMediaModeVideo;
    const int32_t audio = kMediaModeAudio;
    ASSERT_TRUE(counts.WaitFor({{video, 30}, {audio, 5}}, 10s))
        << "video " << counts.Of(video) << ", audio " << counts.Of(audio);
    std::string id;
    for (const Exchange& e : proxy.Exchanges())
      if (e.method == "SETUP" && !e.session.empty()) id = e.session;
    ASSERT_FALSE(id.empty());

    if (resume != Resume::kNone) {
      // A new position while playing: PAUSE, then PLAY (live, so without a Range).
      const HRESULT resumed = session.Run(0, -1, false);
      if (resume == Resume::kRefused) {
        EXPECT_EQ(resumed, MakeHResult(0x80040200u));
        out.event = listener.WaitForFirst(3s);
        out.video = counts.Of(video);
        out.audio = counts.Of(audio);
        out.exchanges = proxy.Exchanges();
        return;
      }
      ASSERT_EQ(resumed, S_OK);
      const int videoBefore = counts.Of(video);
      const int audioBefore = counts.Of(audio);
      EXPECT_TRUE(counts.WaitFor({{video, videoBefore + 30}, {audio, audioBefore + 5}}, 10s));
    }
    out.video = counts.Of(video);
    out.audio = counts.Of(audio);
    // (Not probed while alive: a request about the session from another connection makes the
    // camera refuse the session's own TEARDOWN. The keep-alive test probes a live session.)
    ASSERT_EQ(session.Terminate(true), S_OK);
    EXPECT_TRUE(proxy.WaitForAnswer("TEARDOWN", 3s));
    const std::string probeUrl = "rtsp://" + cameraHost + ":" + std::to_string(cameraPort) + "/test/";
    out.teardownReleased = ProbeSession(cameraHost, cameraPort, probeUrl, id) == 454;
    out.event = listener.WaitForFirst(0ms);
  }
  out.exchanges = proxy.Exchanges();
}

void ExpectSequence(const Played& played, const std::vector<std::string>& methods,
                    const std::vector<int32_t>& statuses) {
  std::vector<std::string> sentMethods;
  std::vector<int32_t> answered;
  for (const Exchange& e : played.exchanges) {
    sentMethods.push_back(e.method);
    answered.push_back(e.status);
  }
  EXPECT_EQ(sentMethods, methods);
  EXPECT_EQ(answered, statuses);
}

// The probe's option is unknown to the camera (551), which is no failure.
const std::vector<std::string> kWholeSequence = {"DESCRIBE", "OPTIONS", "SETUP", "SETUP",
                                                 "PLAY",     "PAUSE",   "PLAY",  "TEARDOWN"};
const std::vector<int32_t> kWholeSequenceOK = {200, 551, 200, 200, 200, 200, 200, 200};

}  // namespace

TEST(RTSPSessionInterop, WholeSequenceOverUdpAndInterleavedTcp) {
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    TestServer server({"--video", "h264", "--audio", "pcmu", "--transports", transport});
    TQ_REQUIRE_PEER(server.Start(), server.Error());
    const auto [host, port] = HostPort(server.Url());
    RecordingProxy proxy(host, port, host);
    Played played;
    PlayThrough(std::string(transport) == "udp" ? "tqrtpu" : "tqrtsp", server.Url(), proxy, host, "", Resume::kPlays,
                played);
    ExpectSequence(played, kWholeSequence, kWholeSequenceOK);
    EXPECT_TRUE(played.teardownReleased);
    EXPECT_EQ(played.event.first, 0);  // the host heard of no failure
    std::cout << "[ " << transport << " ] video packets " << played.video << ", audio packets " << played.audio
              << "\n";
  }
}

TEST(RTSPSessionInterop, WholeSequenceOverMulticast) {
  NamespacePair pair;
  TQ_REQUIRE_PEER(pair.WhyNot().empty(), pair.WhyNot());
  TQ_REQUIRE_PEER(TestServer::Available(), "gst-rtsp-server bindings not available");
  TestServer server(
      {"--video", "h264", "--audio", "pcmu", "--transports", "multicast", "--address", NamespacePair::kCameraAddress});
  bool started = false;
  std::unique_ptr<RecordingProxy> first, second;
  pair.InCamera([&] {
    started = server.Start();
    if (!started) return;
    const uint16_t port = HostPort(server.Url()).second;
    first = std::make_unique<RecordingProxy>(NamespacePair::kCameraAddress, port, NamespacePair::kCameraAddress);
    second = std::make_unique<RecordingProxy>(NamespacePair::kCameraAddress, port, NamespacePair::kCameraAddress);
  });
  ASSERT_TRUE(started) << server.Error();

  // Played and torn down.
  Played played;
  pair.InClient([&] {
    PlayThrough("tqrtpm", server.Url(), *first, NamespacePair::kCameraAddress, "tqc0", Resume::kNone, played);
  });
  ExpectSequence(played, {"DESCRIBE", "OPTIONS", "SETUP", "SETUP", "PLAY", "TEARDOWN"}, {200, 551, 200, 200, 200, 200});
  EXPECT_TRUE(played.teardownReleased);
  EXPECT_EQ(played.event.first, 0);
  std::cout << "[ multicast ] video packets " << played.video << ", audio packets " << played.audio << "\n";

  // Paused and resumed: this camera refuses the resume of multicast media, and the host hears it.
  Played refused;
  pair.InClient([&] {
    PlayThrough("tqrtpm", server.Url(), *second, NamespacePair::kCameraAddress, "tqc0", Resume::kRefused, refused);
  });
  ExpectSequence(refused, {"DESCRIBE", "OPTIONS", "SETUP", "SETUP", "PLAY", "PAUSE", "PLAY"},
                 {200, 551, 200, 200, 200, 200, 455});
  EXPECT_EQ(refused.event.first, MakeHResult(0x80040200u));
  EXPECT_EQ(refused.event.second, "455 Method Not Valid in This State");
}

TEST(RTSPSessionInterop, KeepAlivesHoldTheSessionPastAShortServerTimeout) {
  TestServer server({"--video", "h264", "--transports", "udp", "--session-timeout", "3"});
  TQ_REQUIRE_PEER(server.Start(), server.Error());
  const auto [host, port] = HostPort(server.Url());
  RecordingProxy proxy(host, port, "127.0.0.1");
  Counts counts;
  PartsScope parts(counts);
  Rc rc;
  Listener listener;
  RTSPSession session(&rc, &listener, 1, "", kTimeoutMs, 0, false, false);
  ASSERT_NO_FATAL_FAILURE(ConnectAndRun(session, "tqrtpu://127.0.0.1:" + std::to_string(proxy.Port()) + "/test"));

  // timeout=3 asks for a keep-alive every second: twice the time-out covers several.
  std::this_thread::sleep_for(6s);
  const int before = counts.Of(kMediaModeVideo);
  EXPECT_TRUE(counts.WaitFor({{kMediaModeVideo, before + 10}}, 3s)) << "media stopped";
  int keepAlives = 0;
  std::string id;
  for (const Exchange& e : proxy.Exchanges()) {
    if (e.method == "SETUP") id = e.session;
    if (e.method == "OPTIONS" && e.status == 200 && e.session == id) keepAlives++;
  }
  EXPECT_GE(keepAlives, 4);
  EXPECT_LE(keepAlives, 10);
  EXPECT_EQ(ProbeSession(host, port, "rtsp://" + host + ":" + std::to_string(port) + "/test/", id), 200);
  EXPECT_EQ(listener.WaitForFirst(0ms).first, 0);  // no event: nothing failed
  EXPECT_EQ(session.Terminate(true), S_OK);
}

TEST(RTSPSessionInterop, ACameraThatDiesMidStreamEndsTheSessionWithAnEvent) {
  struct Case {
    const char* scheme;
    const char* transport;
    HRESULT code;
  } cases[] = {
      {"tqrtsp", "tcp", kEventReadError},  // the connection breaks
      {"tqrtpu", "udp", kEventReadError},  // the RTSP connection breaks, while the datagrams just stop
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    TestServer server({"--video", "h264", "--transports", c.transport});
    TQ_REQUIRE_PEER(server.Start(), server.Error());
    Counts counts;
    PartsScope parts(counts);
    Rc rc;
    rc.SelectLanguage(Rc::LanguageIdFromCode("ENG"));
    Listener listener;
    RTSPSession session(&rc, &listener, 1, "", 2000, 0, false, false);
    ASSERT_NO_FATAL_FAILURE(ConnectAndRun(session, server.WithScheme(c.scheme)));
    ASSERT_TRUE(counts.WaitFor({{kMediaModeVideo, 20}}, 10s));
    const auto killed = Clock::now();
    server.Kill();
    const auto [code, text] = listener.WaitForFirst(6s);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, "Connection lost for the media stream. This may be due to changes made in the TARQ device.");
    // At once: well within the time-out of 2 s.
    EXPECT_LT(Clock::now() - killed, 1s);
  }
}

// A camera that takes neither OPTIONS nor PAUSE. The camera answers PAUSE with 501 itself;
// OPTIONS it never sees, the proxy refuses them (this camera drops the connection after refusing
// OPTIONS itself). The capability probe finds no option, a new position while playing goes out
// as PLAY alone, and keep-alives move to GET_PARAMETER, which hold the camera's short session
// time-out. The host hears of nothing.
TEST(RTSPSessionInterop, ACameraWithoutOptionsOrPauseKeepsPlaying) {
  TestServer server({"--video", "h264", "--transports", "udp", "--session-timeout", "3", "--refuse", "PAUSE=501"});
  TQ_REQUIRE_PEER(server.Start(), server.Error());
  const auto [host, port] = HostPort(server.Url());
  RecordingProxy proxy(host, port, "127.0.0.1", {{"OPTIONS", 501}});
  Counts counts;
  PartsScope parts(counts);
  Rc rc;
  Listener listener;
  std::string id;
  {
    RTSPSession session(&rc, &listener, 1, "", kTimeoutMs, 0, false, false);
    ASSERT_NO_FATAL_FAILURE(ConnectAndRun(session, "tqrtpu://127.0.0.1:" + std::to_string(proxy.Port()) + "/test"));
    ASSERT_TRUE(counts.WaitFor({{kMediaModeVideo, 20}}, 10s));
    // The graph stopped and started again: a new run from the start while playing.
    ASSERT_EQ(session.Run(0, -1, false), S_OK);
    // timeout=3 asks for a keep-alive every second: twice the time-out covers several.
    std::this_thread::sleep_for(6s);
    const int before = counts.Of(kMediaModeVideo);
    EXPECT_TRUE(counts.WaitFor({{kMediaModeVideo, before + 10}}, 3s)) << "media stopped";
    for (const Exchange& e : proxy.Exchanges())
      if (e.method == "SETUP") id = e.session;
    EXPECT_EQ(ProbeSession(host, port, "rtsp://" + host + ":" + std::to_string(port) + "/test/", id), 200);
    EXPECT_EQ(listener.WaitForFirst(0ms).first, 0);
    EXPECT_EQ(session.Terminate(true), S_OK);
  }
  std::vector<std::string> methods;
  std::vector<int32_t> statuses;
  int gets = 0;
  for (const Exchange& e : proxy.Exchanges()) {
    if (e.method == "GET_PARAMETER") {
      EXPECT_EQ(e.status, 200);
      EXPECT_EQ(e.session, id);
      if (gets++ > 0) continue;
    }
    methods.push_back(e.method);
    statuses.push_back(e.status);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"DESCRIBE", "OPTIONS", "SETUP", "PLAY", "PAUSE", "PLAY", "OPTIONS",
                                               "GET_PARAMETER", "TEARDOWN"}));
  // (The TEARDOWN's answer is left out: after the probe from another connection this camera
  // refuses it.)
  statuses.pop_back();
  EXPECT_EQ(statuses, (std::vector<int32_t>{200, 501, 200, 200, 501, 200, 501, 200}));
  EXPECT_GE(gets, 4);
}

// The camera sends the DESCRIBE of an old address elsewhere (302 with a Location): the session
// describes, sets up and plays the stream there.
TEST(RTSPSessionInterop, ADescribeRedirectIsFollowed) {
  TestServer server({"--video", "h264", "--transports", "tcp", "--redirect-from", "/old"});
  TQ_REQUIRE_PEER(server.Start(), server.Error());
  const auto [host, port] = HostPort(server.Url());
  Counts counts;
  PartsScope parts(counts);
  Rc rc;
  Listener listener;
  RTSPSession session(&rc, &listener, 1, "", kTimeoutMs, 0, false, false);
  ASSERT_NO_FATAL_FAILURE(ConnectAndRun(session, "tqrtsp://" + host + ":" + std::to_string(port) + "/old"));
  EXPECT_TRUE(counts.WaitFor({{kMediaModeVideo, 20}}, 10s));
  EXPECT_EQ(listener.WaitForFirst(0ms).first, 0);
  EXPECT_EQ(session.Terminate(true), S_OK);
}
