// The Motion JPEG depacketizer fed with packet sequences. The input is a list of records, each a
// 16-bit big-endian length and that many bytes (the layout of tests/fixtures/mjpeg/rtp/). A
// record that parses as an RTP packet is pushed; any other record is a command: flush, a new
// output buffer of another capacity, a session description's picture size, or the buffer's
// discontinuity mark for the next packet. Each input runs with a large buffer and with one of a
// capacity taken from the input.
// Invariants: nothing is written past the buffer (it is exactly its capacity); every image
// delivered fits it, starts with SOI, holds one frame header and one scan header in a header of
// at most 2048 bytes, and ends with EOI; one that did not fit says so with a size above the
// capacity; the counters agree with what came out.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "rtp/JPEGHeader.h"
#include "rtp/MJPEGDepacketizer.h"
#include "rtp/RTPPacket.h"

namespace {

#define Check(cond)                                                               \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "invariant failed at line %d: %s\n", __LINE__, #cond); \
      __builtin_trap();                                                           \
    }                                                                             \
  } while (0)

void CheckImage(std::span<const uint8_t> image, size_t capacity) {
  Check(image.size() <= capacity);
  Check(image.size() >= 4);
  Check(image[0] == 0xFF && image[1] == jpeg::kSoi);
  Check(image[image.size() - 2] == 0xFF && image.back() == jpeg::kEoi);
  // The header: whole segments up to the scan header, within its bound.
  size_t at = 2;
  int frames = 0;
  for (;;) {
    Check(at + 4 <= image.size() && at <= jpeg::kMaxHeader);
    Check(image[at] == 0xFF);
    const uint8_t marker = image[at + 1];
    const size_t length = size_t{image[at + 2]} << 8 | image[at + 3];
    Check(length >= 2 && at + 2 + length <= image.size());
    at += 2 + length;
    if (marker == jpeg::kSof0) ++frames;
    if (marker == jpeg::kSos) break;
  }
  Check(frames == 1);
  Check(at <= jpeg::kMaxHeader);
  Check(at + 2 <= image.size());
}

void Run(const uint8_t* data, size_t size, size_t capacity) {
  MJPEGDepacketizer d;
  auto buffer = std::make_unique<uint8_t[]>(capacity);
  size_t cap = capacity;
  d.BeginFrame({buffer.get(), cap});
  RTPPacket packet(1500);
  bool mark = false;
  uint64_t delivered = 0, oversize = 0;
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
      switch (record[0] % 4) {
        case 0:
          d.Flush();
          break;
        case 1: {  // a new buffer of another size
          cap = n >= 4 ? (size_t{record[1]} << 16 | size_t{record[2]} << 8 | record[3]) % (capacity + 1) : capacity;
          buffer = std::make_unique<uint8_t[]>(cap);
          d.BeginFrame({buffer.get(), cap});
          break;
        }
        case 2:
          d.SetDescriptionSize(n >= 3 ? record[1] * 64 : 0, n >= 3 ? record[2] * 64 : 0);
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
    const MJPEGDepacketizer::Result r = d.Push(packet);
    if (r == MJPEGDepacketizer::Result::kNeedMore) continue;
    const MJPEGFrame& f = d.GetFrame();
    if (r == MJPEGDepacketizer::Result::kFrame) {
      CheckImage({buffer.get(), f.size}, cap);
      Check(f.width > 0 && f.height > 0);
      ++delivered;
    } else {
      Check(f.size > cap);
      ++oversize;
    }
    d.BeginFrame({buffer.get(), cap});
  }
  const MJPEGDepacketizerCounters& c = d.GetCounters();
  Check(c.frames == delivered);
  Check(c.oversizeFrames == oversize);
  uint16_t x = 0, y = 0;
  if (d.GetPixelAspect(x, y)) Check(x > 0 && y > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Run(data, size, 1 << 20);
  Run(data, size, 64 + (size * 7919) % 16384);
  return 0;
}
