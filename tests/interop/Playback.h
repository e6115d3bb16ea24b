#pragma once
// Live H.264 through the whole filter: load an address, connect the pin to a sink, run the graph
// and check what came out. Shared by the playback tests of every test server.
//
//   PlaybackDir dir("tq-h264");           // the filter's own registry, removed at the end
//   Playback p;
//   ASSERT_NO_FATAL_FAILURE(PlayThroughFilter("tqrtpu://127.0.0.1:PORT/test", 4.0, p));
//   CheckPlayback(p, 4.0, {640, 360, 30});
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dshow/MediaType.h"
#include "platform/dshow/SampleSink.h"

// A temporary directory holding the registry the filter reads its class key and log settings
// from (TQ_REGISTRY_DIR); both go when the object does.
class PlaybackDir {
 public:
  explicit PlaybackDir(const std::string& prefix);
  ~PlaybackDir();
  PlaybackDir(const PlaybackDir&) = delete;
  PlaybackDir& operator=(const PlaybackDir&) = delete;
  const std::filesystem::path& Path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// True when the sample holds a coded slice (NAL types 1 to 5).
bool HoldsSlice(const std::vector<BYTE>& data);
// The type of the first NAL unit behind a 3-byte start code; -1 for a sample too short.
int FirstNalType(const std::vector<BYTE>& data);

// Whether a sample holds a picture of the stream's codec.
using PicturePredicate = std::function<bool(const std::vector<BYTE>& data)>;

// The samples a sink received, and when the first picture came.
class Received {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Received(PicturePredicate isPicture = HoldsSlice) : isPicture_(std::move(isPicture)) {}
  CSampleSink::Callback Callback();
  std::optional<Clock::time_point> WaitFirstFrame(std::chrono::milliseconds limit);
  std::vector<SinkEvent> Samples();

 private:
  PicturePredicate isPicture_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SinkEvent> samples_;
  std::optional<Clock::time_point> firstFrame_;
};

struct Playback {
  CMediaType type;
  std::vector<SinkEvent> samples;
};

// Loads a filter with `address`, connects its one pin to a sink and runs the graph for `seconds`
// from the first picture on (at most 15 s for the first). The filter is gone, and so has sent
// its TEARDOWN, when this returns.
void PlayThroughFilter(const std::string& address, double seconds, Playback& out,
                       const PicturePredicate& isPicture = HoldsSlice);

struct ExpectedVideo {
  int width = 0;
  int height = 0;
  int fps = 0;
};

// The media type gives the picture size; the first sample starts with the parameter sets, the
// first picture is a sync point; at least fps - 0.5 pictures a second of play, one sample each,
// with strictly rising times on the camera's clock and no discontinuity after the first sample.
void CheckPlayback(const Playback& p, double seconds, const ExpectedVideo& expected);
