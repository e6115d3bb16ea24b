// Per-packet cost of the receive path for 1400-byte packets on one core: header parse, buffer
// insert and take, with packets recycled through a pool as the read thread does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "rtp/RTPBuffer.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPReceptionStats.h"

namespace {

constexpr int32_t kPacketSize = 1400;

class Pool {
 public:
  Pool() {
    uint8_t header[12] = {0x80, 96, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    for (int i = 0; i < 2048; ++i) {
      auto p = std::make_unique<RTPPacket>();
      std::memset(p->GetData(), 0x5A, kPacketSize);
      std::memcpy(p->GetData(), header, sizeof header);
      spare_.push_back(std::move(p));
    }
  }
  std::unique_ptr<RTPPacket> Take() {
    auto p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }
  void Give(std::unique_ptr<RTPPacket> p) {
    if (p) spare_.push_back(std::move(p));
  }

 private:
  std::vector<std::unique_ptr<RTPPacket>> spare_;
};

// What the reader does: the datagram lands in the packet's buffer (here only the fields that
// change), the receive time is taken and the header parsed.
std::unique_ptr<RTPPacket> Receive(Pool& pool, uint16_t seq, uint32_t ts) {
  auto p = pool.Take();
  uint8_t* d = p->GetData();
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  d[4] = static_cast<uint8_t>(ts >> 24);
  d[5] = static_cast<uint8_t>(ts >> 16);
  d[6] = static_cast<uint8_t>(ts >> 8);
  d[7] = static_cast<uint8_t>(ts);
  p->FinishRead(kPacketSize, 1);
  return p;
}

// Sequence order for packet i: in order, or every 20th packet swapped with the one three later
// (5% reordered, depth 3).
uint16_t Order(uint64_t i, bool reorder) {
  if (!reorder) return static_cast<uint16_t>(i);
  const uint64_t r = i % 20;
  if (r == 0) return static_cast<uint16_t>(i + 3);
  if (r == 3) return static_cast<uint16_t>(i - 3);
  return static_cast<uint16_t>(i);
}

// depth: packets kept buffered (the pin thread lags behind the read thread by that many).
void Run(benchmark::State& state, bool reorder, size_t depth, bool withStats) {
  Pool pool;
  RTPBuffer buffer("VIDEO", 90000);
  RTPReceptionStats stats(90000);
  buffer.SetWaitTimeout(0);
  buffer.SetNewSegmentInfo(0, 0, 0.0, false);
  uint64_t i = 0;
  uint32_t lastTs = ~0u;
  for (auto _ : state) {
    const uint16_t seq = Order(i, reorder);
    const uint32_t ts = static_cast<uint32_t>(seq / 8) * 3000;  // 8 packets a frame
    auto p = Receive(pool, seq, ts);
    if (withStats) {
      if (ts != lastTs) stats.OnTimestamp(ts, seq);
      lastTs = ts;
      stats.OnPacket(seq);
    }
    buffer.Insert(p);
    pool.Give(std::move(p));
    if (static_cast<size_t>(buffer.GetPacketCount()) > depth) {
      // None while a reordered packet is awaited.
      if (auto out = buffer.GetNextPacket()) {
        benchmark::DoNotOptimize(out->GetPayload().data());
        pool.Give(std::move(out));
      }
    }
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketSize);
  const RTPBufferCounters counters = buffer.GetCounters();
  state.counters["refused"] = static_cast<double>(counters.late + counters.duplicates);
  state.counters["gaps"] = static_cast<double>(counters.gaps);
}

void BM_ParseInsertTake_InOrder(benchmark::State& state) { Run(state, false, 4, false); }
void BM_ParseInsertTake_Reordered(benchmark::State& state) { Run(state, true, 4, false); }
void BM_ParseInsertTake_Reordered_Depth1000(benchmark::State& state) { Run(state, true, 1000, false); }
// The whole read-thread side of a packet as the media source runs it: statistics included.
void BM_ReceivePath_Reordered(benchmark::State& state) { Run(state, true, 4, true); }

BENCHMARK(BM_ParseInsertTake_InOrder);
BENCHMARK(BM_ParseInsertTake_Reordered);
BENCHMARK(BM_ParseInsertTake_Reordered_Depth1000);
BENCHMARK(BM_ReceivePath_Reordered);

}  // namespace
