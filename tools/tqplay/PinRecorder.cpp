/*
 * Turns a pin's samples into a file and keeps the counters that describe it. Configuration samples
 * wait in memory until a frame opens the file; then they are written ahead of that frame, and
 * later samples go straight through. One mutex guards this state between the pin's thread and the
 * readers. The first error or the size limit ends writing for good, while the end of the stream is
 * still noted.
 */
#include "PinRecorder.h"

#include <cerrno>
#include <cstring>

namespace tqplay {

std::string FileNamer::Next(std::string_view pinName, std::string_view extension) {
  const std::string stem = SafeFileStem(pinName);
  // Counted by the cleaned stem, so "a b" and "a/b" give a_b and a_b-2 even though the pin names
  // differ.
  const int n = ++counts_[stem];
  std::string name = stem;
  if (n > 1) name += "-" + std::to_string(n);
  name += ".";
  name += extension;
  return name;
}

std::string SafeFileStem(std::string_view name) {
  std::string stem;
  for (const char c : name) {
    // Works byte by byte: a two-byte UTF-8 letter becomes two underscores.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    stem += keep ? c : '_';
  }
  return stem.empty() ? "pin" : stem;
}

PinRecorder::PinRecorder(std::string name, std::filesystem::path file, WriterChoice writer, uint64_t maxBytes)
    : path_(std::move(file)), writer_(std::move(writer)) {
  stats_.name = std::move(name);
  stats_.file = path_.string();
  stats_.type = writer_.typeName;
  stats_.maxBytes = maxBytes;
}

void PinRecorder::SetChangeListener(std::function<void()> listener) {
  std::lock_guard hold(lock_);
  listener_ = std::move(listener);
}

void PinRecorder::Fail(const std::string& what) {
  // The first error stays, since later ones tend to follow from it. The caller holds lock_.
  if (stats_.error.empty()) stats_.error = "cannot write " + path_.string() + ": " + what;
}

void PinRecorder::OnSinkEvent(const SinkEvent& event) {
  // Copied under the lock but called after its release, so a listener may call Snapshot without
  // deadlocking.
  std::function<void()> notify;
  {
    std::lock_guard hold(lock_);
    if (closed_) return;
    if (event.kind == SinkEvent::EndOfStream) {
      stats_.ended = true;
      notify = listener_;
    } else if (event.kind == SinkEvent::Sample && !event.Bytes().empty() && stats_.error.empty() &&
               !stats_.sizeLimited) {
      const std::span<const uint8_t> data = event.Bytes();
      if (event.discontinuity) ++stats_.discontinuities;
      const bool frame = writer_.writer->IsFrame(data);
      if (!opened_ && !frame) {
        // Configuration waits for the first frame: a pin without frames leaves no file.
        if (pending_.size() == kMaxPending) pending_.erase(pending_.begin());
        // Copied because the sink's bytes need not outlive this callback. A ninth waiting sample
        // pushes out the oldest.
        pending_.emplace_back(data.begin(), data.end());
        return;
      }
      if (!opened_) {
        // Set before the attempt, so a failed Create is not tried again with the next frame.
        opened_ = true;
        std::string why;
        out_ = OutputFile::Create(path_, why);
        if (!out_) {
          Fail(why);
          notify = listener_;
        }
        for (const std::vector<BYTE>& held : pending_) {
          if (stats_.error.empty()) Put(held);
        }
        pending_.clear();
      }
      if (stats_.error.empty() && !stats_.sizeLimited && Put(data) && frame) {
        ++stats_.frames;
        if (!firstFrameAt_) {
          firstFrameAt_ = Clock::now();
          notify = listener_;
        }
        if (event.hasTime) {
          // Taken from the first frame that has a time, which need not be the first frame.
          if (!stats_.hasTimes) stats_.firstTime = event.start;
          stats_.hasTimes = true;
          stats_.lastTime = event.start;
        }
      }
      if (!stats_.error.empty() || stats_.sizeLimited) notify = listener_;
    }
  }
  if (notify) notify();
}

// Needs lock_ held and out_ open. False means the sample does not count, through an error or the
// size limit.
bool PinRecorder::Put(std::span<const uint8_t> data) {
  if (stats_.sizeLimited) return false;
  const uint64_t before = out_->Position();
  if (!writer_.writer->Write(out_->Stream(), data)) {
    Fail(std::strerror(errno));
    return false;
  }
  // Checked after writing, because only the writer knows how much it adds. With a limit of 1000,
  // going from 900 to 1050 cuts back to 900; exactly 1000 stays.
  if (stats_.maxBytes > 0 && out_->Position() > stats_.maxBytes) {
    // What the writer added for this sample goes again: the file ends with the last whole one.
    stats_.sizeLimited = true;
    if (!out_->Truncate(before)) Fail(std::strerror(errno));
    return false;
  }
  // Each sample reaches the file at once: a player may read it while it grows.
  if (!out_->Stream().flush()) {
    Fail(std::strerror(errno));
    return false;
  }
  stats_.bytes += data.size();
  return true;
}

PinStats PinRecorder::Snapshot() const {
  std::lock_guard hold(lock_);
  return stats_;
}

std::optional<PinRecorder::Clock::time_point> PinRecorder::FirstFrameAt() const {
  std::lock_guard hold(lock_);
  return firstFrameAt_;
}

bool PinRecorder::Close(std::string& error) {
  std::lock_guard hold(lock_);
  if (!closed_) {
    // Set under the lock, so a sample arriving later is ignored; a second Close only returns the
    // same result.
    closed_ = true;
    if (opened_ && out_ && stats_.error.empty()) {
      if (!writer_.writer->Finish(out_->Stream())) Fail(std::strerror(errno));
      if (!out_->Close() && stats_.error.empty()) Fail(std::strerror(errno));
    }
  }
  error = stats_.error;
  return error.empty();
}

}  // namespace tqplay
