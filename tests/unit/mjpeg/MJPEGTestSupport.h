#pragma once
// Fixtures and helpers of the Motion JPEG tests: the recorded packet files, packets built from
// their fields, and JPEG images taken apart into their marker segments.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtp/MJPEGDepacketizer.h"
#include "rtp/RTPPacket.h"

namespace mjpegtest {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<std::unique_ptr<RTPPacket>>;

inline Bytes ReadFixture(const std::string& relative) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/mjpeg/" + relative, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::unique_ptr<RTPPacket> MakePacket(std::span<const uint8_t> bytes) {
  auto p = std::make_unique<RTPPacket>(static_cast<int32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), p->GetData());
  p->SetLength(static_cast<int32_t>(bytes.size()));
  p->MarkReceived();
  if (!p->ParseHeader()) return nullptr;
  return p;
}

// A packet file (tests/fixtures/mjpeg/rtp/): records of a 16-bit big-endian length and one RTP
// packet. The presentation time of each is its RTP timestamp in 100-ns units of 90 kHz.
inline Packets LoadPackets(const std::string& name) {
  const Bytes file = ReadFixture("rtp/" + name);
  Packets packets;
  for (size_t at = 0; at + 2 <= file.size();) {
    const size_t n = size_t{file[at]} << 8 | file[at + 1];
    at += 2;
    if (n > file.size() - at) break;
    auto p = MakePacket(std::span<const uint8_t>(file).subspan(at, n));
    at += n;
    if (!p) continue;
    p->SetPresentationTime(int64_t{p->GetTimestamp()} * 1000 / 9);
    packets.push_back(std::move(p));
  }
  return packets;
}

// The fields of one RTP/JPEG packet.
struct JpegFields {
  uint16_t seq = 1;
  uint32_t ts = 3000;
  bool marker = true;
  uint32_t offset = 0;
  uint8_t type = 1;
  uint8_t q = 50;
  uint8_t width8 = 20;
  uint8_t height8 = 15;
  Bytes restart;     // the 4-byte restart marker header (types 64 and 65)
  Bytes quant;       // the quantization table header and its tables (Q 128 and above, offset 0)
  Bytes scan = {0x12, 0x34, 0x56};
  Bytes extension;   // the header extension body (whole 32-bit words); none when empty
  uint8_t typeSpecific = 0;
};

inline Bytes JpegPayload(const JpegFields& f) {
  Bytes b = {f.typeSpecific, static_cast<uint8_t>(f.offset >> 16), static_cast<uint8_t>(f.offset >> 8),
             static_cast<uint8_t>(f.offset), f.type, f.q, f.width8, f.height8};
  b.insert(b.end(), f.restart.begin(), f.restart.end());
  b.insert(b.end(), f.quant.begin(), f.quant.end());
  b.insert(b.end(), f.scan.begin(), f.scan.end());
  return b;
}

inline std::unique_ptr<RTPPacket> JpegPacket(const JpegFields& f) {
  Bytes d = {static_cast<uint8_t>(0x80 | (f.extension.empty() ? 0 : 0x10)),
             static_cast<uint8_t>((f.marker ? 0x80 : 0) | 26),
             static_cast<uint8_t>(f.seq >> 8),
             static_cast<uint8_t>(f.seq),
             static_cast<uint8_t>(f.ts >> 24),
             static_cast<uint8_t>(f.ts >> 16),
             static_cast<uint8_t>(f.ts >> 8),
             static_cast<uint8_t>(f.ts),
             1,
             2,
             3,
             4};
  if (!f.extension.empty()) {
    const size_t words = (f.extension.size() + 3) / 4;
    for (const uint8_t byte : {uint8_t{0xAB}, uint8_t{0xAC}, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)})
      d.push_back(byte);
    d.insert(d.end(), f.extension.begin(), f.extension.end());
    d.resize(d.size() + words * 4 - f.extension.size(), 0);
  }
  const Bytes payload = JpegPayload(f);
  d.insert(d.end(), payload.begin(), payload.end());
  auto p = MakePacket(d);
  if (p) p->SetPresentationTime(f.ts);
  return p;
}

