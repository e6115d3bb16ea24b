#pragma once
// What tqplay prints: the live status line, the events, the summary and the JSON statistics.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PinRecorder.h"

namespace tqplay {

// Frames and bytes per second over about the last second.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;
  void Add(Clock::time_point now, uint64_t frames, uint64_t bytes);
  double FramesPerSecond() const;
  double KilobitsPerSecond() const;

 private:
  struct Point {
    Clock::time_point at;
    uint64_t frames;
    uint64_t bytes;
  };
  std::deque<Point> points_;
};

struct PinStatus {
  std::string name;
  uint64_t frames = 0;
  double fps = 0;
  double kbps = 0;
  uint64_t discontinuities = 0;
  bool sizeLimited = false;
};

// "video 301 fr 30.0 fps 1498 kbit/s 0 disc | audio ...", "... 0 disc size limit" once a file
// reached --max-size.
std::string FormatStatusLine(const std::vector<PinStatus>& pins);

// "video: 300 frames, 1.9 MB, 1 discontinuity, 0.000 s to 9.967 s -> out/video.h264", and
// " (stopped at --max-size 2000000 bytes)" for a file that reached its limit.
std::string FormatSummaryLine(const PinStats& pin);

// "event 0x80040204: text" (the text without control characters or passwords).
std::string FormatEventLine(int32_t code, std::string_view text);

// Controls of peer text (C0, C1, bidirectional formatting, bytes that are not UTF-8) become
// spaces: a terminal must not take them as commands.
std::string PrintableText(std::string_view text);

struct Report {
  std::vector<PinStats> pins;
  double elapsedSeconds = 0;  // from the start of the graph to its stop
  // Why the play ended: "duration", "end-of-stream", "interrupted", "connection-lost",
  // "timeout", "load-failed", "no-sample" or "error".
  std::string end;
  int exitCode = 0;
  std::string error;  // empty on success
};

// One JSON object, one line: {"pins":[{"name":...,"file":...,"type":...,"frames":...,
// "bytes":...,"discontinuities":...,"first_time":s|null,"last_time":s|null,"ended":b,
// "size_limited":b}],
// "elapsed":s,"end":reason|null,"exit_code":n,"error":text|null}. Times in seconds.
std::string FormatJson(const Report& report);

// A JSON string literal.
std::string JsonString(std::string_view text);

}  // namespace tqplay
