#pragma once
// Fixtures and helpers of the H.264 tests.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtp/H264Depacketizer.h"
#include "rtp/RTPPacket.h"

namespace h264test {

inline std::vector<uint8_t> ReadFixture(const std::string& relative) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/h264/" + relative, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::unique_ptr<RTPPacket> MakePacket(std::span<const uint8_t> bytes) {
  auto p = std::make_unique<RTPPacket>(static_cast<int32_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), p->GetData());
  p->SetLength(static_cast<int32_t>(bytes.size()));
  if (!p->ParseHeader()) return nullptr;
  return p;
}

// A packet file: records of a 16-bit big-endian length and one RTP packet. The presentation
// time of each packet is its RTP timestamp in 100-ns units of the 90 kHz clock.
inline std::vector<std::unique_ptr<RTPPacket>> LoadPackets(const std::string& name) {
  const std::vector<uint8_t> file = ReadFixture("rtp/" + name);
  std::vector<std::unique_ptr<RTPPacket>> packets;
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

// A packet built from its fields.
inline std::unique_ptr<RTPPacket> Packet(uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> payload) {
  std::vector<uint8_t> d = {0x80,
                            static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            static_cast<uint8_t>(ts >> 24),
                            static_cast<uint8_t>(ts >> 16),
                            static_cast<uint8_t>(ts >> 8),
                            static_cast<uint8_t>(ts),
                            1,
                            2,
                            3,
                            4};
  d.insert(d.end(), payload.begin(), payload.end());
  auto p = MakePacket(d);
  p->SetPresentationTime(ts);
  return p;
}

struct Unit {
  std::vector<uint8_t> bytes;
  int64_t time = 0;
  bool sync = false;
  bool discontinuity = false;
  bool damaged = false;
};

// What the media source does with its packets: one buffer per access unit, a packet that
// completes the previous unit is pushed again into the next buffer.
inline std::vector<Unit> Run(H264Depacketizer& d, const std::vector<std::unique_ptr<RTPPacket>>& packets,
                             size_t capacity = 1 << 20) {
  std::vector<Unit> units;
  std::vector<uint8_t> buffer(capacity);
  d.BeginUnit(buffer);
  for (const auto& p : packets) {
    for (;;) {
      const H264Depacketizer::Result r = d.Push(*p);
      if (r == H264Depacketizer::Result::kNeedMore) break;
      const H264AccessUnit& u = d.GetUnit();
      units.push_back({std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(u.size)), u.time,
                       u.syncPoint, u.discontinuity, u.damaged});
      d.BeginUnit(buffer);
      if (r == H264Depacketizer::Result::kUnit) break;
    }
  }
  return units;
}

// The NAL units of an Annex B byte stream (3- or 4-byte start codes).
inline std::vector<std::vector<uint8_t>> SplitAnnexB(std::span<const uint8_t> s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  std::vector<std::vector<uint8_t>> nals;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;  // the zero byte of a 4-byte start code
    nals.emplace_back(s.begin() + static_cast<ptrdiff_t>(starts[k]), s.begin() + static_cast<ptrdiff_t>(end));
  }
  return nals;
}

inline std::vector<int> NalTypes(std::span<const uint8_t> annexB) {
  std::vector<int> types;
  for (const auto& n : SplitAnnexB(annexB)) types.push_back(n.empty() ? -1 : n[0] & 0x1F);
  return types;
}

}  // namespace h264test
