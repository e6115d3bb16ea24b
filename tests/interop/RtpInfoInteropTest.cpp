// Cameras that leave RTP-Info out of the PLAY answer, or give it without rtptime (RFC 2326 makes
// both optional): the local test camera behind a relay that edits its PLAY answer, played over
// the RTSP connection (tqrtsp) through the filter into a sink. The H.264 pictures must reach the
// pin with rising times that start near 0, the first packet standing in for the missing values.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "RequirePeer.h"
#include "Playback.h"
#include "Relay.h"
#include "TestServer.h"
#include "filter/CTarqRtpInFilter.h"
#include "log/Log.h"
#include "platform/com/CUnknown.h"
#include "platform/com/WideString.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/SampleSink.h"
#include "platform/win/DebugOutput.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFps = 25;
constexpr double kSeconds = 3.0;

// The PLAY answer is the one camera message with RTP-Info.
std::string WithoutRtpInfo(const std::string& message) { return Relay::DropHeader(message, "RTP-Info"); }
std::string WithoutRtpTime(const std::string& message) {
  static const std::regex rtptime(";[ \t]*rtptime=[0-9]+");
  return std::regex_replace(message, rtptime, "");
}

struct Case {
  const char* name;
  Relay::Rewrite rewrite;
  bool specLine;  // "Failed to find RTP segment info for track" is logged
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RtpInfoInterop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    TQ_REQUIRE_PEER(TestServer::Available(), "/usr/bin/python3 cannot import the server's bindings");
    std::string pattern = (fs::temp_directory_path() / "tq-rtpinfo-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
    std::ofstream(dir_ / "machine.reg")
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarq Communications\\TarqRTPSrcFilterEmb]\n"
           "\"DBGView\"=dword:00000002\n";
    Log::Get().ResetForTest();
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard guard(logLock_);
      log_ += text;
    });
    server_ = std::make_unique<TestServer>(std::vector<std::string>{
        "--video", "h264", "--audio", "none", "--width", "320", "--height", "240", "--fps", std::to_string(kFps),
        "--kbps", "300", "--transports", "tcp", "--exit-with-parent"});
    ASSERT_TRUE(server_->Start()) << server_->Error();
    const std::string& url = server_->Url();  // rtsp://127.0.0.1:PORT/test
    const size_t colon = url.find(':', 7);
    const size_t slash = url.find('/', colon);
    relay_ = std::make_unique<Relay>("127.0.0.1", std::stoi(url.substr(colon + 1, slash - colon - 1)),
                                     GetParam().rewrite);
  }
  void TearDown() override {
    relay_.reset();
    server_.reset();
    SetDebugOutputSink({});
    Log::Get().ResetForTest();
    if (!dir_.empty()) {
      unsetenv("TQ_REGISTRY_DIR");
      fs::remove_all(dir_);
    }
  }
  std::string Log() const {
    std::lock_guard guard(logLock_);
    return log_;
  }

  fs::path dir_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Relay> relay_;
  mutable std::mutex logLock_;
  std::string log_;
};

TEST_P(RtpInfoInterop, H264PicturesReachThePinWithRisingTimesOverInterleavedTcp) {
  HRESULT hr = S_OK;
  ComPtr<CTarqRtpInFilter> filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  const std::string address = "tqrtsp://127.0.0.1:" + std::to_string(relay_->Port()) + "/test";
  ASSERT_EQ(filter->Load(Utf8ToWide(address).c_str(), nullptr), S_OK);
  ASSERT_EQ(filter->GetPinCount(), 1);

  std::mutex lock;
  std::condition_variable cv;
  std::vector<SinkEvent> samples;
  std::optional<Clock::time_point> firstPicture;
  ComPtr<CFilterGraph> graph = MakeComObject<CFilterGraph>();
  ComPtr<CSampleSink> sink = MakeComObject<CSampleSink>([&](const SinkEvent& e) {
    if (e.kind != SinkEvent::Sample) return;
    std::lock_guard guard(lock);
    if (!firstPicture && HoldsSlice(e.data)) firstPicture = Clock::now();
    samples.push_back(e);
    cv.notify_all();
  });
  ASSERT_EQ(graph->AddFilter(filter.Get(), L"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  ASSERT_EQ(graph->Connect(filter->GetPin(0), sink->InputPin()), S_OK);
  ASSERT_EQ(graph->Run(), S_OK);
  std::optional<Clock::time_point> first;
  {
    std::unique_lock guard(lock);
    cv.wait_for(guard, 15s, [&] { return firstPicture.has_value(); });
    first = firstPicture;
  }
  if (first) std::this_thread::sleep_until(*first + std::chrono::milliseconds(static_cast<int>(kSeconds * 1000)));
  graph->Stop();
  std::vector<SinkEvent> got;
  {
    std::lock_guard guard(lock);
    got = samples;
  }
  graph.Reset();
  filter.Reset();
  const std::string log = Log();

  // The relay did edit the PLAY answer, and the filter took the path without it.
  EXPECT_GE(relay_->Rewritten(), 1u);
  EXPECT_EQ(log.find("RTP segment info missing"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed to find RTP segment info for track: ") != std::string::npos, GetParam().specLine)
      << log;
  ASSERT_TRUE(first) << "no picture within 15 s\n" << log;

  std::vector<const SinkEvent*> pictures;
  for (const SinkEvent& s : got) {
    if (HoldsSlice(s.data)) pictures.push_back(&s);
  }
  const size_t least = static_cast<size_t>(kSeconds * kFps * 0.8);
  std::printf("%zu pictures in %.0f s, first at %.3f s\n", pictures.size(), kSeconds,
              pictures.empty() ? 0.0 : static_cast<double>(pictures.front()->start) / 1e7);
  ASSERT_GE(pictures.size(), least);
  EXPECT_TRUE(pictures.front()->syncPoint);
  for (size_t i = 0; i < pictures.size(); ++i) {
    ASSERT_TRUE(pictures[i]->hasTime) << "picture " << i;
    if (i > 0) {
      ASSERT_GT(pictures[i]->start, pictures[i - 1]->start) << "picture " << i;
    }
  }
  // The first packet is presentation time 0: the first picture is within a frame or two of the
  // start, not wherever an RTP time from nowhere would put it.
  EXPECT_GE(pictures.front()->start, 0);
  EXPECT_LT(pictures.front()->start, 10'000'000 / kFps * 3);
  // The times follow the camera's clock.
  const double span = static_cast<double>(pictures.back()->start - pictures.front()->start) / 1e7;
  EXPECT_NEAR(span, static_cast<double>(pictures.size() - 1) / kFps, 0.1);
  if (HasFailure()) std::cerr << log;
}

INSTANTIATE_TEST_SUITE_P(PlayAnswers, RtpInfoInterop,
                         ::testing::Values(Case{"NoRtpInfo", WithoutRtpInfo, true},
                                           Case{"SeqWithoutRtpTime", WithoutRtpTime, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
