// Frame latency through the whole filter on real loopback sockets: a small RTSP camera in this
// process sends 1080p H.264 at 25 pictures a second and 4 Mbit/s (1400-byte FU-A packets) over
// RTP on UDP or interleaved in the RTSP connection; the filter's pin delivers into a sample sink.
// Reported: the time from the send of each picture's last packet (on loopback, its arrival) to
// the pin's delivery of its sample, as p50/p99/max in microseconds.
//
// Args: transport (0 UDP, 1 interleaved TCP, 2 interleaved TCP from a camera that leaves Nagle's
// algorithm on, so that a picture's last packet may wait for the acknowledgement of the one
// before), and the gap between the packets of a picture in
// microseconds (0: one burst, as a server on the same host sends them; 112: a 100 Mbit/s link).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "filter/CTarqRtpInFilter.h"
#include "platform/com/CUnknown.h"
#include "platform/com/WideString.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/SampleSink.h"
#include "rtp/RTPSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr size_t kPacketSize = 1400;
// A full packet holds 1386 bytes of the picture, after the 12-byte RTP header and the two FU-A
// bytes (indicator and header).
constexpr size_t kFragment = kPacketSize - 12 - 2;
constexpr size_t kPictureBytes = 4'000'000 / 8 / 25;
// Rounded up: 20000 / 1386 needs 15 packets, 14 full ones and a last one of 20000 - 14 * 1386 =
// 596 bytes.
constexpr size_t kPacketsPerPicture = (kPictureBytes + kFragment - 1) / kFragment;
constexpr int64_t kPictureIntervalUs = 40'000;
constexpr size_t kPictures = 260;
// The first ten pictures are delivered but not measured, which leaves 250 latencies from a
// complete run.
constexpr size_t kWarmPictures = 10;
// Right after the first fragment's slice header byte: finds the picture in the sample.
constexpr uint8_t kTag[4] = {0xA5, 0x5A, 0xC3, 0x3C};
// 1920x1080 High profile, 4:2:0.
constexpr char kSdpFmtp[] = "a=fmtp:96 packetization-mode=1;profile-level-id=640028;"
                            "sprop-parameter-sets=Z2QAKKzZQHgCJ+XARAAAAwAEAAADAMg8YMZY,aOvjyyLA";

// Loops because send on a stream socket may take only part of the data. MSG_NOSIGNAL turns a
// closed peer into a false return instead of a SIGPIPE that would end the benchmark.
bool SendAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Looks only behind line breaks, so the request line itself is never matched. The name is compared
// without regard to case and must be followed directly by a colon; a missing header gives an empty
// string.
std::string HeaderValue(const std::string& request, const std::string& name) {
  size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(request.c_str() + at, name.c_str(), name.size()) == 0 && request[at + name.size()] == ':') {
      size_t begin = at + name.size() + 1;
      while (begin < request.size() && request[begin] == ' ') ++begin;
      return request.substr(begin, request.find("\r\n", begin) - begin);
    }
  }
  return {};
}

