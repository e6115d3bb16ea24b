// The H.264 depacketizer fed with packet sequences. The input is a list of records, each a
// 16-bit big-endian length and that many bytes (the layout of tests/fixtures/h264/rtp/). A
// record that parses as an RTP packet is pushed; any other record is a command: flush, a new
// output capacity, a session-description configuration, or the buffer's discontinuity mark
// for the next packet. Each input runs with a large and with a small output buffer.
// Invariants: nothing is written past the buffer; every access unit is in Annex B with whole
// start codes, and one that lost a part is marked; a packet handed back is taken on the next
// push; the configuration fits its buffer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "AllocationCap.h"
#include "rtp/H264Depacketizer.h"
#include "rtp/RTPPacket.h"

namespace {

#define Check(cond)                                                               \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "invariant failed at line %d: %s\n", __LINE__, #cond); \
      __builtin_trap();                                                           \
    }                                                                             \
  } while (0)

void CheckUnit(std::span<const uint8_t> unit, size_t capacity, const H264AccessUnit& described) {
  Check(unit.size() <= capacity);
  Check(unit.size() >= 4);
  Check(unit[0] == 0 && unit[1] == 0 && unit[2] == 1);
  // What lost a part says so.
  Check(!described.damaged || described.discontinuity);
}

// A fifth command refuses the next allocations (record[1] % 4 of them): a packet that cannot grow
// takes no copy, a parameter set that cannot be stored leaves the older one.
void Run(const uint8_t* data, size_t size, size_t capacity) {
  AllocationCap allocations(0);
  H264Depacketizer d;
  // Exactly the capacity, so a write past it is caught.
  auto buffer = std::make_unique<uint8_t[]>(capacity);
  auto cap = capacity;
  d.BeginUnit({buffer.get(), cap});
  RTPPacket packet(1500);
  bool mark = false;
  uint64_t delivered = 0;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t n = size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (n > size - at) break;
    const uint8_t* record = data + at;
    at += n;
    // As a reader copies a datagram in: a record the packet cannot grow for is dropped.
    if (!packet.Assign(record, static_cast<int32_t>(n))) {
      Check(packet.GetCapacity() < static_cast<int32_t>(n));
      continue;
    }
    if (!packet.ParseHeader()) {
      if (n == 0) continue;
      switch (record[0] % 5) {
        case 0:
          d.Flush();
          break;
        case 1: {  // a new buffer of another size
          cap = n >= 3 ? (size_t{record[1]} << 8 | record[2]) % (capacity + 1) : capacity;
          buffer = std::make_unique<uint8_t[]>(cap);
          d.BeginUnit({buffer.get(), cap});
          break;
        }
        case 2:
          d.SetSdpConfig({record + 1, n - 1});
          break;
        case 3:
          mark = true;
          break;
        default:
          allocations.RefuseNext(n >= 2 ? record[1] % 4 : 1);
          break;
      }
      continue;
    }
    packet.SetDiscontinuity(mark);
    mark = false;
    packet.SetPresentationTime(packet.GetTimestamp());
    H264Depacketizer::Result r = d.Push(packet);
    if (r == H264Depacketizer::Result::kNeedMore) continue;
    CheckUnit({buffer.get(), d.GetUnit().size}, cap, d.GetUnit());
    ++delivered;
    d.BeginUnit({buffer.get(), cap});
    if (r == H264Depacketizer::Result::kUnitBefore) {
      r = d.Push(packet);
      Check(r != H264Depacketizer::Result::kUnitBefore);
      if (r == H264Depacketizer::Result::kUnit) {
        CheckUnit({buffer.get(), d.GetUnit().size}, cap, d.GetUnit());
        ++delivered;
        d.BeginUnit({buffer.get(), cap});
      }
    }
  }
  Check(d.GetCounters().units == delivered);
  Check(d.GetCounters().damagedUnits <= delivered);
  std::vector<uint8_t> config(64);
  size_t written = 0;
  if (d.WriteConfig(config, written)) Check(written > 0 && written <= config.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size, 1 << 16);
  Run(data, size, 64 + (size * 7919) % 2048);
  return 0;
}
