// The inet stand-in and the tunnel's HTTP connection against servers inside the test: a small
// HTTP server on loopback, and a TLS server on OpenSSL with the test CA's certificates.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestCa.h"
#include "net/NetContext.h"
#include "platform/inet/HttpHead.h"
#include "platform/inet/Inet.h"
#include "rtsp/Authenticator.h"
#include "platform/credui/CredUI.h"
#include "rtsp/HTTPConnection.h"

namespace {

using namespace std::chrono_literals;

TEST(HttpHead, ParsesStatusAndFieldsAndRefusesWhatIsNotAHead) {
  struct Case {
    std::string text;
    inet::HeadResult result;
    int status;
    size_t fields;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nbody", inet::HeadResult::kComplete, 200, 1},
      {"HTTP/1.0 407 Proxy Authentication Required\nProxy-Authenticate: Basic realm=\"p\"\n\n",
       inet::HeadResult::kComplete, 407, 1},
      {"HTTP/1.1 204\r\n\r\n", inet::HeadResult::kComplete, 204, 0},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n", inet::HeadResult::kNeedMore, 0, 0},
      {"HTTP/1.", inet::HeadResult::kNeedMore, 0, 0},
      {"RTSP/1.0 200 OK\r\n\r\n", inet::HeadResult::kMalformed, 0, 0},
      {"HTTP/1.1 20 OK\r\n\r\n", inet::HeadResult::kMalformed, 0, 0},
      {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", inet::HeadResult::kMalformed, 0, 0},
      {"HTTP/1.1 200 OK\r\nBad Name: b\r\n\r\n", inet::HeadResult::kMalformed, 0, 0},
      {std::string("HTTP/1.1 200 OK\r\nA: \0\r\n\r\n", 25), inet::HeadResult::kMalformed, 0, 0},
      {"HTTP/1.1 200 OK\r\n" + std::string(70000, 'a'), inet::HeadResult::kTooLarge, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    inet::HttpHead head;
    size_t length = 0;
    EXPECT_EQ(inet::ParseHttpHead(c.text, head, length), c.result);
    if (c.result != inet::HeadResult::kComplete) continue;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.fields.size(), c.fields);
    EXPECT_EQ(c.text.substr(length), c.text.find("body") == std::string::npos ? "" : "body");
  }
  inet::HttpHead head;
  size_t length = 0;
  ASSERT_EQ(inet::ParseHttpHead("HTTP/1.1 401 No\r\nwww-authenticate: Digest a=1\r\nWWW-Authenticate: Basic\r\n\r\n", head,
                                length),
            inet::HeadResult::kComplete);
  EXPECT_EQ(head.Values("WWW-Authenticate"), (std::vector<std::string>{"Digest a=1", "Basic"}));
}

TEST(ChooseProxy, NamedFormsEnvironmentAndLoopback) {
  using inet::Access;
  struct Case {
    Access access;
    const char* name;
    bool secure;
    const char* host;
    const char* httpEnv;
    const char* noProxy;
    const char* expected;  // "host:port", or "" for none
  } cases[] = {
      {Access::kProxy, "proxy.example.com:3128", false, "cam", "", "", "proxy.example.com:3128"},
      {Access::kProxy, "http://user:secret@proxy:8080/", false, "cam", "", "", "proxy:8080"},
      {Access::kProxy, "http=hp:1 https=sp:2", true, "cam", "", "", "sp:2"},
      {Access::kProxy, "http=hp:1;https=sp:2", false, "cam", "", "", "hp:1"},
      {Access::kProxy, "https=sp:2", false, "cam", "", "", ""},
      {Access::kProxy, "[::1]:3128", false, "cam", "", "", "::1:3128"},
      {Access::kProxy, "proxy", false, "127.0.0.1", "", "", "proxy:80"},  // named: loopback too
      {Access::kProxy, "socks5://p:1", false, "cam", "", "", ""},
      {Access::kDirect, "proxy:1", false, "cam", "http://e:1", "", ""},
      {Access::kPreconfig, "", false, "cam", "http://e:3128", "", "e:3128"},
      {Access::kPreconfig, "", false, "127.0.0.5", "http://e:3128", "", ""},
      {Access::kPreconfig, "", false, "::1", "http://e:3128", "", ""},
      {Access::kPreconfig, "", false, "localhost", "http://e:3128", "", ""},
      {Access::kPreconfig, "", false, "cam.example.com", "http://e:3128", "other.org, .example.com", ""},
      {Access::kPreconfig, "", false, "cam.example.com", "http://e:3128", "*", ""},
      {Access::kPreconfig, "", false, "badexample.com", "http://e:3128", "example.com", "e:3128"},
      {Access::kPreconfig, "", true, "cam", "http://e:3128", "", ""},  // https_proxy unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.host);
    const auto proxy = inet::ChooseProxy(c.access, c.name, c.secure, c.host, c.httpEnv, "", c.noProxy);
    EXPECT_EQ(proxy ? proxy->host + ":" + std::to_string(proxy->port) : "", c.expected);
  }
}

// An HTTP server on loopback: each connection's request head is kept, and answered as the
// script says ("" keeps the connection open without an answer). Body bytes after the head are
// collected per connection.
class FakeHttp {
 public:
  using Script = std::function<std::string(const std::string& head, int index)>;
  explicit FakeHttp(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeHttp() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  int Port() const { return port_; }
  std::vector<std::string> Heads() {
    std::lock_guard l(m_);
    return heads_;
  }
  std::string Body(size_t index) {
    std::lock_guard l(m_);
    return index < bodies_.size() ? bodies_[index] : std::string();
  }

 private:
  void Serve() {
    for (int index = 0;; ++index) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      connections_.emplace_back([this, c, index] { Handle(c, index); });
    }
  }
  void Handle(int c, int index) {
    timeval tv{0, 100000};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[4096];
    bool answered = false;
    size_t slot = 0;
    while (!stop_) {
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n > 0) data.append(buf, static_cast<size_t>(n));
      if (!answered) {
        const size_t end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const std::string head = data.substr(0, end + 4);
        data.erase(0, end + 4);
        {
          std::lock_guard l(m_);
          slot = heads_.size();
          heads_.push_back(head);
          bodies_.emplace_back();
        }
        const std::string reply = script_(head, index);
        if (!reply.empty()) send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        answered = true;
      }
      std::lock_guard l(m_);
      bodies_[slot] += data;
      data.clear();
    }
    close(c);
  }

  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;
  std::mutex m_;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
};

inet::Request MakeRequest(int port, uint32_t timeoutMs = 2000) {
  inet::RequestSetup setup;
  setup.host = "127.0.0.1";
  setup.port = static_cast<uint16_t>(port);
  setup.access = inet::Access::kDirect;
  setup.connectTimeoutMs = timeoutMs;
  return inet::Request(std::move(setup));
}

TEST(InetRequest, StreamsAGetBodyWritesAPostInPiecesAndClosesFromAnotherThread) {
  FakeHttp server([](const std::string& head, int) -> std::string {
    if (head.starts_with("GET")) return "HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\nfirst";
    return "";  // the POST is never answered
  });
  inet::Request get = MakeRequest(server.Port());
  ASSERT_EQ(get.Send("GET", "/test", "x-sessioncookie:-12345", true), 0u);
  EXPECT_EQ(get.StatusCode(), 200);
  uint8_t buf[64];
  ASSERT_EQ(get.Read(buf, sizeof buf, 1000), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "first");
  // Nothing more: a time-out, then Close from another thread ends a wait without limit.
  EXPECT_EQ(get.Read(buf, sizeof buf, 100), -2);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    get.Close();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get.Read(buf, sizeof buf, 0xFFFFFFFFu), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  closer.join();

  inet::Request post = MakeRequest(server.Port());
  ASSERT_EQ(post.Send("POST", "/test",
                      "Content-Type: application/x-rtsp-tunnelled\r\nx-sessioncookie:-12345\r\nContent-Length: 32767 \r\n",
                      false),
            0u);
  for (const char* piece : {"REVTQ1JJ", "QkUgcnRz", "cDovL2Nh"}) {
    EXPECT_EQ(post.Write(reinterpret_cast<const uint8_t*>(piece), 8), 8);
  }
  std::this_thread::sleep_for(200ms);
  const std::vector<std::string> heads = server.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0],
            "GET /test HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                "\r\nUser-Agent: HttpClient\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: "
                "Keep-Alive\r\nx-sessioncookie:-12345\r\n\r\n");
  EXPECT_NE(heads[1].find("\r\nContent-Length: 32767 \r\n"), std::string::npos) << heads[1];
  EXPECT_EQ(heads[1].find("Expect"), std::string::npos);
  EXPECT_EQ(server.Body(1), "REVTQ1JJQkUgcnRzcDovL2Nh");
}