// One client, one H.264 stream; the pictures start with PLAY.
class Camera {
 public:
  // Both sockets are bound to port 0 and the port the system chose is read back with getsockname,
  // so runs cannot collide on a fixed port. The socket already listens before the thread starts,
  // so a client may connect as soon as the constructor returns.
  Camera(bool tcp, int64_t gapUs, bool noDelay) : tcp_(tcp), gapUs_(gapUs), noDelay_(noDelay), lastSentUs_(kPictures) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 2);
    socklen_t length = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    udp_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The address still holds the TCP port from getsockname; zero asks for a separate free port
    // for UDP.
    a.sin_port = 0;
    bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    length = sizeof a;
    getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &length);
    serverPort_ = ntohs(a.sin_port);
    control_ = std::thread([this] { Serve(); });
  }
  // The descriptors are closed only after both threads are joined, since either may still be using
  // them. The notify cuts short the sender's wait for its next picture.
  ~Camera() {
    stop_ = true;
    cv_.notify_all();
    if (sender_.joinable()) sender_.join();
    control_.join();
    if (client_ >= 0) close(client_);
    close(listen_);
    close(udp_);
  }

  std::string Url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/stream";
  }
  // When the last packet of each picture went out (0: not yet).
  int64_t LastSentUs(size_t picture) const { return lastSentUs_[picture].load(std::memory_order_acquire); }

 private:
  // Runs on the control thread: takes one client, then collects its bytes and answers each
  // complete request. The 50 ms poll timeouts exist so that stop_ is noticed while the connection
  // is silent.
  void Serve() {
    pollfd p{listen_, POLLIN, 0};
    while (!stop_ && client_ < 0) {
      if (poll(&p, 1, 50) > 0) client_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (noDelay_) {
      const int on = 1;
      setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    std::string in;
    char chunk[4096];
    pollfd c{client_, POLLIN, 0};
    while (!stop_) {
      if (poll(&c, 1, 50) <= 0) continue;
      const ssize_t n = recv(client_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
      // One recv may bring several messages or only part of one, so everything complete is
      // consumed here and the remainder stays in the buffer for the next read.
      for (;;) {
        if (!in.empty() && in[0] == '$') {  // RTCP from the client
          if (in.size() < 4) break;
          // An interleaved frame is '$', a channel byte and a 16-bit big-endian length, then the
          // data. A length field of 00 1C makes 4 + 28 = 32 bytes to drop.
          const size_t size = 4 + (static_cast<uint8_t>(in[2]) << 8 | static_cast<uint8_t>(in[3]));
          if (in.size() < size) break;
          in.erase(0, size);
          continue;
        }
        const size_t end = in.find("\r\n\r\n");
        if (end == std::string::npos) break;
        // Keeps the line break of the last header, so that HeaderValue finds an end for that value
        // too.
        const std::string request = in.substr(0, end + 2);
        const std::string body = HeaderValue(request, "Content-Length");
        // The blank line takes four bytes and a body may follow. With the end at 100 and a
        // Content-Length of 20, 124 bytes must have arrived before the request is removed and
        // answered.
        const size_t total = end + 4 + (body.empty() ? 0 : std::stoul(body));
        if (in.size() < total) break;
        in.erase(0, total);
        Answer(request);
      }
    }
  }

  // Every request gets 200 OK with its CSeq echoed; the method only decides which headers and body
  // are added. SETUP must come before PLAY for UDP, because the sender takes clientPort_ when it
  // starts.
  void Answer(const std::string& request) {
    const std::string method = request.substr(0, request.find(' '));
    std::string headers = "CSeq: " + HeaderValue(request, "CSeq") + "\r\n";
    std::string body;
    if (method != "OPTIONS" && method != "DESCRIBE") headers += "Session: 5E55107;timeout=60\r\n";
    if (method == "OPTIONS") {
      headers += "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER\r\n";
    } else if (method == "DESCRIBE") {
      body = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=latency\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
             "a=range:npt=0-\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n" +
             std::string(kSdpFmtp) + "\r\na=framerate:25\r\na=control:trackID=0\r\n";
      headers += "Content-Type: application/sdp\r\nContent-Base: " + Url("rtsp") + "/\r\n";
    } else if (method == "SETUP") {
      const std::string transport = HeaderValue(request, "Transport");
      if (tcp_) {
        headers += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
      } else {
        const size_t at = transport.find("client_port=");
        // The 12 is the length of "client_port="; atoi stops at the dash, so "5000-5001" gives
        // 5000.
        clientPort_ = at == std::string::npos ? 0 : std::atoi(transport.c_str() + at + 12);
        headers += "Transport: RTP/AVP;unicast;client_port=" + std::to_string(clientPort_) + "-" +
                   std::to_string(clientPort_ + 1) + ";server_port=" + std::to_string(serverPort_) + "-" +
                   std::to_string(serverPort_ + 1) + ";ssrc=11223344\r\n";
      }
    } else if (method == "PLAY") {
      headers += "Range: npt=0.000-\r\nRTP-Info: url=" + Url("rtsp") + "/trackID=0;seq=0;rtptime=0\r\n";
    }
    if (!body.empty()) headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    const std::string reply = "RTSP/1.0 200 OK\r\n" + headers + "\r\n" + body;
    {
      // Replies and interleaved packets share one connection. Without the lock a reply could land
      // in the middle of a packet and the client would lose the framing.
      std::lock_guard hold(writeLock_);
      SendAll(client_, reply.data(), reply.size());
    }
    // Started after the reply is written, so no picture precedes the answer to PLAY. A repeated
    // PLAY does not start the pictures again, as sender_ stays joinable until the destructor.
    if (method == "PLAY" && !sender_.joinable()) sender_ = std::thread([this] { Send(); });
  }

  // Runs on the sender thread and sends the whole script once, stamping each picture after its
  // last packet. It ends early on stop or on the first failed send; the pictures not sent keep the
  // time 0.
  void Send() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(clientPort_));
    // The first four bytes are room for the interleaved prefix. The RTP packet starts behind them,
    // so TCP sends the buffer from its beginning and UDP from d.
    std::vector<uint8_t> packet(4 + kPacketSize, 0x5A);
    uint16_t seq = 0;
    const auto start = std::chrono::steady_clock::now() + 20ms;
    for (size_t picture = 0; picture < kPictures && !stop_; ++picture) {
      std::unique_lock wait(waitLock_);
      // Each picture is due relative to the common start, not to the one before, so delays do not
      // add up: picture 25 is due one second after start. The wait returns true only when stop_ is
      // set.
      if (cv_.wait_until(wait, start + std::chrono::microseconds(picture * kPictureIntervalUs), [&] { return stop_.load(); }))
        return;
      wait.unlock();
      auto due = std::chrono::steady_clock::now();
      // 90000 clock ticks a second / 25 pictures = 3600 ticks a picture; all packets of a picture
      // carry the same timestamp.
      const uint32_t ts = static_cast<uint32_t>(picture * 3600);
      for (size_t part = 0; part < kPacketsPerPicture; ++part) {
        const bool last = part + 1 == kPacketsPerPicture;
        const size_t n = last ? kPictureBytes - part * kFragment : kFragment;
        uint8_t* d = packet.data() + 4;
        d[0] = 0x80;
        // The marker bit is set on the last packet of the picture, with payload type 96 as in the
        // SDP.
        d[1] = static_cast<uint8_t>((last ? 0x80 : 0) | 96);
        d[2] = static_cast<uint8_t>(seq >> 8);
        d[3] = static_cast<uint8_t>(seq);
        ++seq;
        for (int b = 0; b < 4; ++b) d[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
        const uint8_t ssrc[4] = {0x11, 0x22, 0x33, 0x44};
        std::memcpy(d + 8, ssrc, 4);
        // An IDR slice (5) opens every second of the stream, the other pictures are non-IDR slices
        // (1).
        const uint8_t type = picture % 25 == 0 ? 5 : 1;
        d[12] = 0x60 | 28;
        // Start bit on the first fragment, end bit on the last, and the real NAL type below. An
        // IDR picture goes out as 0x85, then 0x05 thirteen times, then 0x45.
        d[13] = static_cast<uint8_t>((part == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | type);
        if (part == 0) {
          d[14] = 0x88;  // first_mb_in_slice 0
          // The buffer is reused, so the later fragments of the picture repeat these bytes at the
          // same offset. That does no harm to the lookup: PictureOf takes the first match, and the
          // index is the same in all of them.
          std::memcpy(d + 15, kTag, sizeof kTag);
          const uint32_t index = static_cast<uint32_t>(picture);
          std::memcpy(d + 15 + sizeof kTag, &index, sizeof index);
        }
        if (gapUs_ > 0 && part > 0) {
          // The due time advances by the gap itself rather than from the moment of waking, so a
          // late wake-up is made up for. Fourteen gaps of 112 us spread a picture over about 1.6
          // ms.
          due += std::chrono::microseconds(gapUs_);
          std::this_thread::sleep_until(due);
        }
        const size_t size = 14 + n;
        bool sent;
        if (tcp_) {
          packet[0] = '$';
          packet[1] = 0;
          packet[2] = static_cast<uint8_t>(size >> 8);
          packet[3] = static_cast<uint8_t>(size);
          // Held for one whole packet, prefix included, and released between packets so that a
          // reply can get in.
          std::lock_guard hold(writeLock_);
          sent = SendAll(client_, packet.data(), 4 + size);
        } else {
          sent = sendto(udp_, d, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<ssize_t>(size);
        }
        if (!sent) return;
        // Taken after the send returns, so time spent blocked in it is not counted as latency. The
        // release store pairs with the acquire load in LastSentUs.
        if (last) lastSentUs_[picture].store(rtp::NowUs(), std::memory_order_release);
      }
    }
  }

  const bool tcp_;
  const int64_t gapUs_;
  const bool noDelay_;
  int listen_ = -1, udp_ = -1, client_ = -1;
  uint16_t port_ = 0, serverPort_ = 0;
  int clientPort_ = 0;
  std::mutex writeLock_;
  std::mutex waitLock_;
  std::condition_variable cv_;
  std::atomic<bool> stop_{false};
  // Written by the sender and read from the sink's callback. Sized once in the constructor, since
  // atomics cannot be moved and the vector therefore cannot grow.
  std::vector<std::atomic<int64_t>> lastSentUs_;
  std::thread control_, sender_;
};

// The picture index the camera wrote after the tag; -1 when the sample has none.
int64_t PictureOf(std::span<const BYTE> bytes) {
  // The tag sits near the start of the picture, so a bounded search is enough and keeps the
  // callback short.
  const size_t limit = std::min<size_t>(bytes.size(), 256);
  // The bound covers the tag and the four index bytes after it; a sample shorter than eight bytes
  // skips the loop and gives -1.
  for (size_t i = 0; i + sizeof kTag + 4 <= limit; ++i) {
    if (std::memcmp(bytes.data() + i, kTag, sizeof kTag) == 0) {
      uint32_t index = 0;
      std::memcpy(&index, bytes.data() + i + sizeof kTag, sizeof index);
      return index;
    }
  }
  return -1;
}

void BM_FrameLatencyToPin(benchmark::State& state) {
  const bool tcp = state.range(0) != 0;
  const int64_t gapUs = state.range(1);
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "tq-latency-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const fs::path dir = pattern;
  fs::create_directory(dir / "registry");
  setenv("TQ_REGISTRY_DIR", (dir / "registry").c_str(), 1);

  for (auto _ : state) {
    // Declared before the filter, graph and sink so that it is destroyed after them; the callback
    // uses the camera, the lock and the vector by reference. Only transport 1 turns Nagle's
    // algorithm off.
    Camera camera(tcp, gapUs, state.range(0) == 1);
    std::mutex lock;
    std::condition_variable done;
    std::vector<int64_t> latencyUs;
    size_t delivered = 0;
    auto callback = [&](const SinkEvent& e) {
      if (e.kind != SinkEvent::Sample) return;
      // Read before the tag search, so the search does not count as latency.
      const int64_t now = rtp::NowUs();
      const int64_t picture = PictureOf(e.Bytes());
      if (picture < 0 || static_cast<size_t>(picture) >= kPictures) return;
      const int64_t sent = camera.LastSentUs(static_cast<size_t>(picture));
      std::lock_guard hold(lock);
      ++delivered;
      // A picture whose send time is not stored yet reads as 0 and is left out.
      if (static_cast<size_t>(picture) >= kWarmPictures && sent > 0) latencyUs.push_back(now - sent);
      if (static_cast<size_t>(picture) + 1 == kPictures) done.notify_all();
    };
    HRESULT hr = S_OK;
    ComPtr<CTarqRtpInFilter> filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
    // The scheme follows the same flag as the camera, which answers SETUP with its own transport
    // whatever the client asked for.
    const std::wstring address = Utf8ToWide(camera.Url(tcp ? "tqrtsp" : "tqrtpu"));
    if (hr != S_OK || filter->Load(address.c_str(), nullptr) != S_OK || filter->GetPinCount() != 1) {
      state.SkipWithError("the filter did not load the stream");
      // Leaves the loop instead of returning, so that the environment variable and the temporary
      // directory are still cleaned up below.
      break;
    }
    ComPtr<CFilterGraph> graph = MakeComObject<CFilterGraph>();
    ComPtr<CSampleSink> sink = MakeComObject<CSampleSink>(callback);
    sink->SetCopySamples(false);
    graph->AddFilter(filter.Get(), L"source");
    graph->AddFilter(sink.Get(), L"sink");
    if (graph->Connect(filter->GetPin(0), sink->InputPin()) != S_OK || graph->Run() != S_OK) {
      state.SkipWithError("the graph did not run");
      break;
    }
    {
      std::unique_lock wait(lock);
      // Ends early once all 250 measured pictures are in. If one is lost or left out, the wait
      // runs to its limit of 40 ms * 360 = 14.4 s, against 10.4 s of stream.
      done.wait_for(wait, std::chrono::microseconds(kPictureIntervalUs * (kPictures + 100)),
                    [&] { return delivered > 0 && latencyUs.size() + kWarmPictures >= kPictures; });
    }
    graph->Stop();
    std::lock_guard hold(lock);
    std::sort(latencyUs.begin(), latencyUs.end());
    if (!latencyUs.empty()) {
      state.counters["latency_p50_us"] = static_cast<double>(latencyUs[latencyUs.size() / 2]);
      // With 250 sorted values p50 is index 125 and p99 index 247; the integer division keeps the
      // index below the size for any non-empty vector.
      state.counters["latency_p99_us"] = static_cast<double>(latencyUs[latencyUs.size() * 99 / 100]);
      state.counters["latency_max_us"] = static_cast<double>(latencyUs.back());
    }
    // 250 in a complete run; fewer shows that pictures were lost or not measured.
    state.counters["pictures"] = static_cast<double>(latencyUs.size());
  }
  unsetenv("TQ_REGISTRY_DIR");
  fs::remove_all(dir);
}
// One iteration already streams for over ten seconds and yields the whole distribution. Real time
// is used because the work happens on other threads while this one waits.
BENCHMARK(BM_FrameLatencyToPin)
    ->ArgNames({"transport", "gap_us"})
    ->ArgsProduct({{0, 1, 2}, {0, 112}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
