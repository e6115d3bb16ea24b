#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/StringIds.h"
#include "session/ErrorCommand.h"
#include "session/RTSPSession.h"
#include "session/Rc.h"
#include "session/TqEvents.h"
#include "EventTestSupport.h"
#include "SessionFakes.h"
#include "SessionTestSupport.h"

namespace {

using event_test::LogCapture;
using event_test::MakeListener;
using event_test::TestListener;
using session_fakes::Parts;
using session_fakes::Rig;

constexpr uint16_t kEnglish = 1033;
constexpr int32_t kLogContext = 5;

struct Queued {
  int32_t kind;
  int32_t code;
  uint64_t due;
};

// A session whose queue a test may read once its thread has stopped.
class ProbeSession : public RTSPSession {
 public:
  using RTSPSession::RTSPSession;
  // Ends as the session would, but before this class is gone: the thread never runs on a
  // half-destroyed object.
  ~ProbeSession() override {
    Terminate(true);
    Stop();
  }
  std::vector<Queued> DrainQueue() {
    std::vector<Queued> out;
    while (CommandItem* cmd = Queue().PopFront()) {
      Queued q{cmd->kind, -1, 0};
      GetCommandCode(*cmd, q.code);
      if (const auto* timed = dynamic_cast<const TimedCommand*>(cmd)) q.due = timed->dueTime;
      out.push_back(q);
      if (cmd->autoDelete) DestroyCommand(cmd);
    }
    return out;
  }
  size_t CountQueued(int32_t kind, int32_t code) {
    size_t n = 0;
    for (const Queued& q : DrainQueue()) n += q.kind == kind && q.code == code;
    return n;
  }
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rc_.SelectLanguage(kEnglish);
    SetSessionPartsFactory([rig = rig_] { return std::make_unique<Parts>(rig); });
  }
  void TearDown() override { SetSessionPartsFactory(nullptr); }

  std::unique_ptr<ProbeSession> MakeSession() {
    return std::make_unique<ProbeSession>(&rc_, listener_.Get(), kLogContext, "", 15000, 3, false, false);
  }
  struct Connected {
    HRESULT hr;
    std::string user, proxyUser, errorText;
    credui::Secret password, proxyPassword;
    bool changed = false;
  };
  Connected Connect(RTSPSession& session, const std::string& address = "tqrtpu://cam/media") {
    Connected c;
    c.user = "user";
    c.password = credui::Secret("secret");
    c.hr = session.Connect(address, c.user, c.password, c.changed, c.errorText, "", c.proxyUser, c.proxyPassword,
                           true);
    return c;
  }
  // Connected, every stream with a source, set up: the session thread runs.
  std::unique_ptr<ProbeSession> SetUpSession(const std::string& address = "tqrtpu://cam/media") {
    auto session = MakeSession();
    EXPECT_EQ(Connect(*session, address).hr, S_OK);
    for (int32_t i = 0; i < session->GetSubsessionCount(); ++i) session->GetMediaSource(i);
    std::string errorText;
    EXPECT_EQ(session->Setup(errorText, kMediaModeAll), S_OK);
    return session;
  }

  std::shared_ptr<Rig> rig_ = std::make_shared<Rig>();
  Rc rc_;
  ComPtr<TestListener> listener_ = MakeListener();
  LogCapture log_;
};