// The quantization table header with its tables.
inline Bytes QuantHeader(const Bytes& tables, uint8_t precision = 0) {
  Bytes b = {0, precision, static_cast<uint8_t>(tables.size() >> 8), static_cast<uint8_t>(tables.size())};
  b.insert(b.end(), tables.begin(), tables.end());
  return b;
}

struct Segment {
  uint8_t marker = 0;
  Bytes bytes;  // the whole segment, marker included
};

// The marker segments of a JPEG image up to and including SOS; `scan` gets the rest.
inline std::vector<Segment> SplitJpeg(std::span<const uint8_t> jpeg, Bytes* scan = nullptr) {
  std::vector<Segment> segments;
  size_t at = 0;
  while (at + 2 <= jpeg.size() && jpeg[at] == 0xFF) {
    const uint8_t marker = jpeg[at + 1];
    size_t size = 2;
    if (marker != 0xD8 && at + 4 <= jpeg.size()) size += size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    if (size > jpeg.size() - at) break;
    segments.push_back({marker, Bytes(jpeg.begin() + static_cast<ptrdiff_t>(at),
                                      jpeg.begin() + static_cast<ptrdiff_t>(at + size))});
    at += size;
    if (marker == 0xDA) {
      if (scan) scan->assign(jpeg.begin() + static_cast<ptrdiff_t>(at), jpeg.end());
      break;
    }
  }
  return segments;
}

// The JPEG images of a concatenation (each from SOI to EOI).
inline std::vector<Bytes> SplitImages(std::span<const uint8_t> stream) {
  std::vector<Bytes> images;
  size_t start = 0;
  for (size_t i = 0; i + 1 < stream.size(); ++i) {
    if (stream[i] == 0xFF && stream[i + 1] == 0xD9) {
      images.emplace_back(stream.begin() + static_cast<ptrdiff_t>(start), stream.begin() + static_cast<ptrdiff_t>(i + 2));
      start = i + 2;
      ++i;
    }
  }
  return images;
}

// The 64 quantizers of each table a JPEG image defines, by table number (8-bit tables only).
inline std::vector<Bytes> QuantTablesOf(std::span<const uint8_t> jpeg) {
  std::vector<Bytes> tables(4);
  for (const Segment& s : SplitJpeg(jpeg)) {
    if (s.marker != 0xDB) continue;
    for (size_t at = 4; at + 65 <= s.bytes.size(); at += 65) {
      tables[s.bytes[at] & 3].assign(s.bytes.begin() + static_cast<ptrdiff_t>(at + 1),
                                     s.bytes.begin() + static_cast<ptrdiff_t>(at + 65));
    }
  }
  return tables;
}

inline const Segment* Find(const std::vector<Segment>& segments, uint8_t marker) {
  for (const Segment& s : segments) {
    if (s.marker == marker) return &s;
  }
  return nullptr;
}

struct Image {
  Bytes bytes;
  MJPEGFrame frame;
  bool oversize = false;
};

// What the media source does: one buffer per frame, of `capacity` bytes.
inline std::vector<Image> Depacketize(MJPEGDepacketizer& d, const Packets& packets, size_t capacity = 1 << 20) {
  std::vector<Image> images;
  Bytes buffer(capacity);
  d.BeginFrame(buffer);
  for (const auto& p : packets) {
    const MJPEGDepacketizer::Result r = d.Push(*p);
    if (r == MJPEGDepacketizer::Result::kNeedMore) continue;
    const MJPEGFrame& f = d.GetFrame();
    const bool oversize = r == MJPEGDepacketizer::Result::kOversize;
    images.push_back({oversize ? Bytes{} : Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(f.size)), f,
                      oversize});
    d.BeginFrame(buffer);
  }
  return images;
}

}  // namespace mjpegtest
