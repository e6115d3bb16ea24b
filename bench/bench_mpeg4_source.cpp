// The MPEG-4 Visual media source between a real read thread and a pin thread, for a 1080p
// camera at 25 frames a second and 4 Mbit/s whose VOPs arrive as bursts of 1400-byte packets:
// heap allocations per packet in steady state, and the time from the hand-over of a frame's
// last packet to the return of its sample from GetCompleteMediaData.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "ReadThreadBench.h"
#include "rtp/RTPReadThread.h"
#include "rtp/RTPSrcMPEG4Video.h"
#include "rtp/RTPSupport.h"

namespace {

constexpr int32_t kPacketSize = 1400;
constexpr size_t kFragment = kPacketSize - 12;
constexpr size_t kPictureBytes = 4'000'000 / 8 / 25;
constexpr size_t kPacketsPerPicture = (kPictureBytes + kFragment - 1) / kFragment;
constexpr int64_t kPictureIntervalUs = 40'000;
constexpr size_t kSampleSize = 1920 * 1080 * 3 / 2;

// Writes VOP after VOP, an I-VOP every 25th, a burst every 40 ms (unpaced with interval 0);
// blocks after `pictures` until Close.
class CameraReader : public ScriptedReader {
 public:
  CameraReader(size_t pictures, int64_t intervalUs) : pictures_(pictures), intervalUs_(intervalUs) {
    lastSentUs.resize(pictures);
  }
  // When the last packet of each picture was handed over.
  std::vector<int64_t> lastSentUs;

  int32_t ReceivePacket(RTPPacket& packet, int32_t, int32_t&) override {
    const size_t picture = count_ / kPacketsPerPicture;
    const size_t part = count_ % kPacketsPerPicture;
    if (picture >= pictures_) {
      return WaitForClose();
    }
    if (part == 0 && intervalUs_ > 0) {
      if (picture == 0) startUs_ = rtp::NowUs();
      const int64_t due = startUs_ + static_cast<int64_t>(picture) * intervalUs_;
      const int64_t wait = due - rtp::NowUs();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    }
    const uint16_t seq = static_cast<uint16_t>(count_++);
    const uint32_t ts = static_cast<uint32_t>(picture * 3600);
    const bool last = part + 1 == kPacketsPerPicture;
    const size_t n = last ? kPictureBytes - part * kFragment : kFragment;
    packet.EnsureCapacity(kPacketSize);
    uint8_t* d = packet.GetData();
    const uint8_t header[12] = {0x80,
                                static_cast<uint8_t>((last ? 0x80 : 0) | 96),
                                static_cast<uint8_t>(seq >> 8),
                                static_cast<uint8_t>(seq),
                                static_cast<uint8_t>(ts >> 24),
                                static_cast<uint8_t>(ts >> 16),
                                static_cast<uint8_t>(ts >> 8),
                                static_cast<uint8_t>(ts),
                                0x11,
                                0x22,
                                0x33,
                                0x44};
    std::memcpy(d, header, sizeof header);
    std::memset(d + 12, 0x5A, n);
    if (part == 0) {
      const uint8_t vop[5] = {0, 0, 1, 0xB6, static_cast<uint8_t>(picture % 25 == 0 ? 0x10 : 0x50)};
      std::memcpy(d + 12, vop, sizeof vop);
    }
    if (last) lastSentUs[picture] = rtp::NowUs();
    return static_cast<int32_t>(12 + n);
  }

 private:
  const size_t pictures_;
  const int64_t intervalUs_;
  uint64_t count_ = 0;
  int64_t startUs_ = 0;
};

SubSessionDesc MPEG4Stream() {
  SubSessionDesc d;
  d.mediaMode = kMediaModeVideo;
  d.payloadType = 96;
  d.payloadFormat = kPayloadFormatMPEG4;
  d.clockRate = 90000;
  d.frameRate = 25.0f;
  d.width = 1920;
  d.height = 1080;
  return d;
}

// Arg: the interval between pictures in microseconds (0: unpaced, as fast as the threads go; the
// buffer then queues more packets than the pool keeps, so new ones are made). The first ten
// frames warm the pool and the buffer and are not counted.
void BM_MPEG4SourceReadThreadToPin(benchmark::State& state) {
  const int64_t intervalUs = state.range(0);
  const size_t pictures = intervalUs > 0 ? 85 : 2500;
  for (auto _ : state) {
    NullOwner owner;
    owner.Start();
    RTPSrcMPEG4Video src(MPEG4Stream(), nullptr);
    src.Activate();
    src.SetNewSegmentInfo(0, 0, 0.0, false);
    src.SetWaitTimeout(5000);
    CameraReader reader(pictures, intervalUs);
    std::vector<int64_t> latencyUs;
    latencyUs.reserve(pictures);
    std::vector<uint8_t> sample(kSampleSize);
    uint64_t allocations = 0, counted = 0;
    {
      RTPReadThread thread(reader, kMediaModeVideo, owner);
      thread.AddMediaSource(kMediaModeVideo, src);
      thread.Start(nullptr);
      uint64_t before = 0;
      for (size_t i = 0; i < pictures; ++i) {
        // The first frames fill the pool and the buffer's ring.
        if (i == 10) before = AllocationCount();
        MediaFrame frame;
        if (!src.GetCompleteMediaData(sample, frame)) break;
        if (i >= 10) latencyUs.push_back(rtp::NowUs() - reader.lastSentUs[i]);
      }
      allocations = AllocationCount() - before;
      counted = (pictures - 10) * kPacketsPerPicture;
      thread.MarkStopping();
      reader.Close();
    }
    std::sort(latencyUs.begin(), latencyUs.end());
    if (!latencyUs.empty()) {
      state.counters["latency_p50_us"] = static_cast<double>(latencyUs[latencyUs.size() / 2]);
      state.counters["latency_p99_us"] = static_cast<double>(latencyUs[latencyUs.size() * 99 / 100]);
      state.counters["latency_max_us"] = static_cast<double>(latencyUs.back());
    }
    state.counters["allocs/packet"] = static_cast<double>(allocations) / static_cast<double>(counted);
    state.counters["dropped_frames"] = static_cast<double>(src.GetDepacketizerCounters().droppedFrames);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * pictures * kPacketsPerPicture));
}
BENCHMARK(BM_MPEG4SourceReadThreadToPin)
    ->Arg(0)
    ->Arg(kPictureIntervalUs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace
