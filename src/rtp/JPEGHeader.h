#pragma once
// The JPEG header a Motion JPEG receiver writes before each picture's scan data (RFC 2435): SOI,
// the standard Huffman tables, the frame header, the quantization tables, a restart interval and
// the scan header; marker segments the sender put into the RTP header extension (APP0, a frame
// header, a scan header) are taken over. Pure functions over bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace jpeg {

// The header never exceeds this; segments from the extension that would not fit are left out.
constexpr size_t kMaxHeader = 2048;

constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSof0 = 0xC0;
constexpr uint8_t kDht = 0xC4;
constexpr uint8_t kDqt = 0xDB;
constexpr uint8_t kDri = 0xDD;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kApp0 = 0xE0;

// 64 quantizers in zigzag order, the order of a DQT segment.
using QuantTable = std::array<uint8_t, 64>;
struct QuantTables {
  QuantTable luma{};
  QuantTable chroma{};
  bool operator==(const QuantTables&) const = default;
};

// The natural (row by row) index of each zigzag position.
extern const std::array<uint8_t, 64> kZigzag;

// The tables of RFC 2435 for a Q below 128: the JPEG standard's example tables scaled by Q
// (clamped to 1..99), each entry within 1..255.
QuantTables TablesFromQ(int q);

// Walks a sequence of marker segments from the first byte and finds `marker`: position is its
// first byte (the 0xFF), size the bytes of it and of the segments with the same marker directly
// after it. False when the bytes are fewer than 6, when a segment does not start with 0xFF or
// runs past the end, when a length is below 2, or at an EOI before the marker. Markers without
// a length (SOI, RSTn, TEM) are stepped over, and so are fill bytes; either ends a run.
bool FindMarker(std::span<const uint8_t> bytes, uint8_t marker, size_t& position, size_t& size);

// The marker segments of an RTP header extension body that the header can take over; each is
// empty when absent or unusable.
struct ExtensionSegments {
  std::span<const uint8_t> app0;  // one or more APP0 segments
  std::span<const uint8_t> sof0;  // one baseline frame header, 8-bit, components using tables 0 and 1
  std::span<const uint8_t> sos;   // one scan header of the frame's components
  bool refused = false;           // a segment was there but not usable
};
ExtensionSegments ReadExtension(std::span<const uint8_t> body);

// The picture size of a frame header segment (FF C0 ...); false when it is too short.
bool FrameHeaderSize(std::span<const uint8_t> sof0, uint16_t& width, uint16_t& height);
// The JFIF densities (X and Y) of an APP0 segment: the pixel aspect ratio. False without the
// JFIF identifier or with a density of 0.
bool JfifDensities(std::span<const uint8_t> app0, uint16_t& x, uint16_t& y);

struct HeaderParams {
  uint8_t type = 1;              // 0 (4:2:2) or 1 (4:2:0); the restart types as these
  uint16_t width = 0;            // for the built frame header
  uint16_t height = 0;
  uint16_t restartInterval = 0;  // a DRI segment when not 0
  QuantTables tables;
  ExtensionSegments extension;
};

struct HeaderInfo {
  size_t length = 0;
  bool app0 = false;        // the header holds the extension's APP0 segments
  bool sof0 = false;        // ... its frame header
  bool sos = false;         // ... its scan header
  bool leftOut = false;     // an extension segment did not fit and was left out
};

// Writes the header into out; its length, 0 when out is too small (then nothing is promised
// about out). Never more than kMaxHeader bytes.
HeaderInfo BuildHeader(const HeaderParams& params, std::span<uint8_t> out);

}  // namespace jpeg
