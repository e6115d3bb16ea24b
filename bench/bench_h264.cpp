// Per-packet cost of the H.264 depacketizer on one core: 1400-byte FU-A packets of a 4 Mbit/s
// 1080p stream at 25 pictures a second (20000-byte pictures, an IDR picture every 25), each
// assembled into the pin's 1920x1080x3/2-byte sample buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "rtp/H264Depacketizer.h"
#include "rtp/RTPPacket.h"

namespace {

constexpr int32_t kPacketSize = 1400;
constexpr size_t kPictureBytes = 4'000'000 / 8 / 25;
constexpr int kPictures = 25;
constexpr size_t kSampleSize = 1920 * 1080 * 3 / 2;

void Header(uint8_t* d, uint16_t seq, uint32_t ts, bool marker) {
  d[0] = 0x80;
  d[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | 96);
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  d[4] = static_cast<uint8_t>(ts >> 24);
  d[5] = static_cast<uint8_t>(ts >> 16);
  d[6] = static_cast<uint8_t>(ts >> 8);
  d[7] = static_cast<uint8_t>(ts);
  d[8] = 0x11;
  d[9] = 0x22;
  d[10] = 0x33;
  d[11] = 0x44;
}

// One second of the stream, each picture one NAL unit cut into FU-A fragments.
std::vector<std::unique_ptr<RTPPacket>> Stream() {
  std::vector<std::unique_ptr<RTPPacket>> packets;
  uint16_t seq = 0;
  constexpr size_t kFragment = kPacketSize - 12 - 2;
  for (int picture = 0; picture < kPictures; ++picture) {
    const uint8_t type = picture == 0 ? 5 : 1;
    for (size_t done = 0; done < kPictureBytes; done += kFragment) {
      const size_t n = std::min(kFragment, kPictureBytes - done);
      const bool last = done + n == kPictureBytes;
      auto p = std::make_unique<RTPPacket>(kPacketSize);
      uint8_t* d = p->GetData();
      Header(d, seq++, static_cast<uint32_t>(picture) * 3600, last);
      d[12] = 0x60 | 28;
      d[13] = static_cast<uint8_t>((done == 0 ? 0x80 : 0) | (last ? 0x40 : 0) | type);
      std::memset(d + 14, 0x5A, n);
      d[14] = 0x88;  // first_mb_in_slice 0
      p->SetLength(static_cast<int32_t>(14 + n));
      p->ParseHeader();
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

void Depacketize(benchmark::State& state, bool parse) {
  auto packets = Stream();
  std::vector<uint8_t> sample(kSampleSize);
  H264Depacketizer d;
  d.BeginUnit(sample);
  size_t i = 0;
  uint16_t seq = 0;
  uint64_t bytes = 0, units = 0;
  for (auto _ : state) {
    RTPPacket& p = *packets[i];
    if (parse) {
      // The read thread's share: the sequence number moves on and the header is parsed.
      p.GetData()[2] = static_cast<uint8_t>(seq >> 8);
      p.GetData()[3] = static_cast<uint8_t>(seq);
      ++seq;
      p.ParseHeader();
    }
    bytes += p.GetPayload().size();
    if (d.Push(p) != H264Depacketizer::Result::kNeedMore) {
      benchmark::DoNotOptimize(sample.data());
      ++units;
      d.BeginUnit(sample);
    }
    if (++i == packets.size()) {
      i = 0;
      if (!parse) d.Flush();  // the recorded second repeats: not a loss
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["pictures"] = benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
  state.counters["packets/picture"] = static_cast<double>(packets.size()) / kPictures;
}

void BM_H264Depacketize(benchmark::State& state) { Depacketize(state, false); }
void BM_H264ParseAndDepacketize(benchmark::State& state) { Depacketize(state, true); }

}  // namespace

BENCHMARK(BM_H264Depacketize);
BENCHMARK(BM_H264ParseAndDepacketize);
