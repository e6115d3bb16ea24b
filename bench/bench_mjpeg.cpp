// The Motion JPEG depacketizer and source for a 1920x1080 camera at 25 images a second whose
// 120 kB images (24 Mbit/s) arrive as 1400-byte packets with in-band tables (Q 255): the cost
// per packet of the depacketizer alone, and through a real read thread and the source into the
// pin's sample buffer, the heap allocations per packet in steady state.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ReadThreadBench.h"
#include "rtp/MJPEGDepacketizer.h"
#include "rtp/RTPReadThread.h"
#include "rtp/RTPSrcMJPEGVideo.h"
#include "rtp/RTPSupport.h"

namespace {

constexpr int32_t kPacketSize = 1400;
constexpr size_t kImageBytes = 120'000;
// Every image carries this once, in its first packet: a 4-byte table header and 128 bytes of
// quantization tables.
constexpr size_t kTablesBytes = 4 + 128;
constexpr size_t kSampleSize = 1920 * 1080 * 3 / 2;
// 1400 - 12 (RTP header) - 8 (JPEG header) = 1380 bytes for tables and scan data.
constexpr size_t kScanPerPacket = kPacketSize - 12 - 8;
// Rounded up: (120000 + 132 + 1379) / 1380 = 88 packets.
constexpr size_t kPacketsPerImage = (kImageBytes + kTablesBytes + kScanPerPacket - 1) / kScanPerPacket;

// Packet `part` of image `image` written into d; its length.
int32_t WritePacket(uint8_t* d, uint16_t seq, size_t image, size_t part) {
  // 25 images a second on a 90 kHz clock are 3600 ticks apart.
  const uint32_t ts = static_cast<uint32_t>(image * 3600);
  // The offset counts scan bytes only, so the tables' share of packet 0 is taken off: packet 0
  // holds 1380 - 132 = 1248 bytes, and packet 1 starts at 1380 - 132 = 1248.
  const size_t offset = part == 0 ? 0 : part * kScanPerPacket - kTablesBytes;
  const size_t room = kScanPerPacket - (part == 0 ? kTablesBytes : 0);
  // The last packet is short: part 87 starts at 119928 and carries the remaining 72 bytes.
  const size_t n = std::min(room, kImageBytes - offset);
  const bool last = offset + n == kImageBytes;
  // 12 bytes of RTP header, with the marker bit on an image's last packet, then 8 of JPEG header:
  // a 24-bit fragment offset, type, Q, and the size in units of 8 pixels (240 x 135).
  const uint8_t header[20] = {0x80,
                              static_cast<uint8_t>((last ? 0x80 : 0) | 26),
                              static_cast<uint8_t>(seq >> 8),
                              static_cast<uint8_t>(seq),
                              static_cast<uint8_t>(ts >> 24),
                              static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8),
                              static_cast<uint8_t>(ts),
                              0x11,
                              0x22,
                              0x33,
                              0x44,
                              0,
                              static_cast<uint8_t>(offset >> 16),
                              static_cast<uint8_t>(offset >> 8),
                              static_cast<uint8_t>(offset),
                              1,
                              255,
                              1920 / 8,
                              1080 / 8};
  std::memcpy(d, header, sizeof header);
  uint8_t* at = d + sizeof header;
  if (part == 0) {
    // The last two bytes are the length of the table data and must match the 128 bytes filled in
    // below.
    const uint8_t tables[4] = {0, 0, 0, 128};
    std::memcpy(at, tables, sizeof tables);
    std::memset(at + 4, 9, 128);
    at += kTablesBytes;
  }
  // The filler holds no 0xFF byte, so nothing in the scan data can look like a JPEG marker.
  std::memset(at, 0x5A, n);
  return static_cast<int32_t>(at + n - d);
}

