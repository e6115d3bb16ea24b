/*
 * Plays an address through the real filter into a sample sink and judges what arrived.
 * PlayThroughFilter loads, connects and runs the graph, while the callback of Received stores
 * samples under a mutex and wakes the waiting test thread at the first picture. The connection
 * type and samples go into a Playback, which CheckPlayback then examines without any filter or
 * graph. A PlaybackDir has to exist before the filter is loaded, since it points the process
 * environment at a private registry.
 */
#include "Playback.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "filter/CTarqRtpInFilter.h"
#include "platform/com/CUnknown.h"
#include "platform/com/WideString.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/Uuids.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// One frame's tolerance a second for the start and the end of the run.
constexpr double kFrameShortfall = 5.0 / 10.0;
}  // namespace

PlaybackDir::PlaybackDir(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp fills in the X characters in place. On failure dir_ stays empty, which tells the
  // destructor that there is nothing to undo.
  if (mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  fs::create_directory(dir_ / "registry");
  setenv("TQ_REGISTRY_DIR", (dir_ / "registry").c_str(), 1);
}

PlaybackDir::~PlaybackDir() {
  if (dir_.empty()) return;
  unsetenv("TQ_REGISTRY_DIR");
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

bool HoldsSlice(const std::vector<BYTE>& data) {
  // Adding to i, not subtracting from size(), keeps samples under four bytes from wrapping around.
  // A 4-byte start code matches from its second zero. Example: 00 00 01 65 gives 0x65 & 0x1F = 5,
  // a slice; 0x67 gives 7 and the scan goes on.
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const int type = data[i + 3] & 0x1F;
      if (type >= 1 && type <= 5) return true;
    }
  }
  return false;
}

int FirstNalType(const std::vector<BYTE>& data) { return data.size() > 3 ? data[3] & 0x1F : -1; }

CSampleSink::Callback Received::Callback() {
  // The lambda holds a bare this, so the Received must outlive every sink that can still call it.
  return [this](const SinkEvent& e) {
    if (e.kind != SinkEvent::Sample) return;
    std::lock_guard lock(m_);
    if (!firstFrame_ && isPicture_(e.data)) firstFrame_ = Clock::now();
    samples_.push_back(e);
    cv_.notify_all();
  };
}

std::optional<Received::Clock::time_point> Received::WaitFirstFrame(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  // The predicate also covers a picture that came before the wait began; on a time-out the result
  // is empty.
  cv_.wait_for(lock, limit, [&] { return firstFrame_.has_value(); });
  return firstFrame_;
}

std::vector<SinkEvent> Received::Samples() {
  std::lock_guard lock(m_);
  return samples_;
}

void PlayThroughFilter(const std::string& address, double seconds, Playback& out, const PicturePredicate& isPicture) {
  HRESULT hr = S_OK;
  ComPtr<CTarqRtpInFilter> filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(filter->Load(Utf8ToWide(address).c_str(), nullptr), S_OK);
  ASSERT_EQ(filter->GetPinCount(), 1);

  ComPtr<CFilterGraph> graph = MakeComObject<CFilterGraph>();
  Received received(isPicture);
  ComPtr<CSampleSink> sink = MakeComObject<CSampleSink>(received.Callback());
  ASSERT_EQ(graph->AddFilter(filter.Get(), L"source"), S_OK);
  ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
  ASSERT_EQ(graph->Connect(filter->GetPin(0), sink->InputPin()), S_OK);
  out.type = sink->ConnectionType();
  ASSERT_EQ(graph->Run(), S_OK);
  const std::optional<Received::Clock::time_point> first = received.WaitFirstFrame(15s);
  if (first) {
    // Counted from the first picture, so that connection and start-up time do not eat into the
    // measured play.
    std::this_thread::sleep_until(*first + std::chrono::duration_cast<Received::Clock::duration>(
                                               std::chrono::duration<double>(seconds)));
  }
  graph->Stop();
  out.samples = received.Samples();
  // Checked only after Stop, so a run without pictures still stops the graph and hands over its
  // samples.
  ASSERT_TRUE(first) << "no picture within 15 s";
}

void CheckPlayback(const Playback& p, double seconds, const ExpectedVideo& expected) {
  EXPECT_EQ(p.type.majortype, MEDIATYPE_Video);
  EXPECT_EQ(p.type.subtype, MEDIASUBTYPE_H264);
  ASSERT_EQ(p.type.formattype, FORMAT_MPEG2Video);
  ASSERT_GE(p.type.FormatLength(), sizeof(MPEG2VIDEOINFO));
  BITMAPINFOHEADER bitmap{};
  std::memcpy(&bitmap, p.type.Format() + offsetof(VIDEOINFOHEADER2, bmiHeader), sizeof bitmap);
  EXPECT_EQ(bitmap.biWidth, expected.width);
  EXPECT_EQ(bitmap.biHeight, expected.height);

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
  // For 4 s at 30 fps this is 4 * 29.5 = 118 pictures.
  const size_t least = static_cast<size_t>(seconds * (expected.fps - kFrameShortfall));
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
  // The times follow the camera's clock.
  const double span = static_cast<double>(frames.back()->start - frames.front()->start) / 1e7;
  // Times are in 100 ns units, and n pictures span n - 1 intervals: 121 at 30 fps make 4.0 s.
  // Pictures missing in between leave the span too long for the count.
  EXPECT_NEAR(span, static_cast<double>(frames.size() - 1) / expected.fps, 0.1);
}
