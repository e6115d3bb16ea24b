// Legal answers of servers that cannot do everything: a PAUSE or an OPTIONS they refuse, a
// request before SETUP, a DESCRIBE that sends the client elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "RTSPHandlerTestSupport.h"
#include "net/NetContext.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/RTSPResponse.h"

using namespace handlertest;

namespace {

void SetUpInterleaved(Rig& rig) {
  rig.handler->InitStream(kMediaModeVideo);
  rig.handler->InitStream(kMediaModeAudio);
  ASSERT_EQ(rig.Describe(), S_OK);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
  ASSERT_TRUE(rig.handler->Setup(kMediaModeAudio));
}

}  // namespace

// A live camera that cannot pause: a new position while playing is played at once, without a
// pause, and the host hears of nothing. Other PAUSE failures still fail the PLAY.
TEST(RTSPHandlerRefusal, ANewPositionWhileTheServerCannotPausePlaysOn) {
  struct Case {
    const char* status;
    HRESULT result;
    bool played;
  } cases[] = {
      {"501 Not Implemented", S_OK, true},
      {"455 Method Not Valid in This State", S_OK, true},
      {"405 Method Not Allowed", S_OK, true},
      {"500 Internal Server Error", E_FAIL, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Script script;
    script.answers["PAUSE"] = [&](const Received& r) { return Answer(r, c.status, {script.session}); };
    FakeServer server(std::ref(script));
    Rig rig(server.Url());
    SetUpInterleaved(rig);
    ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
    const auto plays = [&] {
      const std::vector<std::string> methods = server.Methods();
      return std::count(methods.begin(), methods.end(), "PLAY");
    };
    const auto before = plays();
    EXPECT_EQ(rig.handler->Play(0, -1), c.result);
    EXPECT_EQ(plays(), before + (c.played ? 1 : 0));
    EXPECT_EQ(rig.handler->GetState(), RTSPHandler::kStatePlaying);
    const std::vector<Posted> posted = rig.box.TakeErrors();
    EXPECT_EQ(posted.size(), c.played ? 0u : 1u);
  }
}

// Keep-alives: OPTIONS until the server says it does not take it, then GET_PARAMETER at once
// and from then on. A server that takes neither is asked with OPTIONS again. An OPTIONS answered
// without the Session header was taken outside the session: VLC answers so, and times the
// session out as if nothing had come.
TEST(RTSPHandlerRefusal, AKeepAliveTheServerRefusesFallsBackToGetParameter) {
  struct Case {
    const char* status;
    bool echoesSession;
  } cases[] = {
      {"405 Method Not Allowed", true},
      {"501 Not Implemented", true},
      {"200 OK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Script script;
    script.answers["OPTIONS"] = [&](const Received& r) {
      return c.echoesSession ? Answer(r, c.status, {script.session}) : Answer(r, c.status, {"Public: DESCRIBE,SETUP"});
    };
    FakeServer server(std::ref(script));
    for (int kind : {1, 2}) {
      SCOPED_TRACE(kind);
      Rig rig(server.Url(), kind);
      if (kind == 2) {
        SetUpInterleaved(rig);
      } else {
        rig.handler->InitStream(kMediaModeVideo);
        ASSERT_EQ(rig.Describe(), S_OK);
        ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
      }
      const size_t before = server.Requests().size();
      EXPECT_TRUE(rig.handler->KeepAlive());
      EXPECT_TRUE(rig.handler->KeepAlive());
      std::vector<Received> sent = server.Requests();
      sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[0].method, "OPTIONS");
      EXPECT_EQ(sent[1].method, "GET_PARAMETER");
      EXPECT_EQ(sent[2].method, "GET_PARAMETER");
      EXPECT_EQ(sent[2].Header("Session"), "4Zq-x.9+a");
      EXPECT_EQ(sent[2].url, "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/stream/");
      EXPECT_TRUE(rig.box.TakeErrors().empty());
    }
  }
  // Neither method: the keep-alive stays what it was, with no request storm.
  Script script;
  script.answers["OPTIONS"] = [&](const Received& r) { return Answer(r, "501 Not Implemented"); };
  script.answers["GET_PARAMETER"] = [&](const Received& r) { return Answer(r, "501 Not Implemented"); };
  FakeServer server(std::ref(script));
  Rig rig(server.Url());
  SetUpInterleaved(rig);
  const size_t before = server.Requests().size();
  EXPECT_TRUE(rig.handler->KeepAlive());
  EXPECT_TRUE(rig.handler->KeepAlive());
  const std::vector<std::string> methods = server.Methods();
  EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<std::ptrdiff_t>(before), methods.end()),
            (std::vector<std::string>{"OPTIONS", "GET_PARAMETER", "OPTIONS"}));
}

