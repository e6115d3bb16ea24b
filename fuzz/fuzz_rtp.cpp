// The RTP header parser with the buffer and the statistics behind it. The input drives a read
// thread (packets, raw or built around a moving sequence number), a pin thread (takes) and a
// session thread (segments, flush, end of stream, gate, reorder window, figures) on one thread,
// on a clock of its own that the input moves, so that gaps are held and declared.
// Invariants: a parsed payload lies inside the packet; the buffer never holds more than its cap;
// within a segment the delivered extended numbers strictly increase; the reorder window stays
// within its bounds; nothing leaks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "AllocationCap.h"
#include "rtp/RTPBuffer.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPReceptionStats.h"

// Packets may be as large as a datagram, and the input may refuse the allocations it picks: a
// packet that cannot grow takes no copy.
namespace {

#define Check(cond)                                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "invariant failed at line %d: %s\n", __LINE__, #cond); \
      __builtin_trap();                                                    \
    }                                                                      \
  } while (0)

// Runs on arrival and again on every take, so buffering must leave these fields consistent. The
// sums are widened to 64 bits, so a wrapped addition cannot hide an oversized part.
void CheckParsed(const RTPPacket& p) {
  const RTPHeader& h = p.GetHeader();
  const uint64_t length = static_cast<uint64_t>(p.GetLength());
  Check(length <= static_cast<uint64_t>(p.GetCapacity()));
  Check(uint64_t{h.payloadOffset} + h.payloadLength + h.paddingLength == length);
  // Lower bound of the header: 12 fixed bytes, 4 for each CSRC, then the extension. With 2 CSRCs
  // and extensionLength 8 the payload cannot start before 12 + 8 + 8 = 28.
  Check(h.payloadOffset >= 12 + 4u * h.csrcCount + h.extensionLength);
  Check(uint64_t{h.extensionBodyOffset} + h.extensionBodyLength <= length);
  // The RTP padding count includes its own byte, so a set flag means at least 1.
  if (h.padding) Check(h.paddingLength >= 1);
}

int64_t g_nowMs = 0;
int64_t FakeNow() { return g_nowMs; }

class Pool {
 public:
  // None when a new packet gets no buffer, as the media source's AllocPacket.
  std::unique_ptr<RTPPacket> Take() {
    if (spare_.empty()) {
      auto p = std::make_unique<RTPPacket>();
      return p->GetCapacity() > 0 ? std::move(p) : nullptr;
    }
    auto p = std::move(spare_.back());
    spare_.pop_back();
    return p;
  }
  void Give(std::unique_ptr<RTPPacket> p) {
    if (p && spare_.size() <= 100) spare_.push_back(std::move(p));
  }

 private:
  std::vector<std::unique_ptr<RTPPacket>> spare_;
};

// NaN, infinity and a double from the type's full range get one choice in five each; the other two
// give multiples of 1/8 between -12500 and 12500, which are plausible start times.
double RangeStart(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return std::numeric_limits<double>::quiet_NaN();
    case 1:
      return std::numeric_limits<double>::infinity();
    case 2:
      return in.ConsumeFloatingPoint<double>();
    default:
      return in.ConsumeIntegralInRange<int32_t>(-100000, 100000) / 8.0;
  }
}