TEST(AddressAnalysis, SchemeTrackSelectionAndRewrite) {
  const struct {
    const char* address;
    HRESULT hr;
    int32_t kind;
    const char* url;
    int32_t mask;
  } cases[] = {
      {"tqrtsphttps://cam/test/stream", S_OK, kTransportHttps, "http://cam/test/stream", 7},
      {"tqrtsphttp://cam:8080/media", S_OK, kTransportHttp, "http://cam:8080/media", 7},
      {"tqrtsp://cam/media", S_OK, kTransportTcp, "http://cam/media", 7},
      {"tqrtpu://cam/media", S_OK, kTransportUdp, "http://cam/media", 7},
      {"tqrtpm://cam/media", S_OK, kTransportMulticast, "http://cam/media", 7},
      {"rtsp://cam/media", S_OK, kTransportSdpFile, "http://cam/media", 7},
      {"tqsdp://cam/mpeg4/1/media.sdp", S_OK, kTransportSdpFile, "http://cam/mpeg4/1/media.sdp", 7},
      {"tqrtpu://cam/media/trackID=2,3", S_OK, kTransportUdp, "http://cam/media", 6},
      {"tqrtsp://cam/media/trackID=2,3?resolution=640x480", S_OK, kTransportTcp, "http://cam/media?resolution=640x480",
       6},
      {"tqrtsp://cam/media?camera=1/trackID=2", S_OK, kTransportTcp, "http://cam/media?camera=1/trackID=2", 7},
      {"tqrtsp://cam/media/trackID=1", S_OK, kTransportTcp, "http://cam/media", 1},
      {"tqrtsp://cam/media/trackID=9", S_OK, kTransportTcp, "http://cam/media", 1},
      {"tqrtsp://cam/media/trackID=3,1", S_OK, kTransportTcp, "http://cam/media", 5},
      {"tqrtsp://cam/media/trackID=", S_OK, kTransportTcp, "http://cam/media", 7},
      {"tqrtsp:cam/media", E_FAIL, kTransportTcp, "", 7},
      {"", E_FAIL, kTransportSdpFile, "", 7},
  };
  for (const auto& c : cases) {
    AddressAnalysis a;
    EXPECT_EQ(AnalyzeAddress(c.address, a), c.hr) << c.address;
    EXPECT_EQ(a.kind, c.kind) << c.address;
    EXPECT_EQ(a.url, c.url) << c.address;
    EXPECT_EQ(a.mediaMask, c.mask) << c.address;
  }
}

TEST_F(SessionTest, ConnectFillsTheContextAndHttpsInTheAddressMeansTheHttpsTunnel) {
  auto session = MakeSession();
  EXPECT_FALSE(session->IsInterleaved());
  ASSERT_EQ(Connect(*session, "tqrtsp://user:secret@cam/https/media/trackID=1").hr, S_OK);
  EXPECT_EQ(session->GetTransportKind(), kTransportHttps);
  EXPECT_TRUE(session->IsInterleaved());
  EXPECT_TRUE(rig_->Has("parts.CreateRTSPHandler 5"));
  const NetContext& context = session->GetNetContext();
  // The address's password leaves the address and replaces the source's own.
  EXPECT_EQ(context.url, "http://user@cam/https/media");
  EXPECT_EQ(context.userName, "user");
  EXPECT_EQ(context.sessionUrl, "rtsp://cam/media");
  EXPECT_EQ(context.videoControl, "trackID=1");
  EXPECT_EQ(context.connectTimeoutMs, 15000u);
  EXPECT_EQ(context.connectFlags, 3u);
  // The description was parsed for video only.
  EXPECT_EQ(session->GetSubsessionCount(), 1);
  int32_t mode = 0;
  EXPECT_EQ(session->GetSubsessionMediaMode(0, mode), S_OK);
  EXPECT_EQ(mode, kMediaModeVideo);
  EXPECT_EQ(session->GetSubsessionMediaMode(1, mode), 1);
  std::string transform;
  EXPECT_EQ(session->GetVideoTransform(transform), S_OK);
  EXPECT_EQ(transform, "1,0,0;0,1,0;0,0,1");

  auto unparsable = MakeSession();
  EXPECT_EQ(Connect(*unparsable, "tqrtsp:cam").hr, E_FAIL);
  EXPECT_EQ(rig_->Count("parts.CreateRTSPHandler 2"), 0u);
  EXPECT_EQ(unparsable->GetSubsessionCount(), 0);
  EXPECT_EQ(unparsable->GetVideoTransform(transform), 1);
}

