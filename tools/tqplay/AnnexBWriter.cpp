#include "AnnexBWriter.h"

#include <cstddef>
#include <cstring>
#include <optional>

namespace tqplay {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 1};
constexpr uint8_t kNalSps = 7;

bool Put(std::ostream& out, std::span<const uint8_t> bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Calls visit(type) for the NAL unit after each 00 00 01 start code, in order, until it returns
// true; returns whether one did. Allocates nothing, so that a sample is looked at only as far as
// its first slice.
template <class Visit>
bool FindNalType(std::span<const uint8_t> annexB, Visit visit) {
  const uint8_t* const begin = annexB.data();
  const size_t size = annexB.size();
  size_t i = 0;
  while (i + 3 < size) {
    // The third byte of a start code is its 01: look for those, then check the zeros before.
    const void* one = std::memchr(begin + i + 2, 1, size - 3 - i);
    if (!one) break;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(one) - begin);
    if (begin[at - 1] == 0 && begin[at - 2] == 0) {
      if (visit(static_cast<uint8_t>(begin[at + 1] & 0x1F))) return true;
      i = at + 2;
    } else {
      i = at - 1;
    }
  }
  return false;
}

}  // namespace

std::vector<uint8_t> NalUnitTypes(std::span<const uint8_t> annexB) {
  std::vector<uint8_t> types;
  FindNalType(annexB, [&](uint8_t type) {
    types.push_back(type);
    return false;
  });
  return types;
}

namespace {

// The type of the first NAL unit; none without a start code.
std::optional<uint8_t> FirstNalType(std::span<const uint8_t> annexB) {
  std::optional<uint8_t> first;
  FindNalType(annexB, [&](uint8_t type) {
    first = type;
    return true;
  });
  return first;
}

}  // namespace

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
  return FindNalType(data, [](uint8_t type) { return type >= 1 && type <= 5; });
}

bool AnnexBWriter::Write(std::ostream& out, std::span<const uint8_t> data) {
  if (!started_) {
    started_ = true;
    if (FirstNalType(data) != kNalSps && !Put(out, parameterSets_)) return false;
  }
  return Put(out, data);
}

}  // namespace tqplay
