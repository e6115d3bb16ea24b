#pragma once
// One pin's file and counters: fed by the pin's sample sink on the pin's thread, read by the
// status line and the report on the main thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "OutputFile.h"
#include "StreamWriter.h"
#include "platform/dshow/SampleSink.h"

namespace tqplay {

struct PinStats {
  std::string name;
  std::string file;
  std::string type;
  uint64_t frames = 0;  // samples with a picture or sound; configuration samples are not frames
  uint64_t bytes = 0;   // everything written, configuration included
  uint64_t discontinuities = 0;  // the first sample after the start counts as one
  bool hasTimes = false;         // first and last are the start times of the first and last frame
  REFERENCE_TIME firstTime = 0;
  REFERENCE_TIME lastTime = 0;
  bool ended = false;
  bool sizeLimited = false;  // the file reached --max-size and stopped growing
  uint64_t maxBytes = 0;     // --max-size; 0 without
  std::string error;  // the file could not be written
};

// File names from pin names: video.h264, then video-2.h264 for the second pin named "video".
class FileNamer {
 public:
  std::string Next(std::string_view pinName, std::string_view extension);

 private:
  std::map<std::string, int> counts_;
};

// Letters, digits, '-' and '_' stay; anything else becomes '_'; an empty name becomes "pin".
std::string SafeFileStem(std::string_view name);

class PinRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // The file is made with the first frame, so that a pin without frames leaves none behind.
  // With maxBytes above 0 the file never grows beyond it: a sample that does not fit is not
  // written, and neither is any after it (the file ends with whole samples).
  PinRecorder(std::string name, std::filesystem::path file, WriterChoice writer, uint64_t maxBytes = 0);

  // Called on a change worth waking for: the first frame, the end of the stream, an error.
  void SetChangeListener(std::function<void()> listener);

  // The sink's callback, on the pin's thread. Ignored after Close.
  void OnSinkEvent(const SinkEvent& event);

  PinStats Snapshot() const;
  std::optional<Clock::time_point> FirstFrameAt() const;

  // Completes the file. Call when the pin delivers no more. False with the error when the file
  // could not be written.
  bool Close(std::string& error);

 private:
  void Fail(const std::string& what);
  bool Put(std::span<const uint8_t> data);

  static constexpr size_t kMaxPending = 8;

  mutable std::mutex lock_;
  std::filesystem::path path_;
  WriterChoice writer_;
  std::unique_ptr<OutputFile> out_;
  bool opened_ = false;
  std::vector<std::vector<BYTE>> pending_;  // configuration samples before the first frame
  bool closed_ = false;
  PinStats stats_;
  std::optional<Clock::time_point> firstFrameAt_;
  std::function<void()> listener_;
};

}  // namespace tqplay
