// The path of one packet from the reader to the pin, for 1400-byte packets: a read step into a
// pooled packet, the source's receive path and buffer, the frame copied into a sample buffer and
// the packet given back. Counts heap allocations per packet (0 in steady state) and, through a
// real read thread, the time from a packet's receipt to the return of its frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/win/Types.h"
#include "ReadThreadBench.h"
#include "rtp/RTPReadThread.h"
#include "rtp/RTPSrc.h"
#include "rtp/RTPSupport.h"

namespace {

constexpr int32_t kPacketSize = 1400;

// One packet a frame, copied into the sample.
class PlainSrc : public RTPSrc {
 public:
  PlainSrc() : RTPSrc(kMediaModeVideo, 90000, nullptr) {}
  int32_t GetCodec() override { return kCodecMJPEG; }
  bool GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) override {
    std::unique_ptr<RTPPacket> p = NextPacket();
    if (!p) return false;
    const std::span<const uint8_t> payload = p->GetPayload();
    const size_t n = std::min(payload.size(), buffer.size());
    std::memcpy(buffer.data(), payload.data(), n);
    frame.size = n;
    frame.time = p->GetPresentationTime();
    FreePacket(std::move(p));
    return true;
  }

 protected:
  int32_t GetMediaTypeCount() override { return 0; }
  HRESULT FillMediaType(int32_t, CMediaType&) override { return E_FAIL; }
};

// Copies a prepared datagram with a rising sequence number, as a socket read would; blocks
// once `limit` packets were given until Close.
class MemoryReader : public ScriptedReader {
 public:
  // intervalUs > 0 paces the packets as a camera would send them.
  explicit MemoryReader(uint64_t limit = UINT64_MAX, int64_t intervalUs = 0) : limit_(limit), intervalUs_(intervalUs) {
    if (limit_ != UINT64_MAX) sentUs.resize(limit_);
    datagram_.assign(kPacketSize, 0x5A);
    const uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    std::memcpy(datagram_.data(), header, sizeof header);
  }
  // When each packet was handed over, by packet number (written before the packet leaves).
  std::vector<int64_t> sentUs;

  int32_t ReceivePacket(RTPPacket& packet, int32_t, int32_t&) override {
    if (count_ >= limit_) {
      return WaitForClose();
    }
    const uint64_t i = count_++;
    if (intervalUs_ > 0) {
      if (i == 0) startUs_ = rtp::NowUs();
      const int64_t due = startUs_ + static_cast<int64_t>(i) * intervalUs_;
      while (rtp::NowUs() < due) {
      }
    }
    if (i < sentUs.size()) sentUs[i] = rtp::NowUs();
    datagram_[2] = static_cast<uint8_t>(i >> 8);
    datagram_[3] = static_cast<uint8_t>(i);
    const uint32_t ts = static_cast<uint32_t>(i / 4 * 3000);  // four packets a frame
    for (int b = 0; b < 4; ++b) datagram_[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
    if (!packet.Assign(datagram_.data(), kPacketSize)) return RTPPacket::kReadNoMemory;
    return kPacketSize;
  }

 private:
  std::vector<uint8_t> datagram_;
  uint64_t count_ = 0;
  const uint64_t limit_;
  const int64_t intervalUs_;
  int64_t startUs_ = 0;
};

// One packet at a time on one core: read step, receive path, frame, give-back.
void BM_PacketToFrame(benchmark::State& state) {
  PlainSrc src;
  auto pool = std::make_shared<PacketPool>();
  src.SetPacketPool(pool);
  src.Activate();
  src.SetNewSegmentInfo(0, 0, 0.0, false);
  MemoryReader reader;
  std::vector<uint8_t> sample(700000);
  MediaFrame frame;
  auto step = [&] {
    std::unique_ptr<RTPPacket> p = src.AllocPacket();
    p->ReadFrom(reader, kMediaModeVideo);
    src.AddPacket(std::move(p));
    frame = MediaFrame{};
    src.GetCompleteMediaData(sample, frame);
  };
  for (int i = 0; i < 1000; ++i) step();  // warm: pool and buffer ring filled
  const uint64_t before = AllocationCount();
  for (auto _ : state) step();
  state.counters["allocs/packet"] =
      static_cast<double>(AllocationCount() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
}
BENCHMARK(BM_PacketToFrame);

// Through a real read thread to a pin thread: packets per second unpaced (arg 0), or the time
// from a packet's hand-over by the reader to its frame leaving GetCompleteMediaData with the
// packets paced at arg microseconds.
void BM_ReadThreadToPin(benchmark::State& state) {
  const int64_t intervalUs = state.range(0);
  const uint64_t packets = intervalUs > 0 ? 20000 : 200000;
  for (auto _ : state) {
    NullOwner owner;
    owner.Start();
    PlainSrc src;
    src.Activate();
    src.SetNewSegmentInfo(0, 0, 0.0, false);
    src.SetWaitTimeout(5000);
    MemoryReader reader(packets, intervalUs);
    std::vector<int64_t> latencyUs;
    latencyUs.reserve(packets);
    {
      RTPReadThread thread(reader, kMediaModeVideo, owner);
      thread.AddMediaSource(kMediaModeVideo, src);
      std::vector<uint8_t> sample(700000);
      thread.Start(nullptr);
      for (uint64_t i = 0; i < packets; ++i) {
        MediaFrame frame;
        if (!src.GetCompleteMediaData(sample, frame)) break;
        latencyUs.push_back(rtp::NowUs() - reader.sentUs[i]);
      }
      thread.MarkStopping();
      reader.Close();
    }
    std::sort(latencyUs.begin(), latencyUs.end());
    if (!latencyUs.empty()) {
      state.counters["latency_p50_us"] = static_cast<double>(latencyUs[latencyUs.size() / 2]);
      state.counters["latency_p99_us"] = static_cast<double>(latencyUs[latencyUs.size() * 99 / 100]);
      state.counters["latency_max_us"] = static_cast<double>(latencyUs.back());
    }
    state.counters["dropped"] = static_cast<double>(src.GetBuffer().GetCounters().overflowDropped);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets));
}
BENCHMARK(BM_ReadThreadToPin)->Arg(0)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
