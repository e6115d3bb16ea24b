#include "MJPEGWriter.h"

namespace tqplay {

bool MJPEGWriter::IsFrame(std::span<const uint8_t> data) const {
  return data.size() >= 2 && data[0] == 0xFF && data[1] == 0xD8;
}

bool MJPEGWriter::Write(std::ostream& out, std::span<const uint8_t> data) {
  // Anything else would stand between two images and break the stream for its readers.
  if (!IsFrame(data)) return static_cast<bool>(out);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace tqplay
