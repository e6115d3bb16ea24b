// The handler's conversation with a scripted server on loopback: DESCRIBE, SETUP, PLAY, PAUSE,
// TEARDOWN, the OPTIONS probe, keep-alives, renewal, and what is posted when they fail.
#include <gtest/gtest.h>

#include <clocale>

#include "platform/com/ComPtr.h"
#include "../session/EventTestSupport.h"
#include "RTSPHandlerTestSupport.h"
#include "CommaLocale.h"
#include "ScriptedConnection.h"
#include "resources/StringIds.h"
#include "rtp/RTPPacket.h"
#include "rtsp/Base64.h"
#include "session/TqEvents.h"

using namespace handlertest;

namespace {

constexpr HRESULT kConnectionError = MakeHResult(0x80040200u);

// Described and every stream set up, over TCP.
void SetUpInterleaved(Rig& rig) {
  rig.handler->InitStream(kMediaModeVideo);
  rig.handler->InitStream(kMediaModeAudio);
  ASSERT_EQ(rig.Describe(), S_OK);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
  ASSERT_TRUE(rig.handler->Setup(kMediaModeAudio));
}

std::string RangeOf(const Received& r) { return r.HasHeader("Range") ? r.Header("Range") : "<none>"; }

// A tunnel connection whose connect succeeds or fails as the test says.
class TunnelStandIn : public ScriptedConnection {
 public:
  explicit TunnelStandIn(bool connects) : connects_(connects) {}
  bool Connect(NetContext*, unsigned) override { return connects_; }

 private:
  bool connects_;
};

}  // namespace

TEST(RTSPHandler, ClientPortsAreEvenAndWithinTheRangeForEachMedium) {
  Rig rig("http://127.0.0.1:1/s");
  for (int i = 0; i < 300; ++i) {
    for (int32_t mode : {kMediaModeAudio, kMediaModeVideo, kMediaModeMeta}) {
      ASSERT_EQ(rig.handler->InitStream(mode), S_OK);
      const int32_t port = mode == kMediaModeAudio   ? rig.context.clientPort2
                           : mode == kMediaModeVideo ? rig.context.clientPort1
                                                     : rig.context.clientPort4;
      ASSERT_EQ(port % 2, 0) << port;
      ASSERT_GE(port, RTSPHandler::kFirstClientPort);
      ASSERT_LE(port, RTSPHandler::kLastClientPort);
    }
  }
}

TEST(RTSPHandler, DescribeCutsTheTrackSelectionAndKeepsTheDescription) {
  Script script;
  FakeServer server(std::ref(script));
  Rig rig(server.Url("/stream/trackID=1"));
  ASSERT_EQ(rig.Describe(), S_OK);
  EXPECT_EQ(rig.handler->GetState(), RTSPHandler::kStateDescribed);
  const Received describe = server.Last("DESCRIBE");
  const std::string presentation = "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/stream";
  EXPECT_EQ(describe.url, presentation);
  EXPECT_EQ(describe.Header("Accept"), "application/sdp");
  EXPECT_EQ(rig.context.method, "DESCRIBE");
  EXPECT_EQ(rig.context.baseUrl, presentation + "/");

  const uint32_t length = static_cast<uint32_t>(script.description.size());
  std::string copy(length, '\0');
  EXPECT_EQ(rig.handler->GetSDP(copy.data(), length + 1), length);
  EXPECT_EQ(copy, script.description);
  // A buffer just the size of the text: nothing copied, the length returned all the same.
  std::string tooSmall(length, 'x');
  EXPECT_EQ(rig.handler->GetSDP(tooSmall.data(), length), length);
  EXPECT_EQ(tooSmall, std::string(length, 'x'));
  EXPECT_TRUE(rig.box.TakeErrors().empty());

  // In the query it is the server's business, and stays.
  rig.handler.reset();  // the server takes one connection at a time
  Rig query(server.Url("/stream?src=/trackID=1"));
  ASSERT_EQ(query.Describe(), S_OK);
  EXPECT_EQ(server.Last("DESCRIBE").url, presentation + "?src=/trackID=1");
}

