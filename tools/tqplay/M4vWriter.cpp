#include "M4vWriter.h"

#include "AnnexBWriter.h"

namespace tqplay {

namespace {

bool Put(std::ostream& out, std::span<const uint8_t> bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool StartsWithMPEG4Configuration(std::span<const uint8_t> data) {
  if (data.size() < 4 || data[0] != 0 || data[1] != 0 || data[2] != 1) return false;
  const uint8_t code = data[3];
  return code <= 0x2F || code == 0xB0 || code == 0xB5;
}

M4vWriter::M4vWriter(const AM_MEDIA_TYPE& mt) {
  const std::span<const uint8_t> header = SequenceHeaderOf(mt);
  config_.assign(header.begin(), header.end());
}

bool M4vWriter::IsFrame(std::span<const uint8_t> data) const {
  for (size_t i = 0; i + 3 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) return true;
  }
  return false;
}

bool M4vWriter::Write(std::ostream& out, std::span<const uint8_t> data) {
  if (!started_) {
    started_ = true;
    if (!StartsWithMPEG4Configuration(data) && !Put(out, config_)) return false;
  }
  return Put(out, data);
}

}  // namespace tqplay
