// Live H.264 from the local test camera through the filter, its pin and the graph into a sink,
// over RTP on UDP (tqrtpu) and interleaved in the RTSP connection (tqrtsp); and through tqplay
// into a file that ffprobe reads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TestServer.h"
#include "filter/CTarqRtpInFilter.h"
#include "platform/com/CUnknown.h"
#include "platform/com/WideString.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/SampleSink.h"
#include "platform/dshow/Uuids.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWidth = 640;
constexpr int kHeight = 360;  // coded as 368 rows, cropped
constexpr int kFps = 30;
// One frame's tolerance a second for the start and the end of the run.
constexpr double kFrameShortfall = 5.0 / 10.0;

bool HoldsSlice(const std::vector<BYTE>& data) {
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const int type = data[i + 3] & 0x1F;
      if (type >= 1 && type <= 5) return true;
    }
  }
  return false;
}

int FirstNalType(const std::vector<BYTE>& data) { return data.size() > 3 ? data[3] & 0x1F : -1; }

// The samples a sink received, and when the first picture came.
class Received {
 public:
  CSampleSink::Callback Callback() {
    return [this](const SinkEvent& e) {
      if (e.kind != SinkEvent::Sample) return;
      std::lock_guard lock(m_);
      if (!firstFrame_ && HoldsSlice(e.data)) firstFrame_ = Clock::now();
      samples_.push_back(e);
      cv_.notify_all();
    };
  }
  std::optional<Clock::time_point> WaitFirstFrame(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return firstFrame_.has_value(); });
    return firstFrame_;
  }
  std::vector<SinkEvent> Samples() {
    std::lock_guard lock(m_);
    return samples_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SinkEvent> samples_;
  std::optional<Clock::time_point> firstFrame_;
};

