#pragma once
// Motion JPEG as its images one after the other (.mjpeg), which players read as a JPEG stream.
// Each sample of the pin is one whole JPEG image.
#include <cstdint>
#include <span>

#include "StreamWriter.h"

namespace tqplay {

class MJPEGWriter : public IStreamWriter {
 public:
  // A frame is a JPEG image: it starts with SOI.
  bool IsFrame(std::span<const uint8_t> data) const override;
  bool Write(std::ostream& out, std::span<const uint8_t> data) override;
};

}  // namespace tqplay