TEST(InetRequest, ConnectFailuresAndSilentServersAreBounded) {
  FakeHttp silent([](const std::string&, int) { return std::string(); });
  inet::Request get = MakeRequest(silent.Port(), 300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get.Send("GET", "/", "", true), inet::kErrorTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Nothing listens on a port just freed.
  const int port = silent.Port();
  inet::Request refused = MakeRequest(FakeHttp([](const std::string&, int) { return std::string(); }).Port());
  EXPECT_EQ(refused.Send("GET", "/", "", true), inet::kErrorCannotConnect);
  (void)port;
}

// The tunnel's GET and POST: what goes on the wire for each challenge.
struct TunnelRig {
  NetContext context;
  Authenticator auth;
  std::shared_ptr<TunnelPair> pair = std::make_shared<TunnelPair>();
  explicit TunnelRig(int port) {
    context.host = "127.0.0.1";
    context.port = port;
    context.path = "/test";
    context.useSystemProxy = false;
    context.connectTimeoutMs = 2000;
    context.userName = "user";
    context.password = credui::Secret("secret");
  }
  TunnelSetup Setup() {
    TunnelSetup s;
    s.cookie = -12345;
    s.authenticator = &auth;
    s.pair = pair;
    s.connectFlags = 0;
    return s;
  }
};

TEST(HTTPConnection, CredentialsOnlyAfterAChallengeAndOnThePostOnlyWhenTheGetWasChallenged) {
  struct Case {
    const char* name;
    std::string challenge;  // the GET's first answer ("" 200 at once)
    bool enforceDigest;
    bool connects;
    uint32_t lastStatus;
    const char* postAuthorization;  // prefix of the POST's Authorization, "" none
  } cases[] = {
      {"unchallenged", "", false, true, 200, ""},
      {"basic", "WWW-Authenticate: Basic realm=\"cam\"", false, true, 200, "Authorization: Basic dXNlcjpzZWNyZXQ="},
      {"digest", "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"", false, true, 200,
       "Authorization: Digest username=\"user\""},
      {"basic refused", "WWW-Authenticate: Basic realm=\"cam\"", true, false, 0x80040242u, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp server([&](const std::string& head, int) -> std::string {
      if (!head.starts_with("GET")) return "";
      if (c.challenge.empty() || head.find("Authorization:") != std::string::npos) {
        return "HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
      }
      return "HTTP/1.1 401 Unauthorized\r\n" + c.challenge + "\r\nContent-Length: 0\r\n\r\n";
    });
    TunnelRig rig(server.Port());
    rig.context.httpFlagA = c.enforceDigest;
    HTTPConnection get(rig.Setup());
    EXPECT_EQ(get.Connect(&rig.context, 0), c.connects);
    EXPECT_EQ(rig.context.lastStatus, c.lastStatus);
    std::vector<std::string> heads = server.Heads();
    if (!c.postAuthorization) {
      ASSERT_EQ(heads.size(), 1u);  // nothing sent in answer
      continue;
    }
    HTTPConnection post(rig.Setup());
    ASSERT_TRUE(post.Connect(&rig.context, 1));
    const std::string text = "T1BUSU9OUw==";
    EXPECT_EQ(post.Write(reinterpret_cast<const uint8_t*>(text.data()), static_cast<unsigned>(text.size())),
              static_cast<int>(text.size()));
    std::this_thread::sleep_for(100ms);
    heads = server.Heads();
    ASSERT_GE(heads.size(), 2u);
    const std::string& postHead = heads.back();
    EXPECT_TRUE(postHead.starts_with("POST /test HTTP/1.1\r\n")) << postHead;
    EXPECT_NE(postHead.find("\r\nx-sessioncookie:-12345\r\n"), std::string::npos);
    if (*c.postAuthorization) {
      EXPECT_NE(postHead.find(c.postAuthorization), std::string::npos) << postHead;
    } else {
      EXPECT_EQ(postHead.find("Authorization"), std::string::npos) << postHead;
    }
    if (std::string(c.name) == "digest") {
      EXPECT_NE(postHead.find("uri=\"/test\""), std::string::npos);
    }
  }
}

TEST(HTTPConnection, RedirectsAreNotFollowedAndAPausedTimeOutKeepsTheTunnel) {
  FakeHttp redirect([](const std::string&, int) {
    return std::string("HTTP/1.1 302 Found\r\nLocation: http://example.com/other\r\nContent-Length: 0\r\n\r\n");
  });
  TunnelRig rig(redirect.Port());
  HTTPConnection get(rig.Setup());
  EXPECT_FALSE(get.Connect(&rig.context, 0));
  EXPECT_EQ(rig.context.lastStatus, 302u);
  EXPECT_EQ(redirect.Heads().size(), 1u);

  FakeHttp quiet([](const std::string&, int) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n");
  });
  TunnelRig rig2(quiet.Port());
  HTTPConnection stream(rig2.Setup());
  ASSERT_TRUE(stream.Connect(&rig2.context, 0));
  uint8_t buf[16];
  stream.SetPaused(true);
  EXPECT_EQ(stream.ReadStream(buf, sizeof buf, 50), -2);
  EXPECT_EQ(stream.ReadStream(buf, sizeof buf, 50), -2);  // still there
  stream.SetPaused(false);
  EXPECT_EQ(stream.ReadStream(buf, sizeof buf, 50), -2);  // ends the tunnel
  EXPECT_EQ(stream.ReadStream(buf, sizeof buf, 50), -1);
}

// Concurrent writers on the POST: every message arrives whole.
TEST(HTTPConnection, WritesFromSeveralThreadsNeverInterleave) {
  FakeHttp server([](const std::string& head, int) -> std::string {
    return head.starts_with("GET") ? "HTTP/1.1 200 OK\r\n\r\n" : "";
  });
  TunnelRig rig(server.Port());
  HTTPConnection post(rig.Setup());
  ASSERT_TRUE(post.Connect(&rig.context, 1));
  const std::string a(3000, 'A'), b(3000, 'B');
  std::thread t1([&] {
    for (int i = 0; i < 20; ++i) post.Write(reinterpret_cast<const uint8_t*>(a.data()), 3000);
  });
  std::thread t2([&] {
    for (int i = 0; i < 20; ++i) post.Write(reinterpret_cast<const uint8_t*>(b.data()), 3000);
  });
  t1.join();
  t2.join();
  std::this_thread::sleep_for(300ms);
  const std::string body = server.Body(0);
  ASSERT_EQ(body.size(), 120000u);
  for (size_t at = 0; at < body.size(); at += 3000) {
    EXPECT_EQ(body.substr(at, 3000), std::string(3000, body[at])) << at;
  }
}

// TLS on loopback with the test CA's certificates.
class TlsServer {
 public:
  TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        if (SSL_accept(ssl) == 1) {
          char buf[4096];
          std::string head;
          while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
          }
          const std::string reply = "HTTP/1.1 200 OK\r\n\r\nhello";
          SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
          SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(c);
      }
    });
  }
  ~TlsServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }

 private:
  SSL_CTX* ctx_;
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(InetTls, VerifiesChainDateAndHostAndTakesOnlyThePinnedCertificate) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tq-inet-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  TestCa ca;
  ASSERT_TRUE(ca.Make(dir)) << ca.Error();
  ::setenv("TQ_CA_FILE", ca.CaFile().c_str(), 1);
  struct Case {
    const char* name;
    DWORD error;
  } cases[] = {{"trusted", 0}, {"selfsigned", inet::kErrorInvalidCa}, {"expired", inet::kErrorCertDateInvalid},
               {"wronghost", inet::kErrorCertNameInvalid}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(ca.Cert(c.name), ca.Key(c.name));
    inet::RequestSetup setup;
    setup.secure = true;
    setup.host = "127.0.0.1";
    setup.port = static_cast<uint16_t>(server.Port());
    setup.access = inet::Access::kDirect;
    setup.connectTimeoutMs = 3000;
    inet::Request plain(setup);
    EXPECT_EQ(plain.Send("GET", "/", "", true), c.error);
    EXPECT_EQ(plain.ServerCertificate().fingerprint, ca.Fingerprint(c.name));
    if (c.error == 0) continue;
    // Pinned to another certificate: still refused; pinned to this one: taken.
    setup.pinnedFingerprint = ca.Fingerprint("trusted");
    inet::Request other(setup);
    EXPECT_EQ(other.Send("GET", "/", "", true), c.error);
    setup.pinnedFingerprint = ca.Fingerprint(c.name);
    inet::Request pinned(setup);
    EXPECT_EQ(pinned.Send("GET", "/", "", true), 0u);
    EXPECT_EQ(pinned.StatusCode(), 200);
    EXPECT_EQ(pinned.CertificateError(), c.error);
  }
  ::unsetenv("TQ_CA_FILE");
  std::filesystem::remove_all(dir);
}