void BM_MJPEGDepacketize(benchmark::State& state) {
  constexpr size_t kImages = 25;
  // All 25 * 88 = 2200 packets are built and parsed up front, which keeps that work out of the
  // timed loop.
  std::vector<std::unique_ptr<RTPPacket>> packets;
  uint16_t seq = 0;
  for (size_t image = 0; image < kImages; ++image) {
    for (size_t part = 0; part < kPacketsPerImage; ++part) {
      auto p = std::make_unique<RTPPacket>(kPacketSize);
      p->SetLength(WritePacket(p->GetData(), seq++, image, part));
      p->ParseHeader();
      packets.push_back(std::move(p));
    }
  }
  std::vector<uint8_t> sample(kSampleSize);
  MJPEGDepacketizer d;
  d.BeginFrame(sample);
  size_t i = 0;
  uint64_t bytes = 0, images = 0;
  for (auto _ : state) {
    RTPPacket& p = *packets[i];
    bytes += p.GetPayload().size();
    // Anything but kNeedMore ends the current frame, so the sample buffer is handed over afresh
    // before the next packet is pushed.
    if (d.Push(p) != MJPEGDepacketizer::Result::kNeedMore) {
      benchmark::DoNotOptimize(sample.data());
      ++images;
      d.BeginFrame(sample);
    }
    if (++i == packets.size()) {
      i = 0;
      d.Flush();  // the recorded second repeats: not a loss
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["images"] = benchmark::Counter(static_cast<double>(images), benchmark::Counter::kIsRate);
  state.counters["packets/image"] = static_cast<double>(kPacketsPerImage);
}
BENCHMARK(BM_MJPEGDepacketize);

// Serves image after image as a burst every intervalUs; blocks after `images` until Close.
class CameraReader : public ScriptedReader {
 public:
  CameraReader(size_t images, int64_t intervalUs) : images_(images), intervalUs_(intervalUs) {}
  int32_t ReceivePacket(RTPPacket& packet, int32_t, int32_t&) override {
    // The packet count alone gives the position: count 88 is image 1, part 0.
    const size_t image = count_ / kPacketsPerImage;
    if (image >= images_) return WaitForClose();
    if (count_ % kPacketsPerImage == 0) {
      if (image == 0) startUs_ = rtp::NowUs();
      // Due times are counted from the first image, not the previous one, so a late burst does not
      // push back those after it; an overdue image goes out without sleeping.
      const int64_t wait = startUs_ + static_cast<int64_t>(image) * intervalUs_ - rtp::NowUs();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(wait));
    }
    // WritePacket checks no bounds, so room for a full packet has to exist first.
    packet.EnsureCapacity(kPacketSize);
    const int32_t n = WritePacket(packet.GetData(), static_cast<uint16_t>(count_), image, count_ % kPacketsPerImage);
    ++count_;
    return n;
  }

 private:
  const size_t images_;
  const int64_t intervalUs_;
  uint64_t count_ = 0;
  int64_t startUs_ = 0;
};

// Images every 5 ms: eight times the camera's rate, paced so that the pool keeps up.
void BM_MJPEGSourceReadThreadToPin(benchmark::State& state) {
  constexpr size_t kImages = 300;
  constexpr size_t kWarm = 20;
  for (auto _ : state) {
    NullOwner owner;
    owner.Start();
    SubSessionDesc desc;
    desc.mediaMode = kMediaModeVideo;
    desc.payloadType = 26;
    desc.clockRate = 90000;
    RTPSrcMJPEGVideo src(desc, nullptr);
    src.Activate();
    src.SetNewSegmentInfo(0, 0, 0.0, false);
    src.SetWaitTimeout(5000);
    CameraReader reader(kImages, 5000);
    std::vector<uint8_t> sample(kSampleSize);
    uint64_t allocations = 0, delivered = 0;
    {
      // Declared in an inner block so that the thread is destroyed before the reader, source and
      // owner it refers to.
      RTPReadThread thread(reader, kMediaModeVideo, owner);
      thread.AddMediaSource(kMediaModeVideo, src);
      thread.Start(nullptr);
      uint64_t before = 0;
      for (size_t i = 0; i < kImages; ++i) {
        // The first images fill the pool and the buffer's ring.
        if (i == kWarm) before = AllocationCount();
        MediaFrame frame;
        if (!src.GetCompleteMediaData(sample, frame)) break;
        ++delivered;
      }
      // Read before the shutdown below, so that its allocations are not counted. The counter
      // covers the whole process, both threads included.
      allocations = AllocationCount() - before;
      thread.MarkStopping();
      // Frees a read blocked in WaitForClose, which has no timeout. Its -1 then reaches a thread
      // already marked as stopping.
      reader.Close();
    }
    // Divided by the (300 - 20) * 88 = 24640 packets after the warm-up. Each iteration overwrites
    // these counters, so the last one is reported.
    state.counters["allocs/packet"] =
        static_cast<double>(allocations) / static_cast<double>((kImages - kWarm) * kPacketsPerImage);
    state.counters["images"] = static_cast<double>(delivered);
    state.counters["dropped"] = static_cast<double>(src.GetDepacketizerCounters().droppedFrames);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kImages * kPacketsPerImage));
}
// Wall time, because the run mostly waits on another thread. The pacing alone takes 299 * 5 ms,
// about 1.5 s an iteration, hence the fixed three.
BENCHMARK(BM_MJPEGSourceReadThreadToPin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