// The context keeps the address without its password; the password, percent-decoded, replaces
// the source's own ("secret") whenever the address has one, an empty one too.
TEST_F(SessionTest, TheAddresssPasswordLeavesTheAddressAndReplacesTheSourcesOwn) {
  const struct {
    const char* address;
    const char* url;
    const char* password;
  } cases[] = {
      {"tqrtpu://user:p%40ss%3Aw@cam/media", "http://user@cam/media", "p@ss:w"},
      {"tqrtpu://user:@cam/media", "http://user@cam/media", ""},
      {"tqrtpu://user:pa#ss@cam/media", "http://user@cam/media", "pa#ss"},
      {"tqrtpu://other@cam:8554/media", "http://other@cam:8554/media", "secret"},
      {"tqrtpu://cam/media?a=b:c@d", "http://cam/media?a=b:c@d", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto session = MakeSession();
    ASSERT_EQ(Connect(*session, c.address).hr, S_OK);
    EXPECT_EQ(session->GetNetContext().url, c.url);
    EXPECT_EQ(session->GetNetContext().password, c.password);
  }
}

TEST_F(SessionTest, CredentialsChangedDuringConnectAreWrittenBack) {
  rig_->onDescribe = [](MainThread&, NetContext& context) {
    context.userName = "prompted";
    context.password = credui::Secret("typed");
    context.credentialsEntered = true;
  };
  auto session = MakeSession();
  const auto c = Connect(*session);
  ASSERT_EQ(c.hr, S_OK);
  EXPECT_TRUE(c.changed);
  EXPECT_EQ(c.user, "prompted");
  EXPECT_EQ(c.password, "typed");
  EXPECT_EQ(c.proxyUser, "");

  rig_->onDescribe = nullptr;
  auto same = MakeSession();
  EXPECT_FALSE(Connect(*same).changed);

  // Other credentials that nobody entered (the address's own) are not news to the filter.
  rig_->onDescribe = [](MainThread&, NetContext& context) {
    context.userName = "from-address";
    context.password = credui::Secret("own");
  };
  auto fromAddress = MakeSession();
  const auto a = Connect(*fromAddress);
  EXPECT_FALSE(a.changed);
  EXPECT_NE(a.user, "from-address");
  EXPECT_NE(a.password, "own");
}

TEST_F(SessionTest, ConnectAfterAMediaSourceExistsIsRefused) {
  auto session = MakeSession();
  ASSERT_EQ(Connect(*session).hr, S_OK);
  EXPECT_FALSE(session->IsConnected());
  ASSERT_NE(session->GetMediaSource(0), nullptr);
  EXPECT_TRUE(session->IsConnected());
  EXPECT_EQ(Connect(*session).hr, E_FAIL);
  EXPECT_EQ(log_.Count(":E:[5] - RTSPSession::Connect - RTSPSession already connected"), 1u);
  EXPECT_EQ(rig_->Count("reader.Describe"), 1u);
}

// The last error reported while connecting gives the result and the text.
TEST_F(SessionTest, FailedConnectCollectsTheLastReportedError) {
  const HRESULT k404 = MakeHResult(0x80040203u);
  const struct {
    const char* name;
    std::function<void(MainThread&)> post;
    bool sdpTooBig;
    HRESULT code;
    const char* text;
  } cases[] = {
      {"none", [](MainThread&) {}, false, kNoErrorReported, ""},
      {"one by id",
       [&](MainThread& s) {
         s.PostCommand(std::make_unique<ErrorCommand>(1, k404, IDS_STREAM_NOT_FOUND, IDS_NOT_FOUND_404));
       },
       false, k404, "The requested stream was not found on the server."},
      {"several, the last wins",
       [&](MainThread& s) {
         s.PostCommand(std::make_unique<ErrorCommand>(3, E_FAIL, std::string("Server returned RTSP error: 503"), 200));
         s.PostCommand(std::make_unique<session_test::Probe>(1, 25));
         s.PostCommand(std::make_unique<ErrorCommand>(1, k404, IDS_RESPONSE_TIMEOUT, 200));
       },
       false, k404, "Timeout while waiting on response from server."},
      {"from the description", [](MainThread&) {}, true, SessionManager::kConnectError,
       "The stream is unavailable. This might be due to the TARQ device initializing."},
  };
  for (const auto& c : cases) {
    rig_->onDescribe = [&](MainThread& s, NetContext&) { c.post(s); };
    rig_->describeResult = c.sdpTooBig ? S_OK : E_FAIL;
    rig_->sdpTooBig = c.sdpTooBig;
    auto session = MakeSession();
    const auto result = Connect(*session);
    EXPECT_EQ(result.hr, c.code) << c.name;
    EXPECT_EQ(result.errorText, c.text) << c.name;
    EXPECT_EQ(session->DrainQueue().size(), 0u) << c.name;
  }
}

TEST_F(SessionTest, AbortEndsABlockedConnectAndEveryLaterAttempt) {
  rig_->describeBlocksUntilClose = true;
  auto session = MakeSession();
  HRESULT hr = S_OK;
  std::thread connecting([&] { hr = Connect(*session).hr; });
  ASSERT_TRUE(rig_->describeEntered.Wait(session_fakes::kLongMs));
  EXPECT_EQ(session->AbortConnect(), 0);
  connecting.join();
  EXPECT_EQ(hr, 1);
  EXPECT_TRUE(rig_->Has("reader.Close"));

  auto early = MakeSession();
  EXPECT_EQ(early->AbortConnect(), 0);
  EXPECT_EQ(Connect(*early).hr, 1);
  EXPECT_EQ(rig_->Count("parts.CreateRTSPHandler 1"), 1u);

  rig_->describeBlocksUntilClose = false;
  auto connected = MakeSession();
  ASSERT_EQ(Connect(*connected).hr, S_OK);
  ASSERT_NE(connected->GetMediaSource(0), nullptr);
  EXPECT_EQ(connected->AbortConnect(), 1);
}

TEST_F(SessionTest, OneSourcePerMediaModeAndNoneForARefusedStream) {
  rig_->sdp =
      "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\nm=video 0 RTP/AVP 97\r\n"
      "a=rtpmap:97 H264/90000\r\nm=audio 0 RTP/AVP 0\r\n";
  rig_->initStreamResult[kMediaModeAudio] = E_FAIL;
  auto session = MakeSession();
  ASSERT_EQ(Connect(*session).hr, S_OK);
  // A second video stream never becomes a second pin on the first one's source.
  ASSERT_EQ(session->GetSubsessionCount(), 2);
  int32_t mode = 0;
  ASSERT_EQ(session->GetSubsessionMediaMode(1, mode), S_OK);
  ASSERT_EQ(mode, kMediaModeAudio);

  ISessionSource* video = session->GetMediaSource(0);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(session->GetMediaSource(0), video);  // asked again: the same
  EXPECT_EQ(rig_->Count("reader.InitStream 1"), 1u);
  // The reader refused audio: no source, not even on a second request.
  EXPECT_EQ(session->GetMediaSource(1), nullptr);
  EXPECT_EQ(session->GetMediaSource(1), nullptr);
  EXPECT_EQ(rig_->Count("reader.InitStream 2"), 1u);
  EXPECT_EQ(log_.Count("RTSPSession::GetMediaSource - Failed to initialize stream for media mode: AUDIO"), 1u);
  EXPECT_FALSE(rig_->Has("rtcp.AddMediaSource 2"));
  EXPECT_TRUE(rig_->Has("source2.destroyed"));
  EXPECT_EQ(session->GetMediaSource(-1), nullptr);
  EXPECT_EQ(session->GetMediaSource(2), nullptr);

  // Only the stream with a source is set up.
  std::string errorText;
  ASSERT_EQ(session->Setup(errorText, kMediaModeAll), S_OK);
  EXPECT_EQ(rig_->Count("reader.Setup 1"), 1u);
  EXPECT_FALSE(rig_->Has("reader.Setup 2"));
}

TEST_F(SessionTest, SessionWithoutUsableStreamStaysUnconnected) {
  rig_->noSources = true;
  auto session = MakeSession();
  ASSERT_EQ(Connect(*session).hr, S_OK);
  EXPECT_EQ(session->GetMediaSource(0), nullptr);
  EXPECT_FALSE(session->IsConnected());
  EXPECT_FALSE(rig_->Has("reader.InitStream 1"));
}

TEST_F(SessionTest, SetupCreatesReadThreadsByTransportAndStartsTheThread) {
  const struct {
    const char* address;
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  } cases[] = {
      {"tqrtpu://cam/media",
       {"reader.Setup 1", "thread1.AddMediaSource 1", "reader.Setup 2", "thread2.AddMediaSource 2", "reader.Setup 4",
        "thread4.AddMediaSource 4"},
       {"thread15.AddMediaSource 1", "reader.Options"}},
      {"tqrtsp://cam/media",
       {"thread15.AddMediaSource 1", "thread15.AddMediaSource 2", "thread15.AddMediaSource 4"},
       {"thread1.AddMediaSource 1"}},
  };
  for (const auto& c : cases) {
    rig_->Clear();
    auto session = SetUpSession(c.address);
    EXPECT_TRUE(session_test::WaitUntil([&] { return session->GetState() == ThreadState::Running; }, session_fakes::kLongMs));
    for (const auto& e : c.expected) EXPECT_TRUE(rig_->Has(e)) << c.address << ": " << e;
    for (const auto& e : c.absent) EXPECT_FALSE(rig_->Has(e)) << c.address << ": " << e;
    session->Stop();
    const auto queued = session->DrainQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].code, kKeepAliveCode);
  }
}