TEST(RTSPHandler, DescribeFailuresArePostedWithTheirMessages) {
  struct Case {
    const char* name;
    std::function<std::string(const Received&)> answer;  // null: the server is not there
    HRESULT result;
    HRESULT code;
    int32_t title;
    std::string text;
  } cases[] = {
      {"404", [](const Received& r) { return Answer(r, "404 Not Found"); }, E_FAIL, kConnectionError, 200,
       "404 Not Found"},
      {"401", [](const Received& r) { return Answer(r, "401 Unauthorized", {"WWW-Authenticate: Basic realm=\"x\""}); },
       E_FAIL, MakeHResult(0x80040301u), 304, "401 Unauthorized"},
      {"503", [](const Received& r) { return Answer(r, "503 Service Unavailable"); }, E_FAIL, kConnectionError, 200,
       "503 Service Unavailable\r\nThe maximum number of clients are already connected."},
      {"silent", [](const Received&) { return std::string(); }, kConnectionError, kConnectionError, 200,
       "Timeout while waiting on response from server."},
      // Nothing listens on port 1; a name under .invalid never resolves (RFC 6761).
      {"no server", nullptr, E_FAIL, kConnectionError, 200,
       "The server 127.0.0.1 refused the connection on port 1. Check the address and the port."},
      {"no such name", nullptr, E_FAIL, kConnectionError, 200,
       "The server name cam.invalid could not be resolved. Check the address."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (c.answer) script.answers["DESCRIBE"] = c.answer;
    FakeServer server(std::ref(script));
    std::string url = server.Url();
    // With credentials: the text names the host, never the password.
    if (!c.answer) {
      url = std::string(c.name) == "no server" ? "http://user:s3cr3t@127.0.0.1:1/stream" : "http://cam.invalid/stream";
    }
    Rig rig(url, 2, {}, 300);
    EXPECT_EQ(rig.Describe(), c.result);
    const std::vector<Posted> posted = rig.box.TakeErrors();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].code, c.code);
    EXPECT_EQ(posted[0].titleId, c.title);
    EXPECT_EQ(posted[0].text, c.text);
  }
}

TEST(RTSPHandler, TunnelConnectFailuresAreReportedByTheStatusTheTunnelLeft) {
  const std::string unavailable = "The stream is unavailable. This might be due to the TARQ device initializing.";
  struct Case {
    uint32_t status;
    bool connects;
    HRESULT code;
    int32_t title;
    std::string text;
  } cases[] = {
      {401, false, MakeHResult(0x80040909u), IDS_LOGIN_FAILED, "Wrong Username or Password"},
      {404, false, MakeHResult(0x80040203u), IDS_NOT_FOUND_404, "The requested stream was not found on the server."},
      {410, true, MakeHResult(0x80040203u), IDS_HTTP_ERROR_TITLE, "The resource is no longer available."},
      {403, false, MakeHResult(0x80040203u), IDS_HTTP_ERROR_TITLE, "Server returned HTTP error: 403"},
      {0x80040242u, false, MakeHResult(0x80040242u), 1033, "Basic authentication is not allowed"},
      {302, true, kConnectionError, 200, unavailable},
      {0x80040241u, false, MakeHResult(0x80040241u), 308,
       "The connection was aborted due to untrusted server certificate."},
      {0, false, kConnectionError, 200, unavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::vector<TunnelSetup> made;
    RTSPHandlerHooks hooks;
    hooks.makeTunnel = [&](const TunnelSetup& setup) {
      made.push_back(setup);
      return std::unique_ptr<IConnection>(std::make_unique<TunnelStandIn>(c.connects));
    };
    Rig rig("http://cam/s", 5, std::move(hooks));
    rig.context.lastStatus = c.status;  // what the tunnel's connect would have left
    EXPECT_EQ(rig.handler->Describe(), E_FAIL);
    const std::vector<Posted> posted = rig.box.TakeErrors();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].code, c.code);
    EXPECT_EQ(posted[0].titleId, c.title);
    EXPECT_EQ(posted[0].text, c.text);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].secure);
    EXPECT_EQ(made[0].connectFlags, rig.context.connectFlags & 0x19u);
  }
  // Without a tunnel to make, the tunnelled kinds cannot connect.
  Rig rig("http://cam/s", 3);
  EXPECT_EQ(rig.handler->Describe(), E_FAIL);
  const std::vector<Posted> posted = rig.box.TakeErrors();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, unavailable);
}

TEST(RTSPHandler, TunnelCarriesRepliesOnTheFirstConnectionAndRequestsOnTheSecond) {
  std::vector<ScriptedConnection*> made;
  std::vector<int32_t> cookies;
  RTSPHandlerHooks hooks;
  hooks.makeTunnel = [&](const TunnelSetup& setup) {
    cookies.push_back(setup.cookie);
    auto connection = std::make_unique<ScriptedConnection>();
    made.push_back(connection.get());
    return std::unique_ptr<IConnection>(std::move(connection));
  };
  Rig rig("http://cam/s", 3, std::move(hooks));
  rig.context.connectTimeoutMs = 200;
  EXPECT_EQ(rig.handler->Describe(), kConnectionError);  // nobody answers
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(cookies[0], cookies[1]);
  EXPECT_EQ(made[0]->Written(), "");
  EXPECT_EQ(made[1]->Written().rfind(Base64Encode("DESCRIBE rtsp://cam:80/s RTSP/1.0", false).substr(0, 40), 0), 0u)
      << made[1]->Written();
}

