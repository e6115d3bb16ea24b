// The live range policies against gst-rtsp-server, whose live media answer PLAY with "Range:
// npt=now-": after a PAUSE it takes a PLAY without Range or with "now-"; one that names a
// position it refuses with 503, and the media are lost for every client. So the default sends none.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../unit/rtsp/RTSPHandlerTestSupport.h"
#include "Relay.h"
#include "RequirePeer.h"
#include "TestServer.h"

namespace {

// The Range header of the last PLAY the client wrote, "<none>" without one.
std::string LastPlayRange(const std::string& sent) {
  const size_t play = sent.rfind("PLAY rtsp://");
  if (play == std::string::npos) return "<no PLAY>";
  const std::string request = sent.substr(play, sent.find("\r\n\r\n", play) - play);
  const auto range = rtsp::FindHeader(request, "Range");
  return range ? std::string(*range) : "<none>";
}

}  // namespace

TEST(LiveRangeInterop, ANewPositionOnLiveMediaGoesAsThePolicySays) {
  const struct {
    int32_t kind;
    LiveRangePolicy policy;
    const char* range;
    HRESULT played;
  } cases[] = {
      {2, LiveRangePolicy::kOmit, "<none>", S_OK},
      {2, LiveRangePolicy::kNow, "npt=now-", S_OK},
      {2, LiveRangePolicy::kPosition, "npt=0.000-", MakeHResult(0x80040200u)},
      {1, LiveRangePolicy::kOmit, "<none>", S_OK},
      {1, LiveRangePolicy::kPosition, "npt=0.000-", MakeHResult(0x80040200u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + (c.kind == 1 ? " over UDP" : " interleaved"));
    // A server of its own: the refused PLAY leaves gst-rtsp-server's shared media unusable.
    TestServer server({"--video", "h264", "--transports", "udp,tcp"});
    TQ_REQUIRE_PEER(server.Start(), server.Error());
    const int port = std::stoi(server.Url().substr(server.Url().rfind(':') + 1));
    Relay relay("127.0.0.1", port);
    RTSPHandlerHooks hooks;
    hooks.options.liveRange = c.policy;
    handlertest::Rig rig("http://127.0.0.1:" + std::to_string(relay.Port()) + "/test", c.kind, std::move(hooks), 5000);
    rig.handler->InitStream(kMediaModeVideo);
    ASSERT_EQ(rig.Describe(), S_OK);
    ASSERT_TRUE(rig.handler->Setup(kMediaModeVideo));
    ASSERT_EQ(rig.handler->Play(0, -1), S_OK);
    EXPECT_EQ(LastPlayRange(relay.Sent()), "npt=0.000-");  // not yet known to be live
    RTPSegmentInfo info;
    rig.handler->GetRTPSegmentInfo("stream=0", info);
    EXPECT_TRUE(info.live);
    // Once the live pipeline has run a while, as it has for any viewer.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(rig.handler->Pause(), S_OK);
    EXPECT_EQ(rig.handler->Play(0, -1), c.played);
    EXPECT_EQ(LastPlayRange(relay.Sent()), c.range);
    rig.handler->Teardown();
  }
}
