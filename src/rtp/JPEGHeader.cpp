/*
 * Assembles a complete JPEG header from fixed tables, quantization tables and segments a sender
 * supplied. ReadExtension uses FindMarker to locate those segments and drops the ones a decoder
 * could not combine with the rest; what it returns are views into the caller's bytes, which must
 * stay alive until BuildHeader has copied them. BuildHeader first settles which segments fit and
 * computes the exact length, and only then lets Writer put the bytes, since Writer checks no
 * bounds. Nothing here keeps state between calls.
 */
#include "rtp/JPEGHeader.h"

#include <algorithm>
#include <cstring>

namespace jpeg {

const std::array<uint8_t, 64> kZigzag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

// Tables K.1 and K.2 of the JPEG standard, row by row as printed there.
constexpr uint8_t kLumaBase[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,   //
    12, 12, 14, 19, 26,  58,  60,  55,   //
    14, 13, 16, 24, 40,  57,  69,  56,   //
    14, 17, 22, 29, 51,  87,  80,  62,   //
    18, 22, 37, 56, 68,  109, 103, 77,   //
    24, 35, 55, 64, 81,  104, 113, 92,   //
    49, 64, 78, 87, 103, 121, 120, 101,  //
    72, 92, 95, 98, 112, 100, 103, 99,   //
};
constexpr uint8_t kChromaBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99,  //
    18, 21, 26, 66, 99, 99, 99, 99,  //
    24, 26, 56, 99, 99, 99, 99, 99,  //
    47, 66, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99,  //
};

// Tables K.3 to K.6: code counts per length, then the values.
constexpr uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// In each Huffman table the 16 counts must add up to the number of values, because a decoder reads
// that many values after them: here 162, for the DC tables 12.
constexpr uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
    0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
};
constexpr uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
    0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
    0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
    0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA,
};

// 14 bytes: the length field 12 counts itself but not the two marker bytes. The three components
// 1, 2 and 3 use Huffman tables 0, 1 and 1, matching the ids of the built frame header and of the
// tables BuildHeader writes.
constexpr uint8_t kBuiltSos[] = {0xFF, kSos, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
constexpr size_t kBuiltSof0Size = 19;
constexpr size_t kDqtSize = 2 * (4 + 1 + 64);
constexpr size_t kDriSize = 6;
// Four tables, each with marker, length, class byte and 16 counts, then the values: 84 + 24 + 324
// = 432 bytes. This and the sizes above must agree with what Writer emits, as the bounds check in
// BuildHeader rests on them.
constexpr size_t kDhtSize = 4 * (4 + 1 + 16) + 2 * 12 + 2 * 162;

// Standalone markers: no length follows them.
bool Standalone(uint8_t marker) { return marker == kSoi || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01; }

// Needs at least 4 bytes; both callers test the size first in the same condition.
size_t SegmentLength(std::span<const uint8_t> s) { return size_t{s[2]} << 8 | s[3]; }

// A baseline frame header: 8-bit samples, a width, 1 to 4 components whose quantization tables
// are 0 or 1 (the two the header holds).
bool UsableFrameHeader(std::span<const uint8_t> s) {
  // The size must match the length field exactly, which also refuses two frame headers in a row,
  // since FindMarker returns those as one run.
  if (s.size() < 10 || s.size() != SegmentLength(s) + 2) return false;
  const size_t components = s[9];
  // Three bytes per component follow the first ten, so this check keeps the indexes in the loop
  // below within the segment.
  if (s[4] != 8 || components < 1 || components > 4 || s.size() != 10 + 3 * components) return false;
  if ((s[7] << 8 | s[8]) == 0) return false;
  for (size_t c = 0; c < components; ++c) {
    const uint8_t sampling = s[11 + 3 * c];
    if ((sampling >> 4) < 1 || (sampling >> 4) > 4 || (sampling & 15) < 1 || (sampling & 15) > 4) return false;
    if (s[12 + 3 * c] > 1) return false;
  }
  return true;
}

bool UsableScanHeader(std::span<const uint8_t> s) {
  if (s.size() < 5 || s.size() != SegmentLength(s) + 2) return false;
  const size_t components = s[4];
  return components >= 1 && components <= 4 && s.size() == 2 + 6 + 2 * components;
}

// Appends to a buffer already known to be large enough; no method compares the position with the
// end.
class Writer {
 public:
  explicit Writer(std::span<uint8_t> out) : out_(out) {}
  void Put(std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    std::memcpy(out_.data() + at_, bytes.data(), bytes.size());
    at_ += bytes.size();
  }
  void Byte(uint8_t b) { out_[at_++] = b; }
  void Word(uint16_t w) {
    Byte(static_cast<uint8_t>(w >> 8));
    Byte(static_cast<uint8_t>(w));
  }
  void Marker(uint8_t m, uint16_t length) {
    Byte(0xFF);
    Byte(m);
    Word(length);
  }
  // The high half of classAndId is the class (0 for DC, 1 for AC), the low half the table id. The
  // length covers itself, this byte, the counts and the values.
  void Huffman(uint8_t classAndId, const uint8_t (&bits)[16], std::span<const uint8_t> values) {
    Marker(kDht, static_cast<uint16_t>(2 + 1 + 16 + values.size()));
    Byte(classAndId);
    Put(bits);
    Put(values);
  }
  void Quant(uint8_t id, const QuantTable& table) {
    Marker(kDqt, 2 + 1 + 64);
    Byte(id);
    Put(table);
  }
  size_t Size() const { return at_; }

 private:
  std::span<uint8_t> out_;
  size_t at_ = 0;
};

}  // namespace