TEST(RTSPHandler, SetupTakesTheSessionIdTheKeepAliveIntervalAndTheServerPort) {
  struct Case {
    const char* session;
    const char* id;
    int32_t intervalMs;
    size_t errorLines;  // "Failed to parse keep-alive interval": only for a time-out that does not read
  } cases[] = {
      {"abc;timeout=60", "abc", 29000, 0}, {"abc;timeout=10", "abc", 4000, 0},
      {"-ux2.34tDVqbuPkj", "-ux2.34tDVqbuPkj", 29000, 0}, {"abc; timeout=1", "abc", 1000, 0},
      {"abc;timeout=2", "abc", 1000, 0},   {"abc;timeout=xyz", "abc", 29000, 2},
      {"abc;timeout=4000000", "abc", 3600000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    event_test::LogCapture log;
    Script script;
    script.session = std::string("Session: ") + c.session;
    script.answers["SETUP"] = [&](const Received& r) {
      return Answer(r, "200 OK", {"Transport: " + r.Header("Transport") + ";server_port=6970-6971;ssrc=1", script.session});
    };
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 1);
    rig.handler->InitStream(kMediaModeVideo);
    rig.handler->InitStream(kMediaModeAudio);
    ASSERT_EQ(rig.Describe(), S_OK);
    ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
    ASSERT_TRUE(rig.handler->Setup(kMediaModeAudio));
    EXPECT_EQ(rig.handler->GetSessionId(), c.id);
    EXPECT_EQ(rig.handler->GetKeepAliveInterval(), c.intervalMs);
    EXPECT_EQ(rig.context.remotePort, 6971);
    EXPECT_EQ(rig.handler->GetState(), RTSPHandler::kStateReady);
    EXPECT_EQ(rig.handler->GetSetUpMedia(), kMediaModeVideo | kMediaModeAudio);

    const std::vector<Received> setups = [&] {
      std::vector<Received> out;
      for (const Received& r : server.Requests())
        if (r.method == "SETUP") out.push_back(r);
      return out;
    }();
    ASSERT_EQ(setups.size(), 2u);
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/stream/";
    EXPECT_EQ(setups[0].url, base + "stream=0");
    EXPECT_EQ(setups[1].url, base + "stream=1");
    EXPECT_EQ(setups[0].Header("Transport"), "RTP/AVP;unicast;client_port=" + std::to_string(rig.context.clientPort1) +
                                                 "-" + std::to_string(rig.context.clientPort1 + 1));
    EXPECT_FALSE(setups[0].HasHeader("Session"));
    EXPECT_EQ(setups[1].Header("Session"), c.id);
    EXPECT_EQ(log.Count(":E:Failed to parse keep-alive interval"), c.errorLines) << log.All();
    EXPECT_EQ(log.Count("No session time-out given: keep-alives every 29000 ms"),
              std::string(c.session).find("timeout") == std::string::npos ? 2u : 0u);
  }
}

TEST(RTSPHandler, SetupFailuresArePostedAndANoAnswerEndsTheProtocol) {
  struct Case {
    const char* name;
    std::function<std::string(const Received&)> answer;
    int32_t state;
    size_t posts;
    std::string text;
  } cases[] = {
      {"503", [](const Received& r) { return Answer(r, "503 Service Unavailable"); }, RTSPHandler::kStateDescribed, 1,
       "503 Service Unavailable\r\nThe maximum number of clients are already connected."},
      {"454 without a phrase", [](const Received& r) { return Answer(r, "454"); }, RTSPHandler::kStateDescribed, 1,
       "454"},
      {"silent", [](const Received&) { return std::string(); }, RTSPHandler::kStateNone, 1,
       "Timeout while waiting on response from server."},
      {"no session", [](const Received& r) { return Answer(r, "200 OK", {"Transport: RTP/AVP/TCP;interleaved=0-1"}); },
       RTSPHandler::kStateDescribed, 0, ""},
      {"no channels", [](const Received& r) { return Answer(r, "200 OK", {"Transport: RTP/AVP/TCP", "Session: a"}); },
       RTSPHandler::kStateDescribed, 0, ""},
      // The server's phrase would not say which transport it refused.
      {"461", [](const Received& r) { return Answer(r, "461 Unsupported transport"); }, RTSPHandler::kStateDescribed,
       1, "The server does not support the transport RTP/AVP/TCP (interleaved) (RTSP status 461)."},
      {"461 over UDP", [](const Received& r) { return Answer(r, "461 Unsupported transport"); },
       RTSPHandler::kStateDescribed, 1,
       "The server does not support the transport RTP/AVP (UDP unicast) (RTSP status 461)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answers["SETUP"] = c.answer;
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), std::string(c.name) == "461 over UDP" ? 1 : 2, {}, 300);
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    EXPECT_FALSE(rig.handler->Setup(kMediaModeVideo));
    EXPECT_EQ(rig.handler->GetState(), c.state);
    const std::vector<Posted> posted = rig.box.TakeErrors();
    ASSERT_EQ(posted.size(), c.posts);
    if (c.posts == 1) {
      EXPECT_EQ(posted[0].category, 3);
      EXPECT_EQ(posted[0].code, kConnectionError);
      EXPECT_EQ(posted[0].text, c.text);
    }
  }
  // A stream that was never announced is not set up, and that is no failure.
  Script script;
  FakeServer server(std::ref(script));
  Rig rig(server.Url());
  rig.handler->InitStream(kMediaModeVideo);
  EXPECT_FALSE(rig.handler->Setup(kMediaModeVideo));  // not described yet
  ASSERT_EQ(rig.Describe(), S_OK);
  EXPECT_TRUE(rig.handler->Setup(kMediaModeAudio));
  EXPECT_EQ(server.Last("SETUP").method, "");
}