TEST_F(SessionTest, MPEG4VideoIsProbedWithOptionsAndAFailedSetupReportsItsError) {
  rig_->sdp = "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\nm=audio 0 RTP/AVP 0\r\n";
  rig_->setupResult[kMediaModeAudio] = false;
  rig_->onDescribe = nullptr;
  auto session = MakeSession();
  ASSERT_EQ(Connect(*session).hr, S_OK);
  ASSERT_NE(session->GetMediaSource(0), nullptr);
  ASSERT_NE(session->GetMediaSource(1), nullptr);
  // The handler posts its failure as an error command, as a real one would.
  session->PostCommand(std::make_unique<ErrorCommand>(1, MakeHResult(0x80040200u), IDS_STREAM_UNAVAILABLE, 200));
  std::string errorText;
  EXPECT_EQ(session->Setup(errorText, kMediaModeAll), MakeHResult(0x80040200u));
  EXPECT_EQ(errorText, "The stream is unavailable. This might be due to the TARQ device initializing.");
  EXPECT_LT(rig_->IndexOf("reader.Options"), rig_->IndexOf("reader.Setup 1"));
  EXPECT_TRUE(log_.Has("Send OPTIONS with Require: com.tarq.parameters-in-header"));
  EXPECT_TRUE(log_.Has("Error sending Setup for AUDIO stream"));
  EXPECT_EQ(session->GetState(), ThreadState::Created);

  rig_->optionsResult = false;
  auto refused = MakeSession();
  ASSERT_EQ(Connect(*refused).hr, S_OK);
  ASSERT_NE(refused->GetMediaSource(0), nullptr);
  EXPECT_EQ(refused->Setup(errorText, kMediaModeVideo), kNoErrorReported);
  EXPECT_TRUE(log_.Has("Error Sending OPTIONS"));
}

