// Live Motion JPEG from the local test camera (jpegenc ! rtpjpegpay) through the filter, its pin
// and the graph into a sink, over RTP on UDP (tqrtpu) and interleaved in the RTSP connection
// (tqrtsp); through tqplay into a file that FFmpeg decodes; and the images rebuilt from the
// recorded packets of real senders, decoded by FFmpeg.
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

#include "../unit/mjpeg/MJPEGTestSupport.h"
#include "Playback.h"
#include "RequirePeer.h"
#include "TestServer.h"
#include "platform/dshow/Uuids.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
// One frame's tolerance a second for the start and the end of the run.
constexpr double kFrameShortfall = 5.0 / 10.0;

bool IsJpeg(const std::vector<BYTE>& data) { return data.size() >= 4 && data[0] == 0xFF && data[1] == 0xD8; }

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1 && ffprobe -version >/dev/null 2>&1") == 0; }

// What `ffmpeg -v error` says decoding the file (nothing when it decodes cleanly), and whether
// it ran to the end.
bool Decode(const fs::path& file, const fs::path& errors, std::string& said) {
  const std::string run =
      "ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - >'" + errors.string() + "' 2>&1";
  const int status = std::system(run.c_str());
  said = ReadAll(errors);
  return status == 0;
}

// The width, height and number of pictures ffprobe reads from a file.
bool Probe(const fs::path& file, const fs::path& out, int& width, int& height, long long& frames) {
  const std::string run = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                          "stream=width,height,nb_read_frames -of csv=p=0 '" + file.string() + "' >'" + out.string() +
                          "' 2>&1";
  if (std::system(run.c_str()) != 0) return false;
  return std::sscanf(ReadAll(out).c_str(), "%d,%d,%lld", &width, &height, &frames) == 3;
}

class MJPEGPlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_PEER(TestServer::Available(), "/usr/bin/python3 cannot import the server's bindings");
    dir_ = std::make_unique<PlaybackDir>("tq-mjpeg");
    ASSERT_FALSE(dir_->Path().empty());
    server_ = std::make_unique<TestServer>(std::vector<std::string>{
        "--video", "mjpeg", "--width", std::to_string(kWidth), "--height", std::to_string(kHeight), "--fps",
        std::to_string(kFps), "--transports", "udp,tcp"});
    ASSERT_TRUE(server_->Start()) << server_->Error();
  }
  void TearDown() override {
    server_.reset();
    dir_.reset();
  }

  // "MJPG"; one whole JPEG image a sample, each a sync point at the camera's size; at least
  // fps - 0.5 a second, with rising times on the camera's clock and no discontinuity after the
  // first sample.
  static void Check(const Playback& p, double seconds) {
    EXPECT_EQ(p.type.majortype, MEDIATYPE_Video);
    EXPECT_EQ(p.type.subtype, MEDIASUBTYPE_MJPG);
    EXPECT_EQ(p.type.formattype, FORMAT_VideoInfo);
    ASSERT_FALSE(p.samples.empty());
    const size_t least = static_cast<size_t>(seconds * (kFps - kFrameShortfall));
    std::printf("%zu images in %.0f s of play\n", p.samples.size(), seconds);
    EXPECT_GE(p.samples.size(), least);
    for (size_t i = 0; i < p.samples.size(); ++i) {
      SCOPED_TRACE(i);
      const SinkEvent& s = p.samples[i];
      ASSERT_TRUE(IsJpeg(s.data));
      EXPECT_EQ(s.data[s.data.size() - 2], 0xFF);
      EXPECT_EQ(s.data.back(), 0xD9);
      EXPECT_TRUE(s.syncPoint);
      ASSERT_TRUE(s.hasTime);
      if (i > 0) {
        EXPECT_FALSE(s.discontinuity);
        ASSERT_GT(s.start, p.samples[i - 1].start);
      }
      const std::vector<mjpegtest::Segment> segments = mjpegtest::SplitJpeg(s.data);
      const mjpegtest::Segment* sof = mjpegtest::Find(segments, 0xC0);
      ASSERT_NE(sof, nullptr);
      EXPECT_EQ(sof->bytes[5] << 8 | sof->bytes[6], kHeight);
      EXPECT_EQ(sof->bytes[7] << 8 | sof->bytes[8], kWidth);
    }
    const double span = static_cast<double>(p.samples.back().start - p.samples.front().start) / 1e7;
    EXPECT_NEAR(span, static_cast<double>(p.samples.size() - 1) / kFps, 0.1);
  }

  std::unique_ptr<PlaybackDir> dir_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(MJPEGPlayback, TenSecondsOverUdp) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(server_->WithScheme("tqrtpu"), 10.0, p, IsJpeg));
  Check(p, 10.0);
}