TEST(RTSPHandler, PlayAndPauseFollowTheStateMachine) {
  ASSERT_TRUE(rtsptest::PrepareCommaLocale());
  Script script;
  std::atomic<bool> live{false};
  script.answers["PLAY"] = [&](const Received& r) {
    const std::string range = live ? "npt=now-" : "npt=0.000-10.000";
    return Answer(r, "200 OK", {"Range: " + range, "RTP-Info: url=x/stream=0;seq=1;rtptime=2", script.session});
  };
  FakeServer server(std::ref(script));
  Rig rig(server.Url());
  SetUpInterleaved(rig);
  rig.handler->SetRange(0.0, 10.0);
  EXPECT_EQ(rig.handler->GetDuration(), 100000000);

  EXPECT_EQ(rig.handler->Pause(), 1);  // set up, not playing: nothing to pause
  EXPECT_EQ(rig.handler->Play(0, -1), S_OK);
  EXPECT_TRUE(rig.handler->IsPlaying());
  Received play = server.Last("PLAY");
  EXPECT_EQ(play.url, "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/stream/");
  EXPECT_EQ(play.Header("Session"), "4Zq-x.9+a");
  EXPECT_EQ(RangeOf(play), "npt=0.000-");

  // Resuming while playing sends nothing.
  const size_t before = server.Requests().size();
  EXPECT_EQ(rig.handler->Play(-1, -1), 1);
  EXPECT_EQ(server.Requests().size(), before);

  // A new position while playing: PAUSE, then PLAY from there; beyond the end, just before it.
  {
    ASSERT_TRUE(std::setlocale(LC_NUMERIC, rtsptest::kCommaLocale));
    EXPECT_EQ(rig.handler->Play(50000000, 80000000), S_OK);
    EXPECT_EQ(RangeOf(server.Last("PLAY")), "npt=5.000-8.000");
    EXPECT_EQ(rig.handler->Play(200000000, -1), S_OK);
    EXPECT_EQ(RangeOf(server.Last("PLAY")), "npt=9.999-");
    std::setlocale(LC_NUMERIC, "C");
  }
  std::vector<std::string> methods = server.Methods();
  ASSERT_GE(methods.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(methods.end() - 4, methods.end()),
            (std::vector<std::string>{"PAUSE", "PLAY", "PAUSE", "PLAY"}));

  // Once the server says the media are live, a new position is a plain resume: no Range (the
  // other live range policies are in LiveRangePolicyDecidesWhatANewPositionOnLiveMediaSends).
  live = true;
  EXPECT_EQ(rig.handler->Play(30000000, -1), S_OK);
  EXPECT_EQ(rig.handler->Play(30000000, -1), S_OK);
  EXPECT_EQ(RangeOf(server.Last("PLAY")), "<none>");

  EXPECT_EQ(rig.handler->Pause(), S_OK);
  EXPECT_FALSE(rig.handler->IsPlaying());
  EXPECT_EQ(rig.handler->Pause(), 1);
  EXPECT_TRUE(rig.box.TakeErrors().empty());
}