QuantTables TablesFromQ(int q) {
  const int f = std::clamp(q, 1, 99);
  // Q 50 gives 100 and leaves the base tables as they are; Q 25 gives 200, so the luma entry 16
  // becomes (3200 + 50) / 100 = 32. The clamp above also rules out a division by zero.
  const int scale = f < 50 ? 5000 / f : 200 - 2 * f;
  QuantTables t;
  for (size_t k = 0; k < 64; ++k) {
    const size_t natural = kZigzag[k];
    // The clamp to 1 matters at high Q: at 99 the scale is 2 and 16 would round to 0, which is no
    // valid quantizer. At Q 1 the same entry reaches 800 and is held at 255 to fit a byte.
    t.luma[k] = static_cast<uint8_t>(std::clamp((kLumaBase[natural] * scale + 50) / 100, 1, 255));
    t.chroma[k] = static_cast<uint8_t>(std::clamp((kChromaBase[natural] * scale + 50) / 100, 1, 255));
  }
  return t;
}

// position and size can be overwritten even when the result is false, namely when a run has begun
// and its next segment is cut short, so they count only after true.
bool FindMarker(std::span<const uint8_t> bytes, uint8_t marker, size_t& position, size_t& size) {
  const size_t n = bytes.size();
  if (n < 6) return false;
  bool found = false;
  size_t i = 0;
  while (i < n) {
    if (bytes[i] != 0xFF) return found;
    if (i + 1 >= n) return found;
    const uint8_t m = bytes[i + 1];
    if (m == 0xFF) {  // a fill byte: it ends a run of segments, which is copied as one
      if (found) return true;
      ++i;
      continue;
    }
    if (m == kEoi) return found;
    if (Standalone(m)) {
      if (found) return true;
      i += 2;
      continue;
    }
    // Tested before the length is read, so a broken segment of another kind after the run does not
    // spoil the result.
    if (found && m != marker) return true;
    if (i + 4 > n) return false;
    const size_t length = size_t{bytes[i + 2]} << 8 | bytes[i + 3];
    // The length includes its own two bytes but not the marker, hence the 2 taken off. With 18
    // bytes left a length of 16 just fits and 17 is refused.
    if (length < 2 || length > n - i - 2) return false;
    if (m == marker) {
      if (!found) {
        found = true;
        position = i;
        size = 0;
      }
      size += length + 2;
    }
    i += length + 2;
  }
  return found;
}

ExtensionSegments ReadExtension(std::span<const uint8_t> body) {
  ExtensionSegments e;
  if (body.empty()) return e;
  size_t at = 0, size = 0;
  if (FindMarker(body, kApp0, at, size)) e.app0 = body.subspan(at, size);
  if (FindMarker(body, kSof0, at, size)) {
    e.sof0 = body.subspan(at, size);
    if (!UsableFrameHeader(e.sof0)) {
      e.sof0 = {};
      e.refused = true;
    }
  }
  if (FindMarker(body, kSos, at, size)) {
    e.sos = body.subspan(at, size);
    if (!UsableScanHeader(e.sos)) {
      e.sos = {};
      e.refused = true;
    }
  }
  // The scan must name the frame's components: the built frame header has three.
  const size_t frameComponents = e.sof0.empty() ? 3 : e.sof0[9];
  // Without a usable frame header the scan is measured against the three components BuildHeader
  // would write.
  if (!e.sos.empty() && e.sos[4] != frameComponents) {
    e.sos = {};
    e.refused = true;
  }
  // The built scan header names three components, so a frame header with another count cannot stay
  // without its own scan. A one-component frame whose scan was refused above is therefore dropped
  // too, and both headers are built.
  if (!e.sof0.empty() && e.sos.empty() && frameComponents != 3) {
    e.sof0 = {};
    e.refused = true;
  }
  return e;
}

