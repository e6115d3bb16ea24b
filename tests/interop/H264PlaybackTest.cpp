// Live H.264 from the local test camera through the filter, its pin and the graph into a sink,
// over RTP on UDP (tqrtpu) and interleaved in the RTSP connection (tqrtsp); and through tqplay
// into a file that ffprobe reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "RequirePeer.h"
#include "Playback.h"
#include "TestServer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 360;  // coded as 368 rows, cropped
constexpr int kFps = 30;
// One frame's tolerance a second for the start and the end of the run (as CheckPlayback allows).
constexpr double kFrameShortfall = 5.0 / 10.0;

class H264Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_PEER(TestServer::Available(), "/usr/bin/python3 cannot import the server's bindings");
    dir_ = std::make_unique<PlaybackDir>("tq-h264");
    ASSERT_FALSE(dir_->Path().empty());
    server_ = std::make_unique<TestServer>(std::vector<std::string>{
        "--video", "h264", "--width", std::to_string(kWidth), "--height", std::to_string(kHeight), "--fps",
        std::to_string(kFps), "--transports", "udp,tcp"});
    ASSERT_TRUE(server_->Start()) << server_->Error();
  }
  void TearDown() override {
    server_.reset();
    dir_.reset();
  }

  std::unique_ptr<PlaybackDir> dir_;
  std::unique_ptr<TestServer> server_;
};

// The figure: ten seconds over the RTSP connection.
TEST_F(H264Playback, TenSecondsInterleavedInTheRtspConnection) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(server_->WithScheme("tqrtsp"), 10.0, p));
  CheckPlayback(p, 10.0, {kWidth, kHeight, kFps});
}

TEST_F(H264Playback, FourSecondsOverUdp) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(server_->WithScheme("tqrtpu"), 4.0, p));
  CheckPlayback(p, 4.0, {kWidth, kHeight, kFps});
}

#ifdef TQ_TQPLAY_PATH
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The number after "key": in a JSON text; -1 when it is not there.
long long JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + key.size() + 3);
}

// tqplay writes the stream into video.h264; ffprobe reads as many pictures from it as tqplay
// delivered, at the camera's size.
TEST_F(H264Playback, TqplayWritesAFileThatFfprobeReads) {
  TQ_REQUIRE_PEER(std::system("ffprobe -version >/dev/null 2>&1") == 0, "no ffprobe");
  const fs::path out = dir_->Path() / "out";
  const fs::path json = dir_->Path() / "tqplay.json", err = dir_->Path() / "tqplay.err";
  // Bounded: tqplay stops itself after 4 s of stream; timeout ends it should it hang.
  const std::string run = "timeout -k 5 60 '" + std::string(TQ_TQPLAY_PATH) + "' -t 4 --json -o '" + out.string() +
                          "' '" + server_->Url() + "' >'" + json.string() + "' 2>'" + err.string() + "' </dev/null";
  const int status = std::system(run.c_str());
  const std::string report = ReadAll(json);
  ASSERT_EQ(status, 0) << report << ReadAll(err);
  const long long frames = JsonNumber(report, "frames");
  EXPECT_GE(frames, static_cast<long long>(4 * (kFps - kFrameShortfall))) << report;
  EXPECT_EQ(JsonNumber(report, "discontinuities"), 1) << report;

  const fs::path probe = dir_->Path() / "probe.csv";
  const std::string ffprobe =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames -of "
      "csv=p=0 '" + (out / "video.h264").string() + "' >'" + probe.string() + "' 2>&1";
  ASSERT_EQ(std::system(ffprobe.c_str()), 0) << ReadAll(probe);
  int width = 0, height = 0;
  long long read = 0;
  ASSERT_EQ(std::sscanf(ReadAll(probe).c_str(), "%d,%d,%lld", &width, &height, &read), 3) << ReadAll(probe);
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(read, frames);
}
#endif

}  // namespace