TEST(RTSPHandler, LiveRangePolicyDecidesWhatANewPositionOnLiveMediaSends) {
  const struct {
    LiveRangePolicy policy;
    const char* range;  // of the PLAY to a new position after the server said "now-"
  } cases[] = {
      {LiveRangePolicy::kOmit, "<none>"},
      {LiveRangePolicy::kNow, "npt=now-"},
      {LiveRangePolicy::kPosition, "npt=3.000-"},
  };
  EXPECT_EQ(RTSPHandlerOptions().liveRange, LiveRangePolicy::kOmit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Script script;
    std::atomic<bool> live{false};
    script.answers["PLAY"] = [&](const Received& r) {
      return Answer(r, "200 OK", {live ? "Range: npt=now-" : "Range: npt=0.000-", script.session});
    };
    FakeServer server(std::ref(script));
    RTSPHandlerHooks hooks;
    hooks.options.liveRange = c.policy;
    Rig rig(server.Url(), 2, std::move(hooks));
    SetUpInterleaved(rig);
    // Until the server has said so, the media are not live: the position goes out.
    EXPECT_EQ(rig.handler->Play(0, -1), S_OK);
    EXPECT_EQ(rig.handler->Play(20000000, -1), S_OK);
    EXPECT_EQ(RangeOf(server.Last("PLAY")), "npt=2.000-");
    live = true;
    EXPECT_EQ(rig.handler->Play(0, -1), S_OK);  // answered "now-"
    EXPECT_EQ(rig.handler->Play(30000000, -1), S_OK);
    EXPECT_EQ(RangeOf(server.Last("PLAY")), c.range);
    // A resume never carries one.
    EXPECT_EQ(rig.handler->Pause(), S_OK);
    EXPECT_EQ(rig.handler->Play(-1, -1), S_OK);
    EXPECT_EQ(RangeOf(server.Last("PLAY")), "<none>");
  }
}

TEST(RTSPHandler, PlayAndPauseAnswersThatAreNotOK) {
  struct Case {
    const char* name;
    const char* method;
    std::function<std::string(const Received&)> answer;
    HRESULT result;
    int32_t state;
    int32_t category;  // 0: nothing posted
    HRESULT code;
  } cases[] = {
      {"PLAY 457", "PLAY", [](const Received& r) { return Answer(r, "457 Invalid Range"); }, 1,
       RTSPHandler::kStateReady, 55, 0},
      {"PLAY 412", "PLAY", [](const Received& r) { return Answer(r, "412 Precondition Failed"); }, E_FAIL,
       RTSPHandler::kStateReady, 0, 0},
      {"PLAY 500", "PLAY", [](const Received& r) { return Answer(r, "500 Internal Server Error"); }, kConnectionError,
       RTSPHandler::kStateReady, 55, kConnectionError},
      {"PLAY silent", "PLAY", [](const Received&) { return std::string(); }, kConnectionError,
       RTSPHandler::kStateNone, 55, kConnectionError},
      {"PAUSE 405", "PAUSE", [](const Received& r) { return Answer(r, "405 Method Not Allowed"); }, kConnectionError,
       RTSPHandler::kStatePlaying, 56, kConnectionError},
      {"PAUSE silent", "PAUSE", [](const Received&) { return std::string(); }, kConnectionError,
       RTSPHandler::kStateNone, 56, kConnectionError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answers[c.method] = c.answer;
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 2, {}, 300);
    SetUpInterleaved(rig);
    HRESULT hr;
    if (std::string(c.method) == "PLAY") {
      hr = rig.handler->Play(0, -1);
    } else {
      ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
      hr = rig.handler->Pause();
    }
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(rig.handler->GetState(), c.state);
    const std::vector<Posted> posted = rig.box.TakeErrors();
    if (c.category == 0) {
      EXPECT_TRUE(posted.empty());
      continue;
    }
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].category, c.category);
    EXPECT_EQ(posted[0].code, c.code);
  }
}