// A certificate that fails: refused without a handler; taken for the GET by the ignore option or
// the user's answer (which saw its fingerprint), and then the POST takes that one and no other.
TEST(HTTPConnection, AnUntrustedCertificateIsTakenOnlyByTheOptionOrTheUser) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tq-tunnel-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  TestCa ca;
  ASSERT_TRUE(ca.Make(dir)) << ca.Error();
  TlsServer selfSigned(ca.Cert("selfsigned"), ca.Key("selfsigned"));
  TlsServer other(ca.Cert("expired"), ca.Key("expired"));
  struct Case {
    const char* name;
    uint32_t flags;
    bool userSays;
    bool connects;
  } cases[] = {
      {"no handler", 0x1, false, false},      {"user refuses", 0x1, false, false},
      {"user accepts", 0x1, true, true},      {"never ask", 0x8, true, false},
      {"ignore option", 0x10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<credui::CertificateQuestion> asked;
    if (std::string(c.name) != "no handler") {
      credui::SetCertificateHandler([&](const credui::CertificateQuestion& q, const credui::CancelToken&) {
        asked.push_back(q);
        return static_cast<DWORD>(c.userSays ? ERROR_SUCCESS : ERROR_CANCELLED);
      });
    }
    TunnelRig rig(selfSigned.Port());
    TunnelSetup setup = rig.Setup();
    setup.secure = true;
    setup.connectFlags = c.flags;
    HTTPConnection get(setup);
    EXPECT_EQ(get.Connect(&rig.context, 0), c.connects);
    credui::SetCertificateHandler({});
    if (!c.connects) {
      EXPECT_EQ(rig.context.lastStatus, HTTPConnection::kUntrustedCertificate);
      continue;
    }
    if (c.userSays) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].fingerprint, ca.Fingerprint("selfsigned"));
      EXPECT_EQ(asked[0].error, inet::kErrorInvalidCa);
    }
    // The POST to the same server takes the same certificate; to a server with another one,
    // nothing (the ignore option included).
    HTTPConnection post(setup);
    ASSERT_TRUE(post.Connect(&rig.context, 1));
    const std::string text = "T1BUSU9OUw==";
    EXPECT_EQ(post.Write(reinterpret_cast<const uint8_t*>(text.data()), 12), 12);
    rig.context.port = other.Port();
    HTTPConnection elsewhere(setup);
    ASSERT_TRUE(elsewhere.Connect(&rig.context, 1));
    EXPECT_EQ(elsewhere.Write(reinterpret_cast<const uint8_t*>(text.data()), 12), -1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