TEST_F(MJPEGPlayback, TenSecondsInterleavedInTheRtspConnection) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(PlayThroughFilter(server_->WithScheme("tqrtsp"), 10.0, p, IsJpeg));
  Check(p, 10.0);
}

#ifdef TQ_TQPLAY_PATH
// The number after "key": in a JSON text; -1 when it is not there.
long long JsonNumber(const std::string& json, const std::string& key) {
  const size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoll(json.c_str() + at + key.size() + 3);
}

// tqplay writes the images into video.mjpeg, which FFmpeg decodes without a word, at the
// camera's size, as many pictures as tqplay delivered.
TEST_F(MJPEGPlayback, TqplayWritesAFileThatFfmpegDecodes) {
  TQ_REQUIRE_PEER(HaveFfmpeg(), "no ffmpeg");
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    const fs::path out = dir_->Path() / transport;
    const fs::path json = dir_->Path() / "tqplay.json", err = dir_->Path() / "tqplay.err";
    // Bounded: tqplay stops itself after 4 s of stream; timeout ends it should it hang.
    const std::string run = "timeout -k 5 60 '" + std::string(TQ_TQPLAY_PATH) + "' -t 4 --transport " + transport +
                            " --json -o '" + out.string() + "' '" + server_->Url() + "' >'" + json.string() + "' 2>'" +
                            err.string() + "' </dev/null";
    const int status = std::system(run.c_str());
    const std::string report = ReadAll(json);
    ASSERT_EQ(status, 0) << report << ReadAll(err);
    EXPECT_NE(report.find("\"type\":\"MJPEG\""), std::string::npos) << report;
    const long long frames = JsonNumber(report, "frames");
    EXPECT_GE(frames, static_cast<long long>(4 * (kFps - kFrameShortfall))) << report;
    EXPECT_EQ(JsonNumber(report, "discontinuities"), 1) << report;

    const fs::path file = out / "video.mjpeg";
    std::string said;
    EXPECT_TRUE(Decode(file, dir_->Path() / "ffmpeg.txt", said)) << said;
    EXPECT_EQ(said, "");
    int width = 0, height = 0;
    long long read = 0;
    ASSERT_TRUE(Probe(file, dir_->Path() / "probe.csv", width, height, read)) << ReadAll(dir_->Path() / "probe.csv");
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    EXPECT_EQ(read, frames);
  }
}
#endif

// The images rebuilt from each recording decode with FFmpeg without an error message: as many
// as the depacketizer delivered, at the senders' size.
TEST(MJPEGRecordings, RebuiltImagesDecodeWithFfmpeg) {
  TQ_REQUIRE_PEER(HaveFfmpeg(), "no ffmpeg");
  std::string pattern = (fs::temp_directory_path() / "tq-mjpeg-decode-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  for (const char* name : {"gst-type1-q255.bin", "camera-q50.bin", "camera-q200-cached.bin", "gst-type0-q255.bin",
                           "gst-restart-type65.bin", "ffmpeg-type1-q255-one-table.bin", "gst-lost-first.bin",
                           "gst-lost-middle.bin", "gst-lost-last.bin", "gst-swapped.bin"}) {
    SCOPED_TRACE(name);
    MJPEGDepacketizer d;
    const std::vector<mjpegtest::Image> images = mjpegtest::Depacketize(d, mjpegtest::LoadPackets(name));
    ASSERT_FALSE(images.empty());
    const fs::path file = dir / (std::string(name) + ".mjpeg");
    {
      std::ofstream out(file, std::ios::binary);
      for (const mjpegtest::Image& image : images) {
        out.write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
      }
    }
    std::string said;
    EXPECT_TRUE(Decode(file, dir / "ffmpeg.txt", said)) << said;
    EXPECT_EQ(said, "");
    int width = 0, height = 0;
    long long frames = 0;
    ASSERT_TRUE(Probe(file, dir / "probe.csv", width, height, frames)) << ReadAll(dir / "probe.csv");
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 120);
    EXPECT_EQ(frames, static_cast<long long>(images.size()));
  }
  fs::remove_all(dir);
}

}  // namespace