TEST(RTSPHandler, SegmentInfoIsReadFromTheLastPlayAnswerByName) {
  constexpr int kNone = -1;  // the entry does not give it
  struct Case {
    const char* name;
    std::string headers;  // or a recorded answer, when it names a file
    const char* track;
    bool found;
    int64_t sequence;
    int64_t rtpTime;
    bool live;
    double start;
    double end;
  } cases[] = {
      {"gst", "play-gst-rtpinfo.txt", "stream=1", true, 10579, 3516590941u, true, 0.0, -1.0},
      {"any order", "RTP-Info: rtptime=77;url=rtsp://h/s/trackID=2;seq=5\r\nRange: npt=12.5-30", "trackID=2", true, 5,
       77, false, 12.5, 30.0},
      {"live after a start", "RTP-Info: url=rtsp://h/s/track1;seq=1;rtptime=2\r\nRange: npt=16.209228-", "track1", true,
       1, 2, false, 16.209228, -1.0},
      {"no such track", "RTP-Info: url=rtsp://h/s/track1;seq=1;rtptime=2", "track2", false, kNone, kNone, true, 0.0,
       -1.0},
      // RFC 2326 makes seq and rtptime optional: the stream's first packet gives what is missing.
      {"seq only", "RTP-Info: url=rtsp://h/s/track1;seq=1\r\nRange: npt=3.5-", "track1", true, 1, kNone, false, 3.5,
       -1.0},
      {"rtptime only", "RTP-Info: url=rtsp://h/s/track1;rtptime=4000000000", "track1", true, kNone, 4000000000u, true,
       0.0, -1.0},
      {"neither", "RTP-Info: url=rtsp://h/s/track1\r\nRange: npt=0-10", "track1", false, kNone, kNone, false, 0.0, 10.0},
      {"an unparsable seq is none", "RTP-Info: url=rtsp://h/s/track1;seq=x;rtptime=9", "track1", true, kNone, 9, true,
       0.0, -1.0},
      {"a complete entry before a partial one", "RTP-Info: url=rtsp://h/s/track10;seq=9, url=rtsp://h/s/track1;seq=1;rtptime=2",
       "track1", true, 1, 2, true, 0.0, -1.0},
      {"no RTP-Info", "Range: npt=0-", "track1", false, kNone, kNone, false, 0.0, -1.0},
      {"neither RTP-Info nor Range", "Server: test", "track1", false, kNone, kNone, true, 0.0, -1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    const std::string recorded = c.headers.ends_with(".txt") ? ReadFixture(c.headers) : std::string();
    script.answers["PLAY"] = [&](const Received& r) {
      if (!recorded.empty()) return Recorded(recorded, r);
      return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\n" + c.headers + "\r\n\r\n";
    };
    FakeServer server(std::ref(script));
    Rig rig(server.Url());
    RTPSegmentInfo info;
    EXPECT_FALSE(rig.handler->GetRTPSegmentInfo(c.track, info));  // no PLAY yet
    SetUpInterleaved(rig);
    ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
    EXPECT_EQ(rig.handler->GetRTPSegmentInfo(c.track, info), c.found);
    EXPECT_EQ(info.live, c.live);
    EXPECT_DOUBLE_EQ(info.rangeStart, c.start);
    EXPECT_DOUBLE_EQ(info.rangeEnd, c.end);
    EXPECT_EQ(info.hasSequence, c.sequence != kNone);
    EXPECT_EQ(info.hasRtpTime, c.rtpTime != kNone);
    if (c.sequence != kNone) {
      EXPECT_EQ(info.sequence, c.sequence);
    }
    if (c.rtpTime != kNone) {
      EXPECT_EQ(info.rtpTime, c.rtpTime);
    }
    // What the session gets: the range also when the entry is missing.
    PlaySegment segment;
    EXPECT_EQ(rig.handler->GetPlaySegment(c.track, segment), c.found);
    EXPECT_EQ(segment.hasSequence, c.sequence != kNone);
    EXPECT_EQ(segment.hasRtpTime, c.rtpTime != kNone);
    EXPECT_DOUBLE_EQ(segment.rangeStart, c.live ? 0.0 : c.start);
    EXPECT_EQ(segment.live, c.live);
  }
}

TEST(RTSPHandler, OptionsProbeAndTeardown) {
  struct Case {
    const char* status;
    bool result;
    bool inHeader;
  } cases[] = {{"551 Option not supported", true, false}, {"200 OK", true, true}, {"500 Oops", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Script script;
    script.answers["OPTIONS"] = [&](const Received& r) { return Answer(r, c.status); };
    FakeServer server(std::ref(script));
    Rig rig(server.Url());
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    EXPECT_EQ(rig.handler->Options(), c.result);
    EXPECT_EQ(rig.handler->ParametersInHeader(), c.inHeader);
    EXPECT_EQ(server.Last("OPTIONS").Header("Require"), "com.tarq.parameters-in-header");
    EXPECT_EQ(rig.box.TakeErrors().size(), c.result ? 0u : 1u);
  }

  Script script;
  FakeServer server(std::ref(script));
  Rig rig(server.Url());
  rig.handler->Teardown();  // nothing described: nothing sent
  SetUpInterleaved(rig);
  rig.handler->Teardown();
  const Received teardown = server.Last("TEARDOWN");
  EXPECT_EQ(teardown.url, "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/stream/");
  EXPECT_EQ(teardown.Header("Session"), "4Zq-x.9+a");
  EXPECT_EQ(rig.handler->GetState(), RTSPHandler::kStateNone);
  EXPECT_EQ(rig.handler->GetSessionId(), "");
  EXPECT_EQ(rig.handler->GetSetUpMedia(), 0);
  rig.handler->Teardown();
  EXPECT_EQ(server.Methods().back(), "TEARDOWN");
  EXPECT_EQ(server.Methods().size(), 4u);  // DESCRIBE, two SETUPs, one TEARDOWN
}

TEST(RTSPHandler, RenewalIsSentAsIsAndItsAnswerNeverBlocksLaterRequests) {
  Script script;
  std::atomic<bool> answerRenewal{false};
  script.answers["SET_PARAMETER"] = [&](const Received& r) {
    return answerRenewal ? Answer(r, "451 Parameter Not Understood") : std::string();
  };
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 1, {}, 500);
  EXPECT_FALSE(rig.handler->DoRestartStream());  // nothing set up
  rig.handler->InitStream(kMediaModeVideo);
  ASSERT_EQ(rig.Describe(), S_OK);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));

  // Never answered: the next request still gets its own answer.
  EXPECT_TRUE(rig.handler->DoRestartStream());
  ASSERT_TRUE(server.WaitForCount(3));
  const Received renewal = server.Last("SET_PARAMETER");
  EXPECT_EQ(renewal.url, "/stream");
  EXPECT_EQ(renewal.text.substr(renewal.text.find("\r\n\r\n") + 4), "Renew-Stream: yes\r\n");
  EXPECT_TRUE(rig.handler->KeepAlive());
  EXPECT_EQ(rig.handler->Play(0, -1), S_OK);

  // Answered late: the answer is passed over.
  answerRenewal = true;
  EXPECT_TRUE(rig.handler->DoRestartStream());
  EXPECT_TRUE(rig.handler->KeepAlive());
  EXPECT_EQ(rig.handler->Pause(), S_OK);
  EXPECT_TRUE(rig.box.TakeErrors().empty());
}

