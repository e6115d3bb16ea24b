#pragma once
// A scripted RTSP server on loopback TCP, a session stand-in that keeps what is posted to it,
// and a rig that builds a handler against both.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/NetContext.h"
#include "rtsp/RTSPFraming.h"
#include "rtsp/RTSPHandler.h"
#include "rtsp/RTSPHeaders.h"
#include "session/ErrorCommand.h"
#include "session/MainThread.h"
#include "session/Rc.h"
#include "session/Report.h"

namespace handlertest {

// What the handler posted: the errors, and whether a keep-alive was asked for.
struct Posted {
  int32_t category = 0;
  HRESULT code = 0;
  int32_t messageId = 0;
  int32_t titleId = 0;
  std::string text;  // the message id's text when it has one
};

// A session that never runs: what the handler posts stays queued for the test.
class PostBox : public MainThread {
 public:
  explicit PostBox(const Rc* rc) : rc_(rc) {}
  ~PostBox() override { Shutdown(); }

  std::vector<Posted> TakeErrors() {
    std::vector<Posted> out;
    while (CommandItem* cmd = Queue().PopFront()) {
      if (auto* error = dynamic_cast<ErrorCommand*>(cmd)) {
        out.push_back({error->category, error->code, error->messageId, error->titleId, error->GetText(rc_)});
      } else if (auto* report = dynamic_cast<Report*>(cmd)) {
        ends_.push_back(report->result);
      } else if (cmd->kind == kTimedCommandKind) {
        int32_t code = 0;
        if (GetCommandCode(*cmd, code) && code == kKeepAliveCode) keepAlives_++;
      }
      DestroyCommand(cmd);
    }
    return out;
  }
  // Keep-alives posted so far (taken out of the queue by TakeErrors as well).
  int KeepAlivesPosted() {
    TakeErrors();
    return keepAlives_;
  }
  // The results of the Reports posted so far: the handler ending the session.
  std::vector<HRESULT> Ends() {
    TakeErrors();
    return ends_;
  }

 protected:
  HRESULT HandleCommand(CommandItem*) override { return S_OK; }
  HRESULT HandleRequest(Request*) override { return S_OK; }

 private:
  const Rc* rc_;
  int keepAlives_ = 0;
  std::vector<HRESULT> ends_;
};

struct Received {
  std::string text;
  std::string method;  // empty for a reply the client wrote to a request of ours
  std::string url;
  int32_t cseq = -1;
  std::string Header(std::string_view name) const {
    auto v = rtsp::FindHeader(text, name);
    return v ? std::string(*v) : std::string();
  }
  bool HasHeader(std::string_view name) const { return rtsp::FindHeader(text, name).has_value(); }
};

// A complete answer to `to`.
inline std::string Answer(const Received& to, const std::string& status, const std::vector<std::string>& headers = {},
                          const std::string& body = "") {
  std::string out = "RTSP/1.0 " + status + "\r\nCSeq: " + std::to_string(to.cseq) + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

// A recorded answer with the CSeq of `to`.
inline std::string Recorded(const std::string& fixture, const Received& to) {
  std::string out = fixture;
  const size_t at = out.find("CSeq: ");
  if (at == std::string::npos) return out;
  const size_t end = out.find("\r\n", at);
  out.replace(at + 6, end - at - 6, std::to_string(to.cseq));
  return out;
}

// An RTP packet of `size` bytes framed for `channel`.
inline std::string Frame(uint8_t channel, size_t size, uint16_t sequence = 1) {
  std::string rtp(size, '\0');
  rtp[0] = static_cast<char>(0x80);
  rtp[1] = 96;
  rtp[2] = static_cast<char>(sequence >> 8);
  rtp[3] = static_cast<char>(sequence & 0xFF);
  std::string out = "$";
  out += static_cast<char>(channel);
  out += static_cast<char>(size >> 8);
  out += static_cast<char>(size & 0xFF);
  return out + rtp;
}

// Answers each request the handler sends with what the responder returns (nothing for "").
// One connection at a time; every request and client reply is recorded.
class FakeServer {
 public:
  using Responder = std::function<std::string(const Received&)>;

  explicit FakeServer(Responder responder) : responder_(std::move(responder)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 4);
    socklen_t length = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
    DropClient();
    close(listen_);
  }

  uint16_t Port() const { return port_; }
  // The stream address as the session hands it to the handler.
  std::string Url(const std::string& path = "/stream") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Writes on the current connection (waits for one).
  bool Write(const std::string& bytes) {
    int fd = WaitForClient();
    return fd >= 0 && send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Ends the current connection. Only shut down here: the server thread may be inside recv on
  // the descriptor, and it closes it itself when the read returns.
  void CloseClient() {
    std::lock_guard guard(lock_);
    if (client_ >= 0) {
      closedByUs_ = true;
      shutdown(client_, SHUT_RDWR);
    }
  }
  int Connections() const { return connections_; }
  // The client closed its end.
  bool PeerClosed() const { return peerClosed_; }

  std::vector<Received> Requests() const {
    std::lock_guard guard(lock_);
    std::vector<Received> out;
    for (const Received& r : received_)
      if (!r.method.empty()) out.push_back(r);
    return out;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const Received& r : Requests()) out.push_back(r.method);
    return out;
  }
  // Everything received, requests and replies, in order.
  std::vector<Received> All() const {
    std::lock_guard guard(lock_);
    return received_;
  }
  Received Last(const std::string& method) const {
    Received found;
    for (const Received& r : Requests())
      if (r.method == method) found = r;
    return found;
  }
  bool WaitForCount(size_t count, int ms = 3000) {
    std::unique_lock guard(lock_);
    return cv_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return received_.size() >= count; });
  }

 private:
  int WaitForClient() {
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard guard(lock_);
        if (client_ >= 0) return client_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void DropClient() {
    std::lock_guard guard(lock_);
    if (client_ >= 0) {
      shutdown(client_, SHUT_RDWR);
      close(client_);
      client_ = -1;
    }
    closedByUs_ = false;
  }

  void Run() {
    std::string buffer;
    while (!stop_) {
      int fd;
      {
        std::lock_guard guard(lock_);
        fd = client_;
      }
      if (fd < 0) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
          int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
          std::lock_guard guard(lock_);
          client_ = c;
          ++connections_;
          buffer.clear();
        }
        continue;
      }
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char chunk[65536];
      ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        {
          std::lock_guard guard(lock_);
          if (!closedByUs_) peerClosed_ = true;
        }
        DropClient();
        continue;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      for (;;) {
        auto s = rtsp::ScanMessage({reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size()}, {});
        if (s.kind == rtsp::ItemKind::kNeedMore || s.kind == rtsp::ItemKind::kError) break;
        if (s.kind == rtsp::ItemKind::kSkip || s.kind == rtsp::ItemKind::kFrame) {
          size_t drop = s.kind == rtsp::ItemKind::kFrame ? 4 + s.frameLength : s.length;
          if (drop > buffer.size()) break;
          buffer.erase(0, drop);
          continue;
        }
        Received r;
        r.text = buffer.substr(0, s.length);
        buffer.erase(0, s.length);
        if (s.kind == rtsp::ItemKind::kRequest) {
          r.method = r.text.substr(0, r.text.find(' '));
          const size_t urlStart = r.method.size() + 1;
          r.url = r.text.substr(urlStart, r.text.find(' ', urlStart) - urlStart);
        }
        if (auto c = rtsp::FindHeader(r.text, "CSeq")) {
          if (auto v = rtsp::ParseDecimal(*c, INT32_MAX)) r.cseq = static_cast<int32_t>(*v);
        }
        std::string answer = r.method.empty() ? std::string() : responder_(r);
        {
          std::lock_guard guard(lock_);
          received_.push_back(r);
        }
        cv_.notify_all();
        if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }

  Responder responder_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  std::condition_variable cv_;
  int client_ = -1;
  bool closedByUs_ = false;
  std::atomic<int> connections_{0};
  std::atomic<bool> peerClosed_{false};
  std::vector<Received> received_;
};