// Keep-alives stay on their grid when the thread runs a little late, and start afresh from now
// when it runs later than half the interval.
TEST_F(SessionTest, KeepAliveGrid) {
  constexpr DWORD kStart = 1000000;
  const struct {
    DWORD late;
    uint64_t nextDue;
  } cases[] = {
      {300, kStart + 60000},
      {15000, kStart + 60000},
      {15001, kStart + 30000 + 15001 + 30000},
  };
  for (const auto& c : cases) {
    session_test::FakeTick tick(kStart);
    rig_->Clear();
    auto session = SetUpSession();
    session->Stop();
    // Due one interval after Setup.
    auto queued = session->DrainQueue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].due, kStart + 30000u);
    session->PostCommand(std::make_unique<KeepAliveCommand>(queued[0].due));
    session_test::FakeTick::Set(kStart + 30000 + c.late);
    ASSERT_EQ(session->Start(), 0);
    ASSERT_TRUE(rig_->WaitFor("reader.KeepAlive"));
    session->Stop();
    queued = session->DrainQueue();
    ASSERT_EQ(queued.size(), 1u) << c.late;
    EXPECT_EQ(queued[0].code, kKeepAliveCode);
    EXPECT_EQ(queued[0].due, c.nextDue) << c.late;
  }
}

