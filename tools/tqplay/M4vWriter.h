#pragma once
// MPEG-4 Visual as an elementary stream (.m4v). The decoder configuration (visual object
// sequence ... video object layer headers) travels in the media type's sequence header, not
// as a sample; the file must begin with it, so it is written before the first sample unless
// that sample starts with a configuration of its own.
#include <cstdint>
#include <span>
#include <vector>

#include "StreamWriter.h"

namespace tqplay {

// Whether the bytes begin with a visual object sequence, visual object, video object or video
// object layer start code.
bool StartsWithMPEG4Configuration(std::span<const uint8_t> data);

class M4vWriter : public IStreamWriter {
 public:
  explicit M4vWriter(const AM_MEDIA_TYPE& mt);
  // A frame holds a VOP.
  bool IsFrame(std::span<const uint8_t> data) const override;
  bool Write(std::ostream& out, std::span<const uint8_t> data) override;

 private:
  std::vector<uint8_t> config_;
  bool started_ = false;
};

}  // namespace tqplay