// An answer per method, like the test camera gives them; tests replace single entries.
struct Script {
  std::string description =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"
      "m=audio 0 RTP/AVP 0\r\na=control:stream=1\r\n";
  std::string session = "Session: 4Zq-x.9+a";
  std::map<std::string, std::function<std::string(const Received&)>> answers;
  int nextChannel = 0;

  std::string operator()(const Received& r) {
    if (auto it = answers.find(r.method); it != answers.end()) return it->second(r);
    if (r.method == "DESCRIBE")
      return Answer(r, "200 OK", {"Content-Base: " + r.url + "/", "Content-Type: application/sdp"}, description);
    if (r.method == "SETUP") {
      const std::string transport = r.Header("Transport");
      std::string reply;
      if (transport.find("TCP") != std::string::npos) {
        reply = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(nextChannel) + "-" + std::to_string(nextChannel + 1);
        nextChannel += 2;
      } else {
        reply = transport + ";server_port=6970-6971;ssrc=1234ABCD";
      }
      return Answer(r, "200 OK", {"Transport: " + reply, session});
    }
    if (r.method == "PLAY") return Answer(r, "200 OK", {"Range: npt=now-", session});
    if (r.method == "OPTIONS") {
      if (r.HasHeader("Require")) return Answer(r, "551 Option not supported");
      return Answer(r, "200 OK", {session});
    }
    if (r.method == "SET_PARAMETER") return Answer(r, "451 Parameter Not Understood", {session});
    return Answer(r, "200 OK", {session});
  }
};

// A handler for one fake server, with its context, resources and session stand-in.
struct Rig {
  explicit Rig(const std::string& url, int32_t kind = 2, RTSPHandlerHooks hooks = {}, uint32_t timeoutMs = 1000) {
    rc.SelectLanguage(Rc::LanguageIdFromCode("ENG"));
    context.url = url;
    context.connectTimeoutMs = timeoutMs;
    handler = std::make_unique<RTSPHandler>(context, kind, box, &rc, std::move(hooks));
  }
  // DESCRIBE, then the controls the session would fill in from the description.
  HRESULT Describe() {
    HRESULT hr = handler->Describe();
    context.sessionUrl = "*";
    context.videoControl = "stream=0";
    context.audioControl = "stream=1";
    return hr;
  }
  Rc rc;
  PostBox box{&rc};
  NetContext context;
  std::unique_ptr<RTSPHandler> handler;
};

}  // namespace handlertest
