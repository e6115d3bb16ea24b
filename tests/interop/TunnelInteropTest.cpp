// RTSP tunnelled through HTTP and HTTPS to the local test camera, which answers the tunnel on
// its RTSP port: through the filter (10 s of H.264), through a TLS front (stunnel4) with a test
// CA, through an HTTP proxy with a Basic login (tinyproxy), with an RTSP Digest login inside the
// tunnel, and past the POST's declared length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Playback.h"
#include "RequirePeer.h"
#include "TestCa.h"
#include "TestServer.h"
#include "TunnelPeers.h"
#include "net/NetContext.h"
#include "session/SessionParts.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640, kHeight = 360, kFps = 30;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

long long JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + key.size() + 3);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// TQ_CA_FILE for the filter in this process, while it lives.
class TrustScope {
 public:
  explicit TrustScope(const fs::path& file) { ::setenv("TQ_CA_FILE", file.c_str(), 1); }
  ~TrustScope() { ::unsetenv("TQ_CA_FILE"); }
};

class TunnelInterop : public ::testing::Test {
 protected:
  void SetUp() override { StartServer({}); }
  void StartServer(std::vector<std::string> extra) {
    server_.reset();
    TQ_REQUIRE_PEER(TestServer::Available(), "/usr/bin/python3 cannot import the server's bindings");
    if (!dir_) {
      dir_ = std::make_unique<PlaybackDir>("tq-tunnel");
      ASSERT_FALSE(dir_->Path().empty());
      ASSERT_TRUE(ca_.Make(dir_->Path())) << ca_.Error();
    }
    std::vector<std::string> args{"--video", "h264", "--width", std::to_string(kWidth), "--height",
                                  std::to_string(kHeight), "--fps", std::to_string(kFps), "--transports", "tcp"};
    args.insert(args.end(), extra.begin(), extra.end());
    server_ = std::make_unique<TestServer>(args);
    ASSERT_TRUE(server_->Start()) << server_->Error();
  }
  std::string Address(const std::string& scheme, int port, const std::string& userInfo = "") const {
    return scheme + "://" + userInfo + "127.0.0.1:" + std::to_string(port) + "/test";
  }
  int ServerPort() const { return PortOf(server_->Url()); }

#ifdef TQ_TQPLAY_PATH
  // tqplay for `seconds` of stream; its JSON report (stdout) and exit status.
  struct Run {
    int status = -1;
    std::string json, err;
  };
  Run Tqplay(const std::vector<std::string>& args, double seconds) {
    static int n = 0;
    const fs::path out = dir_->Path() / ("out" + std::to_string(++n));
    const fs::path json = dir_->Path() / ("tqplay" + std::to_string(n) + ".json");
    const fs::path err = dir_->Path() / ("tqplay" + std::to_string(n) + ".err");
    std::string run = "timeout -k 5 90 '" + std::string(TQ_TQPLAY_PATH) + "' -t " + std::to_string(seconds) +
                      " --json -o '" + out.string() + "'";
    for (const std::string& a : args) run += " '" + a + "'";
    run += " >'" + json.string() + "' 2>'" + err.string() + "' </dev/null";
    Run r;
    r.status = std::system(run.c_str());
    r.json = ReadAll(json);
    r.err = ReadAll(err);
    return r;
  }
#endif

  std::unique_ptr<PlaybackDir> dir_;
  TestCa ca_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(TunnelInterop, TenSecondsOfH264OverHttp) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(Address("tqrtsphttp", ServerPort()), 10.0, p));
  CheckPlayback(p, 10.0, {kWidth, kHeight, kFps});
}

TEST_F(TunnelInterop, TenSecondsOfH264OverHttpsThroughATlsFront) {
  TlsFront front(dir_->Path(), ca_.Cert("trusted"), ca_.Key("trusted"), ServerPort());
  TQ_REQUIRE_PEER(front.Start(), front.Error());
  const TrustScope trust(ca_.CaFile());
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(Address("tqrtsphttps", front.Port()), 10.0, p));
  CheckPlayback(p, 10.0, {kWidth, kHeight, kFps});
}

// Past the POST's declared 32767 bytes (here a budget of 600, with keep-alives every second):
// through a proxy a new POST takes over each time, and the stream plays on; directly the one
// POST goes on past its length, which the server ignores.
class BudgetParts : public SessionParts {
 public:
  explicit BudgetParts(int proxyPort) : proxyPort_(proxyPort) {
    HTTPTunnelOptions options;
    options.postBudget = 600;
    SetTunnelOptions(options, TunnelRepostPolicy::kKeepPost);
  }
  std::unique_ptr<IRTSPHandler> CreateRTSPHandler(NetContext& context, int32_t kind, MainThread& session,
                                                  const Rc* resources) override {
    if (proxyPort_ > 0) {
      context.useSystemProxy = false;
      context.proxyName = "127.0.0.1:" + std::to_string(proxyPort_);
    }
    return SessionParts::CreateRTSPHandler(context, kind, session, resources);
  }

 private:
  int proxyPort_;
};

