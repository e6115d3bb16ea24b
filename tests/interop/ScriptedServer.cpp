#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <fstream>
#include <iterator>

#include "rtsp/Base64.h"
#include "rtsp/RTSPFraming.h"
#include "rtsp/RTSPHeaders.h"

#ifndef TQ_SOURCE_DIR
#error "TQ_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace std::chrono_literals;

constexpr auto kFramePeriod = std::chrono::microseconds(33333);
constexpr uint32_t kSsrc = 0x5C41F00D;
constexpr const char* kSessionId = "7D3A91C4";

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

uint32_t Read32(const std::string& p, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[at])) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(p[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(p[at + 2])) << 8 | static_cast<uint8_t>(p[at + 3]);
}

void Write16(std::string& p, size_t at, uint16_t v) {
  p[at] = static_cast<char>(v >> 8);
  p[at + 1] = static_cast<char>(v & 0xFF);
}

void Write32(std::string& p, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

}  // namespace

std::string ScriptedServer::Request::Header(std::string_view name) const {
  size_t at = text.find("\r\n");
  while (at != std::string::npos && at + 2 < text.size()) {
    at += 2;
    const size_t end = text.find("\r\n", at);
    const std::string_view line = std::string_view(text).substr(at, end == std::string::npos ? end : end - at);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

// What one client connection has set up and where the script stands on it.
struct ScriptedServer::Connection {
  int fd = -1;
  std::string pending;  // bytes of an incomplete message
  bool interleaved = false;
  int rtpChannel = 0;
  int udp = -1;  // media socket for a UDP set-up
  sockaddr_in udpTo{};
  bool playing = false;
  Clock::time_point played{};
  bool closed = false, stalled = false, optionsSent = false, partialBegun = false, flooded = false;
  uint32_t lastTs = 0;  // of the media packet sent last
  size_t partialBytes = 0;
  Clock::time_point nextPartialByte{};
  Clock::time_point nextFrame{};
  size_t cursor = 0;  // next packet of the recording
  uint32_t loops = 0;
  uint16_t sequence = 1000;
  int serverCseq = 500;
};

ScriptedServer::ScriptedServer(Options options) : options_(std::move(options)) {}

ScriptedServer::ScriptedServer() : ScriptedServer(Options()) {}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_ >= 0) close(listen_);
}