TEST(RTSPHandler, AnUnansweredKeepAliveTimesOutOnEveryTransport) {
  {
    Script script;
    script.answers["OPTIONS"] = [](const Received&) { return std::string(); };
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 1, {}, 300);
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
    EXPECT_FALSE(rig.handler->KeepAlive());
    EXPECT_EQ(rig.handler->GetState(), RTSPHandler::kStateNone);
    EXPECT_EQ(server.Last("OPTIONS").Header("Session"), "4Zq-x.9+a");
  }
  {
    Script script;
    script.answers["OPTIONS"] = [](const Received&) { return std::string(); };
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 2, {}, 300);
    SetUpInterleaved(rig);
    rig.handler->StartReading();
    // The answer would come through the reader; none comes in time: the session ends with the
    // time-out event (nothing was received before).
    EXPECT_FALSE(rig.handler->KeepAlive());
    EXPECT_EQ(rig.handler->GetState(), RTSPHandler::kStateNone);
    EXPECT_EQ(rig.box.Ends(), std::vector<HRESULT>{kEventNoDataReceived});
  }
}

// Over UDP a reader of the control connection runs while the media play: the server's requests
// are answered at once, and a connection the server closes ends the session at once.
TEST(RTSPHandler, TheControlConnectionOfAUdpSessionIsReadWhilePlaying) {
  Script script;
  FakeServer server(std::ref(script));
  Rig rig(server.Url(), 1, {}, 2000);
  rig.handler->InitStream(kMediaModeVideo);
  ASSERT_EQ(rig.Describe(), S_OK);
  ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
  rig.handler->StartReading();
  ASSERT_EQ(rig.handler->Play(0, -1), S_OK);  // its answer came through the reader
  ASSERT_TRUE(server.Write("OPTIONS * RTSP/1.0\r\nCSeq: 41\r\nSession: 4Zq-x.9+a\r\n\r\n"));
  for (int i = 0; i < 200 && rig.box.KeepAlivesPosted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(rig.box.KeepAlivesPosted(), 1);  // the session's keep-alive carries the reply
  const size_t before = server.All().size();
  EXPECT_TRUE(rig.handler->KeepAlive());
  ASSERT_TRUE(server.WaitForCount(before + 2));
  EXPECT_EQ(server.All()[before].text, "RTSP/1.0 200 OK\r\nCSeq: 41\r\nSession: 4Zq-x.9+a\r\n\r\n");

  const auto closed = std::chrono::steady_clock::now();
  server.CloseClient();
  std::vector<HRESULT> ends;
  while (ends.empty() && std::chrono::steady_clock::now() - closed < std::chrono::seconds(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ends = rig.box.Ends();
  }
  EXPECT_EQ(ends, std::vector<HRESULT>{kEventReadError});
  EXPECT_TRUE(rig.box.TakeErrors().empty());
  EXPECT_EQ(rig.handler->Close(), 0);
}

TEST(RTSPHandler, RequestsFromTheServerAreAnswered) {
  // Over UDP the control connection is read only by the send path: the reply goes out when the
  // exchange ends, not with the next request.
  {
    Script script;
    script.answers["OPTIONS"] = [](const Received& r) {
      return "ANNOUNCE rtsp://h/s RTSP/1.0\r\nCSeq: 9\r\nContent-Length: 3\r\n\r\n$$$" + Answer(r, "200 OK");
    };
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 1);
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    ASSERT_TRUE(rig.handler->KeepAlive());
    ASSERT_TRUE(server.WaitForCount(3));
    const Received reply = server.All().back();
    EXPECT_EQ(reply.method, "");
    EXPECT_EQ(reply.text.rfind("RTSP/1.0 501 Not Implemented\r\nCSeq: 9\r\n", 0), 0u) << reply.text;
  }
  // Interleaved, the reader meets the request and asks the session for a keep-alive, which
  // carries the reply.
  {
    Script script;
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 2);
    SetUpInterleaved(rig);
    rig.handler->StartReading();
    std::thread reader([&] {
      RTPPacket packet;
      for (int i = 0; i < 200 && rig.box.KeepAlivesPosted() == 0; ++i) packet.ReadFrom(*rig.handler, 15);
    });
    ASSERT_TRUE(server.Write("GET_PARAMETER rtsp://h/s RTSP/1.0\r\nCSeq: 7\r\nSession: 4Zq-x.9+a\r\n\r\n" + Frame(0, 20)));
    reader.join();
    ASSERT_EQ(rig.box.KeepAlivesPosted(), 1);
    const size_t before = server.All().size();
    EXPECT_FALSE(rig.handler->KeepAlive());  // no reader now: its answer is never read
    ASSERT_TRUE(server.WaitForCount(before + 2));
    const std::vector<Received> all = server.All();
    EXPECT_EQ(all[before].text, "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: 4Zq-x.9+a\r\n\r\n");
    EXPECT_EQ(all[before + 1].method, "OPTIONS");
  }
}