TEST_F(TunnelInterop, PlaysOnPastThePostBudgetThroughAProxyAndDirectly) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--session-timeout", "2"}));
  HttpProxy proxy(dir_->Path(), "", "");
  TQ_REQUIRE_PEER(proxy.Start(), proxy.Error());
  for (const bool viaProxy : {true, false}) {
    SCOPED_TRACE(viaProxy ? "through the proxy" : "directly");
    SetSessionPartsFactory([&] { return std::make_unique<BudgetParts>(viaProxy ? proxy.Port() : 0); });
    Playback p;
    PlayThroughFilter(Address("tqrtsphttp", ServerPort()), 8.0, p);
    SetSessionPartsFactory(nullptr);
    CheckPlayback(p, 8.0, {kWidth, kHeight, kFps});
  }
  // DESCRIBE, SETUP and PLAY fill the first POST; the keep-alives open the others.
  EXPECT_GE(Count(proxy.Log(), "POST http://"), 3u) << proxy.Log();
}

#ifdef TQ_TQPLAY_PATH
TEST_F(TunnelInterop, ThroughAProxyWithALogin) {
  HttpProxy proxy(dir_->Path(), "user", "secret");
  TQ_REQUIRE_PEER(proxy.Start(), proxy.Error());
  TlsFront front(dir_->Path(), ca_.Cert("trusted"), ca_.Key("trusted"), ServerPort());
  TQ_REQUIRE_PEER(front.Start(), front.Error());
  const std::string proxyUrl = "http://user:secret@127.0.0.1:" + std::to_string(proxy.Port());
  for (const auto& address : {Address("tqrtsphttp", ServerPort()), Address("tqrtsphttps", front.Port())}) {
    SCOPED_TRACE(address);
    const Run r = Tqplay({"--proxy", proxyUrl, "--ca-file", ca_.CaFile().string(), address}, 4.0);
    ASSERT_EQ(r.status, 0) << r.json << r.err;
    EXPECT_GE(JsonNumber(r.json, "frames"), static_cast<long long>(4 * (kFps - 0.5))) << r.json;
  }
  const std::string log = proxy.Log();
  EXPECT_GE(Count(log, "GET http://127.0.0.1:" + std::to_string(ServerPort())), 1u) << log;
  EXPECT_GE(Count(log, "CONNECT 127.0.0.1:" + std::to_string(front.Port())), 1u) << log;
}

// A wrong or missing proxy login is the proxy's refusal, told apart from the server's; the
// password appears nowhere in what tqplay prints.
TEST_F(TunnelInterop, AWrongProxyLoginGivesItsOwnError) {
  HttpProxy proxy(dir_->Path(), "user", "secret");
  TQ_REQUIRE_PEER(proxy.Start(), proxy.Error());
  TlsFront front(dir_->Path(), ca_.Cert("trusted"), ca_.Key("trusted"), ServerPort());
  TQ_REQUIRE_PEER(front.Start(), front.Error());
  const std::string port = std::to_string(proxy.Port());
  struct Case {
    std::string proxy, address;
  } cases[] = {
      {"http://user:wrongpass@127.0.0.1:" + port, Address("tqrtsphttp", ServerPort())},
      {"http://127.0.0.1:" + port, Address("tqrtsphttp", ServerPort())},
      {"http://user:wrongpass@127.0.0.1:" + port, Address("tqrtsphttps", front.Port())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy + " " + c.address);
    const Run r = Tqplay({"--proxy", c.proxy, "--ca-file", ca_.CaFile().string(), c.address}, 2.0);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.json.find("The HTTP proxy refused the connection: check the proxy user name and password."),
              std::string::npos)
        << r.json << r.err;
    EXPECT_EQ((r.json + r.err).find("wrongpass"), std::string::npos);
  }
}

// A certificate that fails verification is refused, with no terminal to ask on; the test CA
// makes the trusted one good.
TEST_F(TunnelInterop, HttpsRefusesCertificatesThatFailVerification) {
  for (const char* name : {"selfsigned", "expired", "wronghost", "trusted"}) {
    SCOPED_TRACE(name);
    TlsFront front(dir_->Path(), ca_.Cert(name), ca_.Key(name), ServerPort());
    TQ_REQUIRE_PEER(front.Start(), front.Error());
    const Run r = Tqplay({"--ca-file", ca_.CaFile().string(), Address("tqrtsphttps", front.Port())}, 2.0);
    if (std::string(name) == "trusted") {
      EXPECT_EQ(r.status, 0) << r.json << r.err;
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.json.find("untrusted server certificate"), std::string::npos) << r.json << r.err;
    }
  }
}

TEST_F(TunnelInterop, RtspDigestLoginInsideTheTunnel) {
  ASSERT_NO_FATAL_FAILURE(StartServer({"--auth", "digest"}));
  TlsFront front(dir_->Path(), ca_.Cert("trusted"), ca_.Key("trusted"), ServerPort());
  TQ_REQUIRE_PEER(front.Start(), front.Error());
  for (const auto& address : {Address("tqrtsphttp", ServerPort(), "user:secret@"),
                              Address("tqrtsphttps", front.Port(), "user:secret@")}) {
    SCOPED_TRACE(address);
    const Run r = Tqplay({"--ca-file", ca_.CaFile().string(), address}, 3.0);
    ASSERT_EQ(r.status, 0) << r.json << r.err;
    EXPECT_GE(JsonNumber(r.json, "frames"), static_cast<long long>(3 * (kFps - 0.5))) << r.json;
  }
  const Run wrong = Tqplay({Address("tqrtsphttp", ServerPort(), "user:nope@")}, 2.0);
  EXPECT_NE(wrong.status, 0);
  EXPECT_NE(wrong.json.find("Wrong Username or Password"), std::string::npos) << wrong.json;
}
#endif

}  // namespace