TEST_F(SessionTest, RunPausesDeliveryStartsReadersPlaysAndResumes) {
  auto session = SetUpSession();
  auto clock = ComPtr<session_fakes::Clock>::Attach(new session_fakes::Clock());
  session->SetReferenceClock(clock.Get());
  EXPECT_EQ(clock->Refs(), 2u);
  ASSERT_EQ(session->Run(0, -1, false), S_OK);
  EXPECT_EQ(clock->reads, 1);  // the play start is timed on the graph's clock
  ASSERT_EQ(session->Run(-1, -1, false), S_OK);
  const int pause = rig_->IndexOf("source1.PauseDelivery");
  const int start = rig_->IndexOf("thread1.Start");
  const int play = rig_->IndexOf("reader.Play 0 -1");
  const int resume = rig_->IndexOf("source1.ResumeDelivery");
  EXPECT_TRUE(pause >= 0 && pause < start && start < play && play < resume);
  EXPECT_EQ(rig_->Count("rtcp.ResetReports"), 1u);  // fresh starts only
  EXPECT_TRUE(rig_->Has("reader.Play -1 -1"));
  EXPECT_NE(rig_->ThreadOf("reader.Play 0 -1"), std::this_thread::get_id());
  session->SetReferenceClock(nullptr);
  EXPECT_EQ(clock->Refs(), 1u);
}

// RFC 2326 makes RTP-Info and its seq and rtptime optional: a stream the PLAY answer says
// nothing or not everything about starts at its first packet instead of being lost.
TEST_F(SessionTest, StreamsWithoutFullRtpInfoStartAtTheirFirstPacket) {
  Rig::FakeSegment video{true, {}}, audio{true, {}}, meta{false, {}};
  video.segment.sequence = 5;
  video.segment.rtpTime = 77;
  video.segment.hasSequence = video.segment.hasRtpTime = true;
  audio.segment.sequence = 9;
  audio.segment.hasSequence = true;
  audio.segment.rangeStart = 1.5;
  meta.segment.rangeStart = 2.5;  // the answer's Range without an RTP-Info entry
  rig_->playSegments = {{"trackID=1", video}, {"trackID=2", audio}, {"trackID=3", meta}};
  auto session = SetUpSession();
  ASSERT_EQ(session->Run(0, -1, false), S_OK);
  EXPECT_TRUE(rig_->Has("source1.StartSegment 5 77 0.000"));
  EXPECT_FALSE(rig_->Has("source1.StartSegmentAtFirstPacket - - 0.000 fresh"));
  EXPECT_TRUE(rig_->Has("source2.StartSegmentAtFirstPacket 9 - 1.500 fresh"));
  EXPECT_TRUE(rig_->Has("source4.StartSegmentAtFirstPacket - - 2.500 fresh"));
  EXPECT_LT(rig_->IndexOf("source4.StartSegmentAtFirstPacket - - 2.500 fresh"),
            rig_->IndexOf("source4.ResumeDelivery"));
  // The error line, for the stream without an entry only.
  EXPECT_EQ(log_.Count("Failed to find RTP segment info for track: "), 1u);
  EXPECT_TRUE(log_.Has(":E:[5] - RTSPSession::SynchronizeRTPSource - Failed to find RTP segment info for track: trackID=3"));
  EXPECT_FALSE(log_.Has("No play segment"));

  // Resumed by the buffer control (start -1): every stream appends.
  rig_->Clear();
  ASSERT_EQ(session->Run(-1, -1, false), S_OK);
  EXPECT_TRUE(rig_->Has("source1.StartSegment 5 77 0.000 append"));
  EXPECT_TRUE(rig_->Has("source2.StartSegmentAtFirstPacket 9 - 1.500 append"));
  EXPECT_TRUE(rig_->Has("source4.StartSegmentAtFirstPacket - - 2.500 append"));
}

// Each timed job has one command in the queue however often the session runs.
TEST_F(SessionTest, RunsRescheduleTheTimedJobsInsteadOfPilingThemUp) {
  session_test::FakeTick tick(5000);
  auto session = SetUpSession();
  for (int i = 0; i < 4; ++i) ASSERT_EQ(session->Run(i * 10000000LL, -1, false), S_OK);
  ASSERT_EQ(session->Run(-1, -1, false), S_OK);
  session->Stop();
  const auto queued = session->DrainQueue();
  size_t drift = 0, check = 0, keepAlive = 0;
  for (const Queued& q : queued) {
    drift += q.code == kClockDriftCode;
    check += q.code == kCheckBufferCode;
    keepAlive += q.code == kKeepAliveCode;
  }
  EXPECT_EQ(drift, 1u);
  EXPECT_EQ(check, 1u);
  EXPECT_EQ(keepAlive, 1u);
  EXPECT_EQ(queued.size(), 3u);
}

