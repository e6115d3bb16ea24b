#pragma once
// H.264 as an Annex B elementary stream (.h264). The pin delivers Annex B access units, and
// the parameter sets as a sample of their own at the start and after each discontinuity; the
// file must begin with the parameter sets, so when the first sample does not, those of the
// media type's sequence header are written before it.
#include <cstdint>
#include <span>
#include <vector>

#include "StreamWriter.h"

namespace tqplay {

// The types of the NAL units after each 00 00 01 start code.
std::vector<uint8_t> NalUnitTypes(std::span<const uint8_t> annexB);

// A sequence header of 16-bit big-endian lengths before each parameter set (the layout of the
// MPEG2VIDEOINFO block) as Annex B; a set whose length runs past the end is dropped with all
// that follow.
std::vector<uint8_t> LengthPrefixedToAnnexB(std::span<const uint8_t> header);

// The sequence header of an MPEG2VIDEOINFO format block; empty for any other format, or a
// block too short for the length it states.
std::span<const uint8_t> SequenceHeaderOf(const AM_MEDIA_TYPE& mt);

class AnnexBWriter : public IStreamWriter {
 public:
  explicit AnnexBWriter(const AM_MEDIA_TYPE& mt);
  // A frame holds a coded slice (NAL types 1 to 5).
  bool IsFrame(std::span<const uint8_t> data) const override;
  bool Write(std::ostream& out, std::span<const uint8_t> data) override;

 private:
  std::vector<uint8_t> parameterSets_;  // Annex B, from the media type
  bool started_ = false;
};

}  // namespace tqplay