bool FrameHeaderSize(std::span<const uint8_t> sof0, uint16_t& width, uint16_t& height) {
  if (sof0.size() < 9) return false;
  height = static_cast<uint16_t>(sof0[5] << 8 | sof0[6]);
  width = static_cast<uint16_t>(sof0[7] << 8 | sof0[8]);
  return true;
}

bool JfifDensities(std::span<const uint8_t> app0, uint16_t& x, uint16_t& y) {
  static constexpr uint8_t kJfif[] = {'J', 'F', 'I', 'F', 0};
  // The identifier starts after marker and length; version and units follow it, which puts the
  // densities at bytes 12 to 15. Of a run of APP0 segments only the first is looked at, and x and
  // y stay untouched on failure.
  if (app0.size() < 16 || app0[1] != kApp0 || std::memcmp(app0.data() + 4, kJfif, sizeof kJfif) != 0) return false;
  const uint16_t dx = static_cast<uint16_t>(app0[12] << 8 | app0[13]);
  const uint16_t dy = static_cast<uint16_t>(app0[14] << 8 | app0[15]);
  if (dx == 0 || dy == 0) return false;
  x = dx;
  y = dy;
  return true;
}

HeaderInfo BuildHeader(const HeaderParams& p, std::span<uint8_t> out) {
  HeaderInfo info;
  const ExtensionSegments& e = p.extension;
  // What must be there whatever the extension gives; its segments take what is left.
  const size_t fixed = 2 + kDhtSize + kDqtSize + (p.restartInterval ? kDriSize : 0);
  // Space for the built frame and scan headers is set aside in advance. Without a restart interval
  // this leaves 2048 - 572 - 19 - 14 = 1443 bytes.
  size_t room = kMaxHeader - fixed - kBuiltSof0Size - sizeof kBuiltSos;
  // replaces is the size of the built segment that falls away, already reserved in room. A 13-byte
  // frame header in place of the built 19 bytes therefore gives 6 bytes back.
  auto take = [&](std::span<const uint8_t> segment, size_t replaces) {
    if (segment.empty()) return false;
    if (segment.size() > room + replaces) {
      info.leftOut = true;
      return false;
    }
    room = room + replaces - segment.size();
    return true;
  };
  // The frame and scan headers first: they matter more than APP0.
  info.sof0 = take(e.sof0, kBuiltSof0Size);
  info.sos = take(e.sos, sizeof kBuiltSos);
  info.app0 = take(e.app0, 0);
  const size_t length = fixed + (info.sof0 ? e.sof0.size() : kBuiltSof0Size) + (info.sos ? e.sos.size() : sizeof kBuiltSos) +
                        (info.app0 ? e.app0.size() : 0);
  // Must come before the Writer is used, as it is the only test against the real buffer size.
  if (length > out.size()) return {};

  Writer w(out);
  w.Byte(0xFF);
  w.Byte(kSoi);
  if (info.app0) w.Put(e.app0);
  w.Huffman(0x00, kDcLumaBits, kDcValues);
  w.Huffman(0x10, kAcLumaBits, kAcLumaValues);
  w.Huffman(0x01, kDcChromaBits, kDcValues);
  w.Huffman(0x11, kAcChromaBits, kAcChromaValues);
  if (info.sof0) {
    w.Put(e.sof0);
  } else {
    w.Marker(kSof0, 17);
    w.Byte(8);
    w.Word(p.height);
    w.Word(p.width);
    w.Byte(3);
    // Id, sampling factors and quantization table for each component. Luma is 2x1 for type 0 and
    // 2x2 for any other value; both chroma components are 1x1 and share table 1.
    const uint8_t components[] = {1, static_cast<uint8_t>(p.type == 0 ? 0x21 : 0x22), 0, 2, 0x11, 1, 3, 0x11, 1};
    w.Put(components);
  }
  w.Quant(0, p.tables.luma);
  w.Quant(1, p.tables.chroma);
  if (p.restartInterval) {
    w.Marker(kDri, 4);
    w.Word(p.restartInterval);
  }
  // The scan header has to come last, because the picture's scan data follows it directly.
  if (info.sos) {
    w.Put(e.sos);
  } else {
    w.Put(kBuiltSos);
  }
  info.length = w.Size();
  return info;
}

}  // namespace jpeg