TEST_F(SessionTest, FailedPlayOfOneResumesDeliveryAndANegativeOneTerminates) {
  rig_->playResult = 1;
  auto session = SetUpSession();
  EXPECT_EQ(session->Run(0, -1, false), E_FAIL);
  EXPECT_EQ(rig_->Count("source1.ResumeDelivery"), 1u);
  EXPECT_FALSE(rig_->Has("reader.Close"));

  rig_->Clear();
  rig_->playResult = MakeHResult(0x80040210u);
  EXPECT_EQ(session->Run(0, -1, false), MakeHResult(0x80040210u));
  EXPECT_TRUE(rig_->Has("reader.Close"));
  EXPECT_TRUE(rig_->Has("source1.Close"));
  EXPECT_FALSE(rig_->Has("reader.Teardown"));
  EXPECT_TRUE(log_.Has("Terminating RTSP Session"));
  EXPECT_EQ(session->GetSubsessionCount(), 0);
  EXPECT_EQ(session->Run(0, -1, false), E_FAIL);  // no reader any more
  EXPECT_TRUE(log_.Has("RTSPSession::IntRun - No media reader"));
}

// A read thread that ends reports why; the host hears it in its language and the session ends
// without TEARDOWN.
TEST_F(SessionTest, ReadErrorsAreReportedAndEndTheSession) {
  const struct {
    HRESULT code;
    const char* logged;
    const char* message;
  } cases[] = {
      {kEventReadError, "Handle Read Error - Read error",
       "Connection lost for the media stream. This may be due to changes made in the TARQ device."},
      {kEventTimeoutAfterData, "Handle Read Error - Timeout",
       "Connection lost for the media stream. This may be due to changes made in the TARQ device."},
      {kEventNoDataReceived, "Handle Read Error - No data received.",
       "It was not possible to start playing the stream. Check if the stream can be transferred to this PC."},
      {MakeHResult(0x80040299u), "Handle Read Error - Unexpected read error: 0x80040299",
       "Connection lost for the media stream. This may be due to changes made in the TARQ device."},
  };
  for (const auto& c : cases) {
    rig_->Clear();
    log_.Clear();
    auto listener = MakeListener();
    auto session = std::make_unique<ProbeSession>(&rc_, listener.Get(), kLogContext, "", 15000, 3, false, false);
    ASSERT_EQ(Connect(*session).hr, S_OK);
    ASSERT_NE(session->GetMediaSource(0), nullptr);
    std::string errorText;
    ASSERT_EQ(session->Setup(errorText, kMediaModeAll), S_OK);
    ASSERT_EQ(session->Run(0, -1, false), S_OK);

    // An orderly end says nothing.
    rig_->Thread(kMediaModeVideo)->Finish(S_OK);
    ASSERT_EQ(session->Run(-1, -1, false), S_OK);  // sequenced behind the report
    EXPECT_TRUE(listener->Events().empty());

    rig_->Thread(kMediaModeVideo)->Finish(c.code);
    ASSERT_TRUE(rig_->WaitFor("reader.destroyed"));
    const auto heard = listener->Events();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].code, c.code);
    EXPECT_EQ(heard[0].text, c.message);
    EXPECT_EQ(log_.Count(c.logged), 1u) << c.logged;
    EXPECT_FALSE(rig_->Has("reader.Teardown"));
    EXPECT_LT(rig_->IndexOf("thread1.MarkStopping"), rig_->IndexOf("reader.Close"));
    EXPECT_TRUE(rig_->Has("source1.Close"));
    EXPECT_EQ(session->GetSubsessionCount(), 0);
    session.reset();
    EXPECT_FALSE(rig_->Has("reader.Teardown"));  // nothing is left to tear down
  }
}

