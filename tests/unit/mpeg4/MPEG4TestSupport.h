#pragma once
// Fixtures and helpers of the MPEG-4 Visual tests.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rtp/MPEG4Depacketizer.h"
#include "platform/registry/Registry.h"
#include "rtp/RTPPacket.h"

namespace mpeg4test {

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFixture(const std::string& relative) {
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/mpeg4/" + relative, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string ReadText(const std::string& relative) {
  const Bytes b = ReadFixture(relative);
  return std::string(b.begin(), b.end());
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
  const Bytes file = ReadFixture("rtp/" + name);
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

// A packet built from its fields; its presentation time is its timestamp.
inline std::unique_ptr<RTPPacket> Packet(uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
  Bytes d = {0x80,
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

struct Frame {
  Bytes bytes;
  int64_t time = 0;
  bool sync = false;
  bool discontinuity = false;
};

// What the media source does with its packets: one buffer per frame, a packet that completes
// the previous frame is pushed again into the next buffer.
inline std::vector<Frame> Run(MPEG4Depacketizer& d, const std::vector<std::unique_ptr<RTPPacket>>& packets,
                              size_t capacity = 1 << 20) {
  std::vector<Frame> frames;
  Bytes buffer(capacity);
  d.BeginFrame(buffer);
  for (const auto& p : packets) {
    for (;;) {
      const MPEG4Depacketizer::Result r = d.Push(*p);
      if (r == MPEG4Depacketizer::Result::kNeedMore) break;
      const MPEG4Frame& f = d.GetFrame();
      frames.push_back({Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(f.size)), f.time, f.syncPoint,
                        f.discontinuity});
      d.BeginFrame(buffer);
      if (r == MPEG4Depacketizer::Result::kFrame) break;
    }
  }
  return frames;
}

// The frames of an elementary stream: each VOP with the headers before it. Data inside a VOP
// holds no start code, so a frame ends at the first start code after its VOP's.
inline std::vector<Bytes> SplitFrames(std::span<const uint8_t> s) {
  std::vector<size_t> codes;
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) codes.push_back(i);
  }
  std::vector<Bytes> frames;
  size_t start = 0;
  for (size_t k = 0; k < codes.size(); ++k) {
    if (s[codes[k] + 3] != 0xB6) continue;
    const size_t end = k + 1 < codes.size() ? codes[k + 1] : s.size();
    frames.emplace_back(s.begin() + static_cast<ptrdiff_t>(start), s.begin() + static_cast<ptrdiff_t>(end));
    start = end;
  }
  return frames;
}

// vop_coding_type of a frame's first VOP: 0 I, 1 P; -1 without one.
inline int VopType(std::span<const uint8_t> frame) {
  for (size_t i = 0; i + 4 < frame.size(); ++i) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 && frame[i + 3] == 0xB6) return frame[i + 4] >> 6;
  }
  return -1;
}

// Bits written most significant first, for headers built field by field.
class BitWriter {
 public:
  BitWriter& Put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
    return *this;
  }
  // next_start_code(): a 0 bit, then 1 bits up to the byte boundary (a whole byte when aligned).
  BitWriter& Stuff() {
    Put(0, 1);
    while (used_ != 0) Put(1, 1);
    return *this;
  }
  BitWriter& StartCode(uint8_t value) {
    for (uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{1}, value}) Put(b, 8);
    return *this;
  }
  BitWriter& Raw(const Bytes& b) {
    for (uint8_t x : b) Put(x, 8);
    return *this;
  }
  const Bytes& Get() const { return bytes_; }

 private:
  Bytes bytes_;
  int used_ = 0;
};

// A registry of its own (TQ_REGISTRY_DIR) in a temporary directory, removed at the end.
class ScopedRegistry {
 public:
  ScopedRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tq-mpeg4-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
  }
  ~ScopedRegistry() {
    unsetenv("TQ_REGISTRY_DIR");
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  ScopedRegistry(const ScopedRegistry&) = delete;
  ScopedRegistry& operator=(const ScopedRegistry&) = delete;
  const std::filesystem::path& Dir() const { return dir_; }

  // Registers `module` as the in-process server of the class id ("{...}").
  bool Register(const std::string& clsid, const std::string& module) {
    const std::string path = "CLSID\\" + clsid + "\\InprocServer32";
    HKEY key = nullptr;
    if (RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      return false;
    }
    const LONG rc = RegSetValueEx(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                                  static_cast<DWORD>(module.size() + 1));
    RegCloseKey(key);
    return rc == ERROR_SUCCESS;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace mpeg4test
