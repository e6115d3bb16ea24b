#include "AnnexBWriter.h"

#include <cstddef>
#include <cstring>

namespace tqplay {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 1};
constexpr uint8_t kNalSps = 7;

bool Put(std::ostream& out, std::span<const uint8_t> bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

std::vector<uint8_t> NalUnitTypes(std::span<const uint8_t> annexB) {
  std::vector<uint8_t> types;
  for (size_t i = 0; i + 3 < annexB.size(); ++i) {
    if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
      types.push_back(annexB[i + 3] & 0x1F);
      i += 3;
    }
  }
  return types;
}

std::vector<uint8_t> LengthPrefixedToAnnexB(std::span<const uint8_t> header) {
  std::vector<uint8_t> out;
  size_t at = 0;
  while (at + 2 <= header.size()) {
    const size_t length = static_cast<size_t>(header[at]) << 8 | header[at + 1];
    at += 2;
    if (length == 0 || length > header.size() - at) break;
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), header.begin() + static_cast<ptrdiff_t>(at),
               header.begin() + static_cast<ptrdiff_t>(at + length));
    at += length;
  }
  return out;
}

std::span<const uint8_t> SequenceHeaderOf(const AM_MEDIA_TYPE& mt) {
  constexpr size_t kHeaderAt = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  if (mt.formattype != FORMAT_MPEG2Video || mt.pbFormat == nullptr || mt.cbFormat < kHeaderAt) return {};
  DWORD length = 0;
  std::memcpy(&length, mt.pbFormat + offsetof(MPEG2VIDEOINFO, cbSequenceHeader), sizeof length);
  if (length > mt.cbFormat - kHeaderAt) return {};
  return {mt.pbFormat + kHeaderAt, length};
}

AnnexBWriter::AnnexBWriter(const AM_MEDIA_TYPE& mt) : parameterSets_(LengthPrefixedToAnnexB(SequenceHeaderOf(mt))) {}

bool AnnexBWriter::IsFrame(std::span<const uint8_t> data) const {
  for (const uint8_t type : NalUnitTypes(data)) {
    if (type >= 1 && type <= 5) return true;
  }
  return false;
}

bool AnnexBWriter::Write(std::ostream& out, std::span<const uint8_t> data) {
  if (!started_) {
    started_ = true;
    const std::vector<uint8_t> types = NalUnitTypes(data);
    if ((types.empty() || types.front() != kNalSps) && !Put(out, parameterSets_)) return false;
  }
  return Put(out, data);
}

}  // namespace tqplay
