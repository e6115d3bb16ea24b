// The MPEG-4 Visual depacketizer fed with packet sequences. The input is a list of records,
// each a 16-bit big-endian length and that many bytes (the layout of
// tests/fixtures/mpeg4/rtp/). A record that parses as an RTP packet is pushed; any other record
// is a command: flush, a new output buffer of a capacity taken from the record, or the buffer's
// discontinuity mark for the next packet. Each input runs with a large and with a small buffer.
// Invariants: nothing is written past the buffer and no frame is larger than it; every frame
// starts at a start code; a frame delivered after a sequence gap, a mark, a flush or a dropped
// buffer is marked as a discontinuity; a packet handed back is taken on the next push; the
// counters agree with what was delivered.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "rtp/MPEG4Depacketizer.h"
#include "rtp/RTPPacket.h"

namespace {

#define Check(cond)                                                               \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "invariant failed at line %d: %s\n", __LINE__, #cond); \
      __builtin_trap();                                                           \
    }                                                                             \
  } while (0)

class Harness {
 public:
  explicit Harness(size_t capacity) { NewBuffer(capacity); }

  void NewBuffer(size_t capacity) {
    // Exactly the capacity, so a write past it is caught.
    // A frame open in the old buffer is lost.
    if (d_.IsFrameOpen()) lossSinceDelivery_ = true;
    buffer_ = std::make_unique<uint8_t[]>(capacity > 0 ? capacity : 1);
    capacity_ = capacity;
    d_.BeginFrame({buffer_.get(), capacity_});
  }
  void Flush() {
    d_.Flush();
    lossSinceDelivery_ = true;
    havePrevious_ = false;
  }
  void Push(const RTPPacket& packet) {
    MPEG4Depacketizer::Result r = d_.Push(packet);
    if (r == MPEG4Depacketizer::Result::kFrameBefore) {
      Delivered();
      r = d_.Push(packet);
      Check(r != MPEG4Depacketizer::Result::kFrameBefore);
    }
    // Taken: a gap before it counts from here.
    const uint16_t seq = packet.GetSequenceNumber();
    if ((havePrevious_ && seq != static_cast<uint16_t>(previous_ + 1)) || packet.GetDiscontinuity()) {
      lossSinceDelivery_ = true;
    }
    havePrevious_ = true;
    previous_ = seq;
    if (r == MPEG4Depacketizer::Result::kFrame) Delivered();
  }
  void Finish() const {
    Check(d_.GetCounters().frames == delivered_);
    Check(d_.GetCounters().packets >= delivered_);
  }

 private:
  void Delivered() {
    const MPEG4Frame& f = d_.GetFrame();
    Check(f.size > 0 && f.size <= capacity_);
    // Its first payload began with a start code, perhaps after stuffing zeros.
    Check(f.size >= 2 && buffer_[0] == 0 && buffer_[1] == 0);
    Check(!lossSinceDelivery_ || f.discontinuity);
    if (delivered_ == 0) Check(f.discontinuity);
    lossSinceDelivery_ = false;
    ++delivered_;
    d_.BeginFrame({buffer_.get(), capacity_});
  }

  MPEG4Depacketizer d_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  bool lossSinceDelivery_ = false;
  bool havePrevious_ = false;
  uint16_t previous_ = 0;
  uint64_t delivered_ = 0;
};

void Run(const uint8_t* data, size_t size, size_t capacity) {
  Harness h(capacity);
  RTPPacket packet(1500);
  bool mark = false;
  for (size_t at = 0; at + 2 <= size;) {
    const size_t n = size_t{data[at]} << 8 | data[at + 1];
    at += 2;
    if (n > size - at) break;
    const uint8_t* record = data + at;
    at += n;
    packet.EnsureCapacity(static_cast<int32_t>(n));
    if (n > 0) std::memcpy(packet.GetData(), record, n);
    packet.SetLength(static_cast<int32_t>(n));
    if (!packet.ParseHeader()) {
      if (n == 0) continue;
      switch (record[0] % 3) {
        case 0:
          h.Flush();
          break;
        case 1:
          h.NewBuffer(n >= 3 ? (size_t{record[1]} << 8 | record[2]) % (capacity + 1) : capacity);
          break;
        default:
          mark = true;
          break;
      }
      continue;
    }
    packet.SetDiscontinuity(mark);
    mark = false;
    packet.SetPresentationTime(packet.GetTimestamp());
    h.Push(packet);
  }
  h.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size, 1 << 16);
  Run(data, size, (size * 7919) % 4096);
  return 0;
}