// The capability probe asks for an extension; a server without OPTIONS cannot have it.
TEST(RTSPHandlerRefusal, AProbeTheServerRefusesMeansTheOptionIsMissing) {
  struct Case {
    const char* status;
    bool result;
  } cases[] = {
      {"551 Option not supported", true},
      {"405 Method Not Allowed", true},
      {"501 Not Implemented", true},
      {"500 Internal Server Error", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Script script;
    script.answers["OPTIONS"] = [&](const Received& r) { return Answer(r, c.status); };
    FakeServer server(std::ref(script));
    Rig rig(server.Url());
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    EXPECT_EQ(rig.handler->Options(), c.result);
    EXPECT_FALSE(rig.handler->ParametersInHeader());
    EXPECT_EQ(rig.box.TakeErrors().size(), c.result ? 0u : 1u);
    // Before the first SETUP there is no session: no empty Session header either.
    EXPECT_FALSE(server.Last("OPTIONS").HasHeader("Session"));
  }
}

// RFC 2326 11.3: a DESCRIBE answered 301, 302, 303 or 307 with an RTSP Location is asked again
// there, and the session goes on with that server. A loop of redirects ends with the error.
TEST(RTSPHandlerRefusal, ADescribeRedirectIsFollowedToTheNewServer) {
  Script target;
  FakeServer to(std::ref(target));
  for (const char* status : {"301 Moved Permanently", "302 Moved Temporarily", "303 See Other",
                             "307 Temporary Redirect"}) {
    SCOPED_TRACE(status);
    Script script;
    const std::string location = "rtsp://127.0.0.1:" + std::to_string(to.Port()) + "/moved";
    script.answers["DESCRIBE"] = [&](const Received& r) { return Answer(r, status, {"Location: " + location}); };
    FakeServer from(std::ref(script));
    Rig rig(from.Url());
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    EXPECT_EQ(to.Last("DESCRIBE").url, location);
    char sdp[1024];
    EXPECT_EQ(rig.handler->GetSDP(sdp, sizeof sdp), target.description.size());
    ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
    EXPECT_EQ(to.Last("SETUP").url, location + "/stream=0");
    EXPECT_TRUE(rig.box.TakeErrors().empty());
  }
  Script loop;
  FakeServer self(std::ref(loop));
  loop.answers["DESCRIBE"] = [&](const Received& r) { return Answer(r, "302 Found", {"Location: " + r.url}); };
  Rig rig(self.Url());
  EXPECT_EQ(rig.Describe(), E_FAIL);
  EXPECT_LE(self.Requests().size(), 6u);
  EXPECT_EQ(rig.box.TakeErrors().size(), 1u);
}

namespace {

// Sends what the handler's context holds, once a "challenge" was met, as the real hook does.
class RecordingAuth : public IRTSPAuthHook {
 public:
  void AddCredentials(RTSPRequest& copy, NetContext& context) override {
    if (challenged_ && !context.userName.empty()) copy.AddAuthorization("Test " + context.userName + ":" + std::string(context.password.View()));
  }
  std::unique_ptr<RTSPResponse> OnUnauthorized(const RTSPRequest&, std::unique_ptr<RTSPResponse> challenge,
                                               NetContext&, const Resend&) override {
    return challenge;
  }
  bool CheckAuthenticationInfo(const RTSPResponse&, NetContext&) override { return true; }
  void ForgetServer() override {
    challenged_ = false;
    ++forgotten;
  }
  bool challenged_ = true;  // as after a 401 answered earlier in the session
  int forgotten = 0;
};

}  // namespace

// Credentials typed for one server never follow a redirect to another one; a new path on the
// same server keeps them, and a Location may carry its own.
TEST(RTSPHandlerRefusal, ARedirectToAnotherServerCarriesNoCredentials) {
  Script target;
  FakeServer other(std::ref(target));
  struct Case {
    const char* name;
    bool sameServer;
    std::string userInfo;  // in the Location
    std::string expected;  // Authorization on the server redirected to
    int forgotten;
    std::string user, password;  // in the context afterwards
  };
  // The new server's own challenge, if it sends one, is answered with what the Location gave.
  const Case cases[] = {
      {"another port", false, "", "", 1, "", ""},
      {"another port, own user", false, "guest:pw@", "", 1, "guest", "pw"},
      {"same server, new path", true, "", "Test user:secret", 0, "user", "secret"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    std::atomic<bool> moved{false};
    FakeServer from(std::ref(script));
    const uint16_t port = c.sameServer ? from.Port() : other.Port();
    const std::string location = "rtsp://" + c.userInfo + "127.0.0.1:" + std::to_string(port) + "/moved";
    script.answers["DESCRIBE"] = [&](const Received& r) {
      if (r.url.ends_with("/moved"))
        return Answer(r, "200 OK", {"Content-Base: " + r.url + "/", "Content-Type: application/sdp"}, script.description);
      moved = true;
      return Answer(r, "302 Found", {"Location: " + location});
    };
    auto auth = std::make_unique<RecordingAuth>();
    RecordingAuth* recorder = auth.get();
    RTSPHandlerHooks hooks;
    hooks.authentication = std::move(auth);
    Rig rig(from.Url(), 2, std::move(hooks));
    rig.context.userName = "user";
    rig.context.password = credui::Secret("secret");
    ASSERT_EQ(rig.Describe(), S_OK);
    ASSERT_TRUE(moved);
    EXPECT_EQ(from.Requests().front().Header("Authorization"), "Test user:secret");
    const Received second = c.sameServer ? from.Last("DESCRIBE") : other.Last("DESCRIBE");
    EXPECT_EQ(second.url, "rtsp://127.0.0.1:" + std::to_string(port) + "/moved");
    EXPECT_EQ(second.Header("Authorization"), c.expected);
    EXPECT_EQ(recorder->forgotten, c.forgotten);
    EXPECT_EQ(rig.context.userName, c.user);
    EXPECT_EQ(rig.context.password, c.password);
  }
}
