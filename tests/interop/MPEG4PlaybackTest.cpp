// Live MPEG-4 Visual from the local test camera (avenc_mpeg4 ! rtpmp4vpay) through the filter,
// its pin and the graph into a sink, over RTP on UDP (tqrtpu) and interleaved in the RTSP
// connection (tqrtsp); and through tqplay into a .m4v file that FFmpeg decodes without error.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Playback.h"
#include "RequirePeer.h"
#include "TestServer.h"
#include "platform/dshow/Uuids.h"
#include "rtp/MPEG4HeaderParser.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
constexpr double kSeconds = 10.0;
constexpr size_t kLeastFrames = 295;  // of 300 in 10 s

bool HoldsVop(const std::vector<BYTE>& data) {
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) return true;
  }
  return false;
}

class MPEG4Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_PEER(TestServer::Available(), "/usr/bin/python3 cannot import the server's bindings");
    dir_ = std::make_unique<PlaybackDir>("tq-mpeg4");
    ASSERT_FALSE(dir_->Path().empty());
    server_ = std::make_unique<TestServer>(std::vector<std::string>{
        "--codec", "mpeg4", "--width", std::to_string(kWidth), "--height", std::to_string(kHeight), "--fps",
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

// No decoder is registered in the test's registry: the MPEG-2 video type with the camera's
// configuration comes first. One sample per VOP from a key frame on, with rising times on the
// camera's clock and no discontinuity after the first.
void CheckPlayback(const Playback& p) {
  EXPECT_EQ(p.type.majortype, MEDIATYPE_Video);
  EXPECT_EQ(p.type.subtype, MEDIASUBTYPE_DX50);
  ASSERT_EQ(p.type.formattype, FORMAT_MPEG2Video);
  ASSERT_GE(p.type.FormatLength(), sizeof(MPEG2VIDEOINFO));
  const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(p.type.Format());
  EXPECT_EQ(info->hdr.bmiHeader.biWidth, kWidth);
  EXPECT_EQ(info->hdr.bmiHeader.biHeight, kHeight);
  EXPECT_EQ(info->hdr.dwPictAspectRatioX, 16u);
  EXPECT_EQ(info->hdr.dwPictAspectRatioY, 9u);
  ASSERT_LE(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + info->cbSequenceHeader, p.type.FormatLength());
  MPEG4HeaderParser config;
  ASSERT_TRUE(config.Parse({p.type.Format() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), info->cbSequenceHeader}));
  EXPECT_EQ(config.Vol().width, kWidth);
  EXPECT_EQ(config.Vol().height, kHeight);

  std::vector<const SinkEvent*> frames;
  for (size_t i = 0; i < p.samples.size(); ++i) {
    const SinkEvent& s = p.samples[i];
    if (i > 0) {
      EXPECT_FALSE(s.discontinuity) << "sample " << i;
    }
    if (HoldsVop(s.data)) frames.push_back(&s);
  }
  std::printf("%zu frames in %.0f s of play, %zu samples\n", frames.size(), kSeconds, p.samples.size());
  EXPECT_GE(frames.size(), kLeastFrames);
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames.front()->syncPoint);
  for (size_t i = 0; i < frames.size(); ++i) {
    ASSERT_TRUE(frames[i]->hasTime) << "frame " << i;
    if (i > 0) {
      ASSERT_GT(frames[i]->start, frames[i - 1]->start) << "frame " << i;
    }
  }
  const double span = static_cast<double>(frames.back()->start - frames.front()->start) / 1e7;
  EXPECT_NEAR(span, static_cast<double>(frames.size() - 1) / kFps, 0.1);
}

TEST_F(MPEG4Playback, TenSecondsInterleavedInTheRtspConnection) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(server_->WithScheme("tqrtsp"), kSeconds, p, HoldsVop));
  CheckPlayback(p);
}

TEST_F(MPEG4Playback, TenSecondsOverUdp) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(server_->WithScheme("tqrtpu"), kSeconds, p, HoldsVop));
  CheckPlayback(p);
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

// tqplay writes video.m4v, the configuration first; FFmpeg decodes every frame of it without an
// error line, at the camera's size.
void TqplayIntoAFileThatFfmpegDecodes(const PlaybackDir& dir, const std::string& address) {
  TQ_REQUIRE_PEER(std::system("ffmpeg -version >/dev/null 2>&1") == 0, "no ffmpeg");
  const fs::path out = dir.Path() / "out";
  const fs::path json = dir.Path() / "tqplay.json", err = dir.Path() / "tqplay.err";
  // Bounded: tqplay stops itself after 10 s of stream; timeout ends it should it hang.
  const std::string run = "timeout -k 5 60 '" + std::string(TQ_TQPLAY_PATH) + "' -t 10 --json -o '" + out.string() +
                          "' '" + address + "' >'" + json.string() + "' 2>'" + err.string() + "' </dev/null";
  const int status = std::system(run.c_str());
  const std::string report = ReadAll(json);
  ASSERT_EQ(status, 0) << report << ReadAll(err);
  const long long frames = JsonNumber(report, "frames");
  EXPECT_GE(frames, static_cast<long long>(kLeastFrames)) << report;
  EXPECT_EQ(JsonNumber(report, "discontinuities"), 1) << report;
  const fs::path file = out / "video.m4v";
  ASSERT_TRUE(fs::exists(file)) << report;
  std::printf("tqplay: %lld frames into %s\n", frames, file.c_str());

  const fs::path decoded = dir.Path() / "ffmpeg.err";
  const std::string ffmpeg = "ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>'" + decoded.string() + "'";
  EXPECT_EQ(std::system(ffmpeg.c_str()), 0);
  EXPECT_EQ(ReadAll(decoded), "");

  const fs::path probe = dir.Path() / "probe.csv";
  const std::string ffprobe =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=width,height,nb_read_frames -of "
      "csv=p=0 '" + file.string() + "' >'" + probe.string() + "' 2>&1";
  ASSERT_EQ(std::system(ffprobe.c_str()), 0) << ReadAll(probe);
  int width = 0, height = 0;
  long long read = 0;
  ASSERT_EQ(std::sscanf(ReadAll(probe).c_str(), "%d,%d,%lld", &width, &height, &read), 3) << ReadAll(probe);
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(read, frames);
}

TEST_F(MPEG4Playback, TqplayOverUdpWritesAFileThatFfmpegDecodes) {
  TqplayIntoAFileThatFfmpegDecodes(*dir_, server_->WithScheme("tqrtpu"));
}

TEST_F(MPEG4Playback, TqplayOverTheRtspConnectionWritesAFileThatFfmpegDecodes) {
  TqplayIntoAFileThatFfmpegDecodes(*dir_, server_->WithScheme("tqrtsp"));
}
#endif

}  // namespace