bool ScriptedServer::LoadMedia() {
  const std::string path = std::string(TQ_SOURCE_DIR) + "/tests/fixtures/h264/rtp/stap-a-sps-pps-idr.bin";
  std::ifstream in(path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (size_t at = 0; at + 2 <= file.size();) {
    const size_t n = static_cast<size_t>(static_cast<uint8_t>(file[at])) << 8 | static_cast<uint8_t>(file[at + 1]);
    if (at + 2 + n > file.size() || n < 12) break;
    packets_.push_back(file.substr(at + 2, n));
    at += 2 + n;
  }
  if (packets_.empty()) {
    error_ = "no packets in " + path;
    return false;
  }
  // The parameter sets of the first STAP-A go into the description.
  const std::string& first = packets_.front();
  std::vector<std::string> sets;
  if ((first[12] & 0x1F) == 24) {
    for (size_t at = 13; at + 2 <= first.size();) {
      const size_t n = static_cast<size_t>(static_cast<uint8_t>(first[at])) << 8 | static_cast<uint8_t>(first[at + 1]);
      if (at + 2 + n > first.size() || n == 0) break;
      const int type = first[at + 2] & 0x1F;
      if (type == 7 || type == 8) sets.push_back(Base64Encode(std::string_view(first).substr(at + 2, n), false));
      at += 2 + n;
    }
  }
  for (const std::string& s : sets) sprop_ += (sprop_.empty() ? "" : ",") + s;
  return true;
}

bool ScriptedServer::Start() {
  if (!LoadMedia()) return false;
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    error_ = "cannot listen on loopback";
    return false;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

std::string ScriptedServer::Url(const std::string& scheme, const std::string& path) const {
  return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ScriptedServer::Request> ScriptedServer::Received() const {
  std::lock_guard guard(lock_);
  return received_;
}

std::vector<std::string> ScriptedServer::Methods() const {
  std::vector<std::string> out;
  for (const Request& r : Received())
    if (!r.method.empty()) out.push_back(r.method);
  return out;
}

std::optional<ScriptedServer::Clock::time_point> ScriptedServer::PlayedAt() const {
  std::lock_guard guard(lock_);
  return playedAt_;
}
std::optional<ScriptedServer::Clock::time_point> ScriptedServer::ClosedAt() const {
  std::lock_guard guard(lock_);
  return closedAt_;
}
std::optional<ScriptedServer::Clock::time_point> ScriptedServer::StalledAt() const {
  std::lock_guard guard(lock_);
  return stalledAt_;
}
std::optional<ScriptedServer::Clock::time_point> ScriptedServer::OptionsSentAt() const {
  std::lock_guard guard(lock_);
  return optionsAt_;
}
std::optional<ScriptedServer::Clock::time_point> ScriptedServer::PartialFrameAt() const {
  std::lock_guard guard(lock_);
  return partialAt_;
}
std::optional<ScriptedServer::Clock::time_point> ScriptedServer::FloodStartedAt() const {
  std::lock_guard guard(lock_);
  return floodStartedAt_;
}
std::optional<ScriptedServer::Clock::time_point> ScriptedServer::FloodEndedAt() const {
  std::lock_guard guard(lock_);
  return floodEndedAt_;
}
bool ScriptedServer::ClientClosed() const {
  std::lock_guard guard(lock_);
  return clientClosed_;
}

std::string ScriptedServer::Answer(const Request& to, const std::string& status, const std::vector<std::string>& headers,
                                   const std::string& body) {
  std::string out = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(to.cseq) + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

void ScriptedServer::Record(Request r) {
  std::lock_guard guard(lock_);
  received_.push_back(std::move(r));
}

void ScriptedServer::Stamp(std::optional<Clock::time_point>& at) {
  std::lock_guard guard(lock_);
  at = Clock::now();
}

bool ScriptedServer::WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string ScriptedServer::Description() const {
  return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=stream\r\nt=0 0\r\na=control:*\r\na=range:npt=now-\r\n"
         "m=video 0 RTP/AVP 96\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n"
         "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
         sprop_ + "\r\na=control:stream=0\r\n";
}

void ScriptedServer::Run() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  }
}

bool ScriptedServer::OnRequest(Connection& c, const Request& r) {
  if (options_.intercept) {
    const std::string answer = options_.intercept(r);
    if (!answer.empty()) return WriteAll(c.fd, answer);
  }
  if (c.stalled) return true;
  const std::string session = "Session: " + std::string(kSessionId) + ";timeout=" + std::to_string(options_.sessionTimeoutSec);
  std::string answer;
  if (r.method == "OPTIONS" || r.method == "GET_PARAMETER") {
    if (c.playing && !options_.answerKeepAlives) return true;
    answer = r.method == "OPTIONS"
                 ? Answer(r, "200 OK", {session, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE, TEARDOWN, GET_PARAMETER"})
                 : Answer(r, "200 OK", {session});
  } else if (r.method == "DESCRIBE") {
    answer = Answer(r, "200 OK", {"Content-Base: " + r.url + "/", "Content-Type: application/sdp"}, Description());
  } else if (r.method == "SETUP") {
    const rtsp::TransportInfo t = rtsp::ParseTransport(r.Header("Transport"));
    std::string transport;
    if (t.protocol.find("TCP") != std::string::npos) {
      c.interleaved = true;
      c.rtpChannel = t.interleaved ? t.interleaved->rtp : 0;
      transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(c.rtpChannel) + "-" + std::to_string(c.rtpChannel + 1);
    } else if (t.clientPort) {
      if (c.udp < 0) c.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(c.udp, reinterpret_cast<sockaddr*>(&local), sizeof local);
      socklen_t length = sizeof local;
      getsockname(c.udp, reinterpret_cast<sockaddr*>(&local), &length);
      c.udpTo.sin_family = AF_INET;
      c.udpTo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      c.udpTo.sin_port = htons(static_cast<uint16_t>(t.clientPort->first));
      const int serverPort = ntohs(local.sin_port);
      transport = "RTP/AVP;unicast;client_port=" + std::to_string(t.clientPort->first) + "-" +
                  std::to_string(t.clientPort->second) + ";server_port=" + std::to_string(serverPort) + "-" +
                  std::to_string(serverPort + 1) + ";ssrc=5C41F00D";
    } else {
      answer = Answer(r, "461 Unsupported Transport");
    }
    if (answer.empty()) answer = Answer(r, "200 OK", {"Transport: " + transport, session});
  } else if (r.method == "PLAY") {
    answer = Answer(r, "200 OK", {"Range: npt=now-", session});
    if (!WriteAll(c.fd, answer)) return false;
    c.playing = true;
    c.played = Clock::now();
    c.nextFrame = c.played;
    Stamp(playedAt_);
    return true;
  } else if (r.method == "TEARDOWN" || r.method == "PAUSE" || r.method == "SET_PARAMETER") {
    if (r.method == "PAUSE") c.playing = false;
    answer = Answer(r, "200 OK", {session});
  } else {
    answer = Answer(r, "501 Not Implemented");
  }
  return WriteAll(c.fd, answer);
}

bool ScriptedServer::SendMedia(Connection& c) {
  // One frame of the recording: its packets share a timestamp.
  const uint32_t firstTs = Read32(packets_.front(), 4);
  const uint32_t span = Read32(packets_.back(), 4) - firstTs + 3000;
  const uint32_t ts = Read32(packets_[c.cursor], 4);
  while (c.cursor < packets_.size() && Read32(packets_[c.cursor], 4) == ts) {
    std::string p = packets_[c.cursor];
    Write16(p, 2, c.sequence++);
    Write32(p, 4, ts - firstTs + c.loops * span);
    Write32(p, 8, kSsrc);
    c.lastTs = Read32(p, 4);
    if (c.interleaved) {
      std::string framed = "$";
      framed += static_cast<char>(c.rtpChannel);
      framed += static_cast<char>(p.size() >> 8);
      framed += static_cast<char>(p.size() & 0xFF);
      if (!WriteAll(c.fd, framed + p)) return false;
    } else if (c.udp >= 0) {
      sendto(c.udp, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&c.udpTo), sizeof c.udpTo);
    }
    ++packetsSent_;
    ++c.cursor;
  }
  if (c.cursor == packets_.size()) {
    c.cursor = 0;
    ++c.loops;
  }
  return true;
}

int ScriptedServer::SendPacket(Connection& c, const std::string& packet, Clock::time_point deadline) {
  if (!c.interleaved) {
    if (c.udp < 0) return -1;
    // Loopback takes what the receiver's socket buffer holds; the rest is lost, as on a network.
    sendto(c.udp, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&c.udpTo), sizeof c.udpTo);
    return 1;
  }
  std::string framed = "$";
  framed += static_cast<char>(c.rtpChannel);
  framed += static_cast<char>(packet.size() >> 8);
  framed += static_cast<char>(packet.size() & 0xFF);
  framed += packet;
  // As fast as the client reads. The deadline counts until the frame begins: once it has, it
  // is finished, or the framing would break.
  std::string_view rest = framed;
  while (!rest.empty()) {
    pollfd p{c.fd, POLLOUT, 0};
    if (poll(&p, 1, 20) != 1) {
      if (stop_) return -1;
      if (rest.size() == framed.size() && Clock::now() >= deadline) return 0;
      continue;
    }
    const ssize_t n = send(c.fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return -1;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return 1;
}

bool ScriptedServer::Flood(Connection& c) {
  Stamp(floodStartedAt_);
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(options_.floodForMs);
  // Between the last frame sent and the next: the media after the flood ends the picture.
  const uint32_t ts = c.lastTs + 1;
  auto packet = [&](size_t size, uint8_t fuHeader) {
    std::string p(std::max<size_t>(size, 15), '\x55');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(96);
    Write32(p, 4, ts);
    Write32(p, 8, kSsrc);
    p[12] = 0x7C;  // FU-A, NRI 3
    p[13] = static_cast<char>(fuHeader);
    return p;
  };
  // The start of a non-IDR slice at macroblock 0; every fragment after it is a middle one.
  std::string start = packet(options_.floodSmallBytes, 0x81);
  start[14] = static_cast<char>(0x88);
  std::string small = packet(options_.floodSmallBytes, 0x01);
  std::string large = packet(options_.floodLargeBytes, 0x01);
  size_t sent = 0;
  uint64_t bytes = 0;
  int result = 1;
  while (!stop_ && Clock::now() < end) {
    const bool big = sent > 0 && options_.floodLargeEvery > 0 && sent % static_cast<size_t>(options_.floodLargeEvery) == 0;
    std::string& p = sent == 0 ? start : big ? large : small;
    Write16(p, 2, c.sequence);
    result = SendPacket(c, p, end);
    if (result <= 0) break;
    ++c.sequence;
    ++sent;
    bytes += p.size();
  }
  floodPackets_ = sent;
  floodBytes_ = bytes;
  Stamp(floodEndedAt_);
  return result >= 0;
}

void ScriptedServer::Serve(int fd) {
  Connection c;
  c.fd = fd;
  auto after = [&c](int ms) { return c.played + std::chrono::milliseconds(ms); };
  bool alive = true;
  while (!stop_ && alive) {
    const Clock::time_point now = Clock::now();
    if (c.playing) {
      if (options_.closeAfterMs >= 0 && !c.closed && now >= after(options_.closeAfterMs)) {
        c.closed = true;
        shutdown(fd, SHUT_RDWR);
        Stamp(closedAt_);
        break;
      }
      if (options_.stallAfterMs >= 0 && !c.stalled && now >= after(options_.stallAfterMs)) {
        c.stalled = true;
        Stamp(stalledAt_);
      }
      if (options_.optionsAfterMs >= 0 && !c.optionsSent && !c.stalled && now >= after(options_.optionsAfterMs)) {
        c.optionsSent = true;
        const std::string request = "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(c.serverCseq++) +
                                    "\r\nSession: " + kSessionId + "\r\n\r\n";
        if (!WriteAll(fd, request)) break;
        Stamp(optionsAt_);
      }
      if (c.interleaved && options_.partialFrameAfterMs >= 0 && !c.partialBegun && !c.stalled &&
          now >= after(options_.partialFrameAfterMs)) {
        c.partialBegun = true;
        std::string head = "$";
        head += static_cast<char>(c.rtpChannel);
        head += "\xFF\xFF";
        head += static_cast<char>(0x80);
        if (!WriteAll(fd, head)) break;
        c.partialBytes = 1;
        c.nextPartialByte = now + std::chrono::milliseconds(options_.partialFrameByteMs);
        Stamp(partialAt_);
      }
      if (c.partialBegun && options_.partialFrameByteMs > 0 && now >= c.nextPartialByte && c.partialBytes < 65535) {
        if (!WriteAll(fd, std::string(1, '\0'))) break;
        ++c.partialBytes;
        c.nextPartialByte = now + std::chrono::milliseconds(options_.partialFrameByteMs);
      }
      if (options_.floodAfterMs >= 0 && !c.flooded && !c.stalled && !c.partialBegun && now >= after(options_.floodAfterMs)) {
        c.flooded = true;
        if (!Flood(c)) break;
        c.nextFrame = Clock::now();
      }
      if (options_.sendMedia && !c.stalled && !c.partialBegun && now >= c.nextFrame) {
        if (!SendMedia(c)) break;
        c.nextFrame += kFramePeriod;
      }
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5) != 1) continue;
    char chunk[65536];
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      std::lock_guard guard(lock_);
      clientClosed_ = true;
      break;
    }
    c.pending.append(chunk, static_cast<size_t>(n));
    for (;;) {
      const rtsp::ScanResult s =
          rtsp::ScanMessage({reinterpret_cast<const uint8_t*>(c.pending.data()), c.pending.size()}, {});
      if (s.kind == rtsp::ItemKind::kNeedMore || s.kind == rtsp::ItemKind::kError) break;
      if (s.kind == rtsp::ItemKind::kSkip || s.kind == rtsp::ItemKind::kFrame) {
        // The client's RTCP, or bytes between messages.
        const size_t drop = s.kind == rtsp::ItemKind::kFrame ? 4 + s.frameLength : s.length;
        if (drop > c.pending.size()) break;
        c.pending.erase(0, drop);
        continue;
      }
      Request r;
      r.at = Clock::now();
      r.text = c.pending.substr(0, s.length);
      c.pending.erase(0, s.length);
      if (s.kind == rtsp::ItemKind::kRequest) {
        r.method = r.text.substr(0, r.text.find(' '));
        const size_t urlStart = r.method.size() + 1;
        r.url = r.text.substr(urlStart, r.text.find(' ', urlStart) - urlStart);
      } else {
        r.status = std::atoi(r.text.c_str() + std::min<size_t>(9, r.text.size()));
      }
      if (const auto cseq = rtsp::ParseDecimal(r.Header("CSeq"), INT32_MAX)) r.cseq = static_cast<int32_t>(*cseq);
      Record(r);
      if (!r.method.empty() && !OnRequest(c, r)) {
        alive = false;
        break;
      }
    }
  }
  if (c.udp >= 0) close(c.udp);
  close(fd);
}