TEST(RTSPHandler, CloseWakesWaitingRequestsAndAnAbortBeforeItKeepsItFromConnecting) {
  {
    Script script;
    script.answers["DESCRIBE"] = [](const Received&) { return std::string(); };
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 2, {}, 20000);
    const auto start = std::chrono::steady_clock::now();
    std::thread closer([&] {
      server.WaitForCount(1);
      EXPECT_EQ(rig.handler->Close(), 0);
    });
    EXPECT_EQ(rig.handler->Describe(), kConnectionError);
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(rig.box.TakeErrors().empty());  // an abort is not a failure to report
    EXPECT_EQ(rig.handler->Close(), 1);
  }
  // A request whose answer would come through the reader: Close ends that wait too.
  {
    Script script;
    script.answers["OPTIONS"] = [](const Received&) { return std::string(); };
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 2, {}, 20000);
    SetUpInterleaved(rig);
    rig.handler->StartReading();
    const size_t before = server.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    std::thread closer([&] {
      server.WaitForCount(before + 1);
      rig.handler->Close();
    });
    rig.handler->KeepAlive();
    closer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  {
    Script script;
    FakeServer server(std::ref(script));
    Rig rig(server.Url());
    rig.handler->Close();
    EXPECT_EQ(rig.handler->Describe(), E_FAIL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Connections(), 0);
  }
}

TEST(RTSPHandler, AnAnswerBeyondTheBoundsClosesTheConnection) {
  const std::string padding = "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n";
  // On the send path: no answer, reported as such.
  {
    Script script;
    script.answers["DESCRIBE"] = [&](const Received& r) {
      return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\n" + padding + "\r\n";
    };
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 2, {}, 2000);
    EXPECT_EQ(rig.Describe(), kConnectionError);
    const std::vector<Posted> posted = rig.box.TakeErrors();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, "Failed to get response from server.");
    for (int i = 0; i < 100 && !server.PeerClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server.PeerClosed());
  }
  // While reading: a read error, and the connection goes.
  {
    Script script;
    FakeServer server(std::ref(script));
    Rig rig(server.Url(), 2, {}, 2000);
    SetUpInterleaved(rig);
    ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
    rig.handler->StartReading();
    ASSERT_TRUE(server.Write("RTSP/1.0 200 OK\r\nCSeq: 999\r\n" + padding));
    RTPPacket packet;
    EXPECT_EQ(packet.ReadFrom(*rig.handler, kMediaModeInterleaved), -1);
    for (int i = 0; i < 100 && !server.PeerClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server.PeerClosed());
  }
}

TEST(RTSPHandler, NoLogLineCarriesThePassword) {
  event_test::LogCapture log;
  Script script;
  script.answers["PLAY"] = [](const Received& r) {
    return Answer(r, "200 OK", {"RTP-Info: url=rtsp://admin:s3cr3t@127.0.0.1/stream/stream=0;seq=1;rtptime=2"});
  };
  script.answers["PAUSE"] = [](const Received& r) { return Answer(r, "401 Unauthorized"); };
  FakeServer server(std::ref(script));
  Rig rig("http://admin:s3cr3t@127.0.0.1:" + std::to_string(server.Port()) + "/stream");
  SetUpInterleaved(rig);
  ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
  RTPSegmentInfo info;
  EXPECT_TRUE(rig.handler->GetRTPSegmentInfo("stream=0", info));
  EXPECT_EQ(rig.handler->Pause(), kConnectionError);
  rig.handler->Teardown();
  rig.handler.reset();
  EXPECT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Count("s3cr3t"), 0u);
  EXPECT_TRUE(log.Has("admin:xxxx@127.0.0.1"));  // the server's URL, redacted
}