class H264Playback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestServer::Available()) GTEST_SKIP() << "/usr/bin/python3 cannot import the server's bindings";
    std::string pattern = (fs::temp_directory_path() / "tq-h264-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "registry");
    // The filter reads its class key and the log's settings from a registry of its own.
    setenv("TQ_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
    server_ = std::make_unique<TestServer>(std::vector<std::string>{
        "--video", "h264", "--width", std::to_string(kWidth), "--height", std::to_string(kHeight), "--fps",
        std::to_string(kFps), "--transports", "udp,tcp"});
    ASSERT_TRUE(server_->Start()) << server_->Error();
  }
  void TearDown() override {
    server_.reset();
    if (!dir_.empty()) {
      unsetenv("TQ_REGISTRY_DIR");
      fs::remove_all(dir_);
    }
  }

  struct Playback {
    CMediaType type;
    std::vector<SinkEvent> samples;
  };

  // Loads the filter with the camera's address, connects its pin to a sink and runs the graph
  // for `seconds` from the first picture on.
  void Play(const std::string& scheme, double seconds, Playback& out) {
    HRESULT hr = S_OK;
    ComPtr<CTarqRtpInFilter> filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    const std::wstring address = Utf8ToWide(server_->WithScheme(scheme));
    ASSERT_EQ(filter->Load(address.c_str(), nullptr), S_OK);
    ASSERT_EQ(filter->GetPinCount(), 1);

    ComPtr<CFilterGraph> graph = MakeComObject<CFilterGraph>();
    Received received;
    ComPtr<CSampleSink> sink = MakeComObject<CSampleSink>(received.Callback());
    ASSERT_EQ(graph->AddFilter(filter.Get(), L"source"), S_OK);
    ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
    ASSERT_EQ(graph->Connect(filter->GetPin(0), sink->InputPin()), S_OK);
    out.type = sink->ConnectionType();
    ASSERT_EQ(graph->Run(), S_OK);
    const std::optional<Clock::time_point> first = received.WaitFirstFrame(15s);
    if (first) {
      std::this_thread::sleep_until(*first + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(seconds)));
    }
    graph->Stop();
    out.samples = received.Samples();
    ASSERT_TRUE(first) << "no picture within 15 s";
  }

  // At least 29.5 pictures a second of play, one sample each, with strictly rising times and no
  // discontinuity after the first sample; the first picture is an IDR picture after the
  // parameter sets. The media type gives the camera's picture size.
  static void CheckPlayback(const Playback& p, double seconds) {
    EXPECT_EQ(p.type.majortype, MEDIATYPE_Video);
    EXPECT_EQ(p.type.subtype, MEDIASUBTYPE_H264);
    ASSERT_EQ(p.type.formattype, FORMAT_MPEG2Video);
    ASSERT_GE(p.type.FormatLength(), sizeof(MPEG2VIDEOINFO));
    BITMAPINFOHEADER bitmap{};
    std::memcpy(&bitmap, p.type.Format() + offsetof(VIDEOINFOHEADER2, bmiHeader), sizeof bitmap);
    EXPECT_EQ(bitmap.biWidth, kWidth);
    EXPECT_EQ(bitmap.biHeight, kHeight);

    ASSERT_FALSE(p.samples.empty());
    EXPECT_EQ(FirstNalType(p.samples.front().data), 7);  // the configuration sample, or an access unit led by it
    std::vector<const SinkEvent*> frames;
    for (size_t i = 0; i < p.samples.size(); ++i) {
      const SinkEvent& s = p.samples[i];
      if (i > 0) {
        EXPECT_FALSE(s.discontinuity) << "sample " << i;
      }
      if (HoldsSlice(s.data)) frames.push_back(&s);
    }
    const size_t least = static_cast<size_t>(seconds * (kFps - kFrameShortfall));
    std::printf("%zu pictures in %.0f s of play, %zu samples\n", frames.size(), seconds, p.samples.size());
    EXPECT_GE(frames.size(), least);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames.front()->syncPoint);
    for (size_t i = 0; i < frames.size(); ++i) {
      ASSERT_TRUE(frames[i]->hasTime) << "frame " << i;
      if (i > 0) {
        ASSERT_GT(frames[i]->start, frames[i - 1]->start) << "frame " << i;
      }
    }
    // The times follow the camera's clock: 30 pictures a second.
    const double span = static_cast<double>(frames.back()->start - frames.front()->start) / 1e7;
    EXPECT_NEAR(span, static_cast<double>(frames.size() - 1) / kFps, 0.1);
  }

  fs::path dir_;
  std::unique_ptr<TestServer> server_;
};

// The figure: ten seconds over the RTSP connection.
TEST_F(H264Playback, TenSecondsInterleavedInTheRtspConnection) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(Play("tqrtsp", 10.0, p));
  CheckPlayback(p, 10.0);
}

TEST_F(H264Playback, FourSecondsOverUdp) {
  Playback p;
  ASSERT_NO_FATAL_FAILURE(Play("tqrtpu", 4.0, p));
  CheckPlayback(p, 4.0);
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
  if (std::system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  const fs::path out = dir_ / "out";
  const fs::path json = dir_ / "tqplay.json", err = dir_ / "tqplay.err";
  // Bounded: tqplay stops itself after 4 s of stream; timeout ends it should it hang.
  const std::string run = "timeout -k 5 60 '" + std::string(TQ_TQPLAY_PATH) + "' -t 4 --json -o '" + out.string() +
                          "' '" + server_->Url() + "' >'" + json.string() + "' 2>'" + err.string() + "' </dev/null";
  const int status = std::system(run.c_str());
  const std::string report = ReadAll(json);
  ASSERT_EQ(status, 0) << report << ReadAll(err);
  const long long frames = JsonNumber(report, "frames");
  EXPECT_GE(frames, static_cast<long long>(4 * (kFps - kFrameShortfall))) << report;
  EXPECT_EQ(JsonNumber(report, "discontinuities"), 1) << report;

  const fs::path probe = dir_ / "probe.csv";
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