TEST_F(SessionTest, ErrorsRenewalAndPausesReachTheirHandlersOnTheSessionThread) {
  auto session = SetUpSession();
  session->PostCommand(std::make_unique<ErrorCommand>(3, MakeHResult(0x80040200u), IDS_NO_RESPONSE, 200));
  EXPECT_EQ(session->RenewStream(), S_OK);
  session->PostCommand(std::make_unique<session_test::Probe>(1, 20));
  ASSERT_TRUE(rig_->WaitFor("reader.DoRestartStream"));
  EXPECT_NE(rig_->ThreadOf("reader.DoRestartStream"), std::this_thread::get_id());
  ASSERT_EQ(session->PauseAsync(), 0);
  ASSERT_TRUE(session_test::WaitUntil([&] { return session->GetState() == ThreadState::Paused; }, session_fakes::kLongMs));
  EXPECT_EQ(session->Resume(false), 0);
  ASSERT_EQ(session->Run(-1, -1, false), S_OK);  // everything posted before has run

  const auto heard = listener_->Events();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].code, MakeHResult(0x80040200u));
  EXPECT_EQ(heard[0].text, "Failed to get response from server.");
  EXPECT_EQ(log_.Count("RTSPSession::HandleCommand - Unhandled command 1"), 1u);
  EXPECT_FALSE(log_.Has("Unhandled command 10001"));
}

TEST_F(SessionTest, TerminateRunsOnTheSessionThreadAndTearsDownOnce) {
  auto session = SetUpSession();  // just started: the thread may still be starting
  EXPECT_EQ(session->Terminate(true), S_OK);
  EXPECT_EQ(rig_->Count("reader.Teardown"), 1u);
  EXPECT_NE(rig_->ThreadOf("reader.Teardown"), std::this_thread::get_id());
  const int teardown = rig_->IndexOf("reader.Teardown");
  EXPECT_LT(rig_->IndexOf("thread1.MarkStopping"), teardown);
  EXPECT_LT(teardown, rig_->IndexOf("reader.Close"));
  EXPECT_LT(rig_->IndexOf("reader.Close"), rig_->IndexOf("thread1.destroyed"));
  EXPECT_LT(rig_->IndexOf("thread1.destroyed"), rig_->IndexOf("source1.Close"));
  EXPECT_FALSE(rig_->Has("source1.destroyed"));  // the pins keep using the sources
  session.reset();
  EXPECT_EQ(rig_->Count("reader.Teardown"), 1u);
  EXPECT_TRUE(rig_->Has("source1.destroyed"));
}

TEST_F(SessionTest, DestroyingARunningSessionTearsItDown) {
  auto session = SetUpSession("tqrtsp://cam/media");
  ASSERT_EQ(session->Run(0, -1, false), S_OK);
  session.reset();
  EXPECT_EQ(rig_->Count("reader.Teardown"), 1u);
  EXPECT_LT(rig_->IndexOf("reader.Teardown"), rig_->IndexOf("reader.destroyed"));
  EXPECT_LT(rig_->IndexOf("thread15.destroyed"), rig_->IndexOf("source1.destroyed"));
  // Never connected, never set up: nothing to do.
  auto idle = MakeSession();
  idle.reset();
}

TEST_F(SessionTest, SdpFileSessionReadsMulticastWithoutKeepAlive) {
  rig_->sdp =
      "v=0\r\nc=IN IP4 239.1.2.3\r\nm=video 5000 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
      "m=audio 5002 RTP/AVP 0\r\n";
  session_test::FakeTick tick(7000);
  auto session = SetUpSession("tqsdp://cam/media.sdp");
  EXPECT_TRUE(rig_->Has("parts.FetchDescription"));
  EXPECT_TRUE(rig_->Has("parts.CreateMulticastReader"));
  EXPECT_TRUE(rig_->Has("thread2.AddMediaSource 2"));
  ASSERT_EQ(session->Run(0, -1, false), S_OK);
  session->Stop();
  const auto queued = session->DrainQueue();
  ASSERT_EQ(queued.size(), 2u);
  for (const Queued& q : queued) {
    EXPECT_NE(q.code, kKeepAliveCode);
    if (q.code == kCheckBufferCode) {
      EXPECT_EQ(q.due, 7000u + 20000u);
    }
  }
  EXPECT_FALSE(rig_->Has("reader.Options"));
  EXPECT_FALSE(rig_->Has("reader.Setup 1"));

  rig_->fetchResult = 1;  // no usable stream
  auto empty = MakeSession();
  EXPECT_EQ(Connect(*empty, "tqsdp://cam/none.sdp").hr, kNoErrorReported);
}

}  // namespace