// A valid header with the fields given and random CSRC, extension and padding; false when the
// packet could not grow to it.
bool Build(FuzzedDataProvider& in, RTPPacket& p, uint16_t seq, uint32_t ts) {
  const uint8_t cc = in.ConsumeIntegralInRange<uint8_t>(0, 15);
  const bool x = in.ConsumeBool();
  const uint16_t words = x ? in.ConsumeIntegralInRange<uint16_t>(0, 8) : 0;
  const size_t payload = in.ConsumeIntegralInRange<size_t>(0, in.ConsumeIntegralInRange<int>(0, 7) ? 1400 : 65000);
  const uint8_t pad = in.ConsumeIntegral<uint8_t>();
  const size_t size = 12 + 4 * size_t{cc} + (x ? 4 + 4 * size_t{words} : 0) + payload + pad;
  if (p.EnsureCapacity(static_cast<int32_t>(size)) < static_cast<int32_t>(size)) return false;
  uint8_t* d = p.GetData();
  std::memset(d, 0, size);
  d[0] = static_cast<uint8_t>(0x80 | (pad ? 0x20 : 0) | (x ? 0x10 : 0) | cc);
  d[1] = static_cast<uint8_t>((in.ConsumeBool() ? 0x80 : 0) | 96);
  d[2] = static_cast<uint8_t>(seq >> 8);
  d[3] = static_cast<uint8_t>(seq);
  for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
  size_t at = 12 + 4 * size_t{cc};
  if (x) {
    d[at + 2] = static_cast<uint8_t>(words >> 8);
    d[at + 3] = static_cast<uint8_t>(words);
  }
  if (pad) d[size - 1] = pad;
  p.SetLength(static_cast<int32_t>(size));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  AllocationCap cap(in.ConsumeBool() ? in.ConsumeIntegral<uint64_t>() : 0);
  const uint32_t rates[] = {0, 1, 8000, 90000, in.ConsumeIntegral<uint32_t>()};
  const uint32_t clockRate = rates[in.ConsumeIntegralInRange<int>(0, 4)];
  int32_t maxPackets = in.ConsumeIntegralInRange<int32_t>(1, 64);
  RTPBuffer buffer("VIDEO", clockRate);
  RTPReceptionStats stats(clockRate);
  buffer.SetWaitTimeout(0);
  int64_t maxBytes = in.ConsumeIntegralInRange<int64_t>(1, 1 << 20);
  buffer.SetLimits(maxPackets, maxBytes);
  buffer.SetRebaseLimitMs(in.ConsumeIntegralInRange<uint32_t>(0, 20000));
  g_nowMs = 1'000'000;
  buffer.SetClock(&FakeNow);
  uint32_t reorderMax = in.ConsumeIntegralInRange<uint32_t>(0, 600);
  buffer.SetReorderWindow(in.ConsumeIntegralInRange<uint32_t>(0, 600), reorderMax);
  Pool pool;

  uint16_t seq = in.ConsumeIntegral<uint16_t>();
  uint32_t ts = in.ConsumeIntegral<uint32_t>();
  int64_t nowUs = 1'000'000;
  bool haveDelivered = false;
  int64_t lastDelivered = 0;

  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 12)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // a packet arrives
        auto p = pool.Take();
        if (!p) break;  // a new packet could not be had
        // A short packet in a large block counts the block against the byte cap.
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) p->EnsureCapacity(in.ConsumeIntegralInRange<int32_t>(0, 65535));
        bool held = false;
        if (in.ConsumeBool()) {
          const size_t most = in.ConsumeIntegralInRange<int>(0, 7) ? 300 : 66000;
          const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, most));
          // As a reader copies a datagram in: whole, or not at all.
          held = p->Assign(raw.data(), static_cast<int32_t>(raw.size()));
          Check(held || p->GetCapacity() < static_cast<int32_t>(raw.size()));
        } else {
          seq = static_cast<uint16_t>(seq + in.ConsumeIntegralInRange<int>(-8, 8) +
                                      (in.ConsumeIntegralInRange<int>(0, 31) == 0 ? in.ConsumeIntegral<uint16_t>() : 0));
          ts += static_cast<uint32_t>(in.ConsumeIntegralInRange<int32_t>(-9000, 9000));
          if (in.ConsumeIntegralInRange<int>(0, 63) == 0) ts = in.ConsumeIntegral<uint32_t>();
          held = Build(in, *p, seq, ts);
        }
        if (!held) {
          pool.Give(std::move(p));
          break;
        }
        p->SetReceiveTimeMs(g_nowMs);
        if (!p->ParseHeader()) {
          stats.OnMalformedPacket();
          pool.Give(std::move(p));
          break;
        }
        CheckParsed(*p);
        nowUs += in.ConsumeIntegralInRange<int64_t>(0, 100'000);
        g_nowMs = nowUs / 1000;
        stats.OnTimestamp(p->GetTimestamp(), p->GetSequenceNumber(), nowUs);
        stats.OnPacket(p->GetSequenceNumber());
        if (buffer.Insert(p)) {
          Check(buffer.GetPacketCount() <= maxPackets);
          Check(buffer.GetPacketCount() <= 1 || buffer.GetHeldBytes() <= maxBytes);
        } else {
          Check(p != nullptr);
        }
        pool.Give(std::move(p));
        break;
      }
      case 4:
      case 5: {  // the pin thread takes
        auto p = buffer.GetNextPacket();
        if (!p) break;
        CheckParsed(*p);
        if (haveDelivered) Check(p->GetExtendedSequence() > lastDelivered);
        haveDelivered = true;
        lastDelivered = p->GetExtendedSequence();
        pool.Give(std::move(p));
        break;
      }
      case 6: {  // a new play segment
        const uint16_t first = in.ConsumeBool() ? seq : in.ConsumeIntegral<uint16_t>();
        buffer.SetNewSegmentInfo(first, in.ConsumeIntegral<uint64_t>(), RangeStart(in), false);
        haveDelivered = false;
        break;
      }
      case 7:
        buffer.SetNewSegmentInfo(in.ConsumeIntegral<uint16_t>(), in.ConsumeIntegral<uint64_t>(), RangeStart(in), true);
        break;
      case 8:
        buffer.Flush(in.ConsumeBool());
        if (in.ConsumeBool()) buffer.ClearEndOfStream();
        break;
      case 9:
        if (in.ConsumeBool()) {
          buffer.SetEndOfStream();
        } else {
          buffer.ClearEndOfStream();
        }
        break;
      case 10:
        if (in.ConsumeBool()) {
          buffer.PauseDelivery();
        } else {
          buffer.ResumeDelivery();
        }
        break;
      case 11:
        if (in.ConsumeBool()) {
          maxPackets = in.ConsumeIntegralInRange<int32_t>(1, 64);
          maxBytes = in.ConsumeIntegralInRange<int64_t>(1, 1 << 20);
          buffer.SetLimits(maxPackets, maxBytes);
        } else if (in.ConsumeBool()) {
          buffer.SetWakeAtFrameEnds(in.ConsumeBool());
          buffer.SetFrameLimit(in.ConsumeIntegralInRange<int64_t>(-1, 1 << 20));
        } else {
          reorderMax = in.ConsumeIntegralInRange<uint32_t>(0, 600);
          buffer.SetReorderWindow(in.ConsumeIntegralInRange<uint32_t>(0, 600), reorderMax);
        }
        break;
      default: {  // the figures
        int64_t bytes = 0, duration = 0;
        buffer.GetBufferedData(bytes, duration);
        Check(bytes >= 0);
        // What the packets hold is at least their lengths, and nothing once none is buffered.
        Check(buffer.GetHeldBytes() >= bytes);
        Check((buffer.GetPacketCount() == 0) == (buffer.GetHeldBytes() == 0));
        nowUs += in.ConsumeIntegralInRange<int64_t>(0, 2'000'000);
        g_nowMs = nowUs / 1000;
        Check(buffer.GetBitrate(nowUs) >= 0);
        Check(buffer.GetReorderWindowMs() <= reorderMax);
        const RTPBufferCounters counters = buffer.GetCounters();
        Check(counters.lateAfterGap <= counters.late);
        Check(buffer.GetAverageHoldTime() >= 0);
        uint8_t fraction = 0;
        int32_t lost = 0, m[6];
        uint32_t highest = 0, jitter = 0;
        stats.GetReportValues(fraction, lost, highest, jitter);
        Check(lost >= -0x800000 && lost <= 0x7FFFFF);
        stats.GetTimingStatistics(m[0], m[1], m[2], m[3], m[4], m[5]);
        break;
      }
    }
  }
  return 0;
}
