#pragma once
// The H.264 sequence parameter set, read as far as the sample aspect ratio: picture size,
// cropping, aspect ratio, profile and level. Emulation-prevention bytes are removed first, every
// field is read through a bounded BitReader and every loop count is checked against the limits
// of the standard, so a truncated or hostile set fails cleanly.
#include <cstddef>
#include <cstdint>
#include <span>

struct VideoHeader;

enum class H264SpsError : uint8_t {
  kNone = 0,
  kNotSps,      // empty, or a NAL unit of another type
  kTruncated,   // ends before the fields that are read
  kOutOfRange,  // a value outside what the standard allows
};
const char* H264SpsErrorText(H264SpsError error);

struct H264Sps {
  int32_t profileIdc = 0;
  uint8_t constraintFlags = 0;
  int32_t levelIdc = 0;
  uint32_t spsId = 0;
  uint32_t chromaFormatIdc = 1;  // 4:2:0 unless a high profile says otherwise
  bool separateColourPlane = false;
  uint32_t bitDepthLuma = 8;
  uint32_t bitDepthChroma = 8;
  bool scalingMatrixPresent = false;
  uint32_t log2MaxFrameNum = 4;
  uint32_t picOrderCntType = 0;
  uint32_t maxNumRefFrames = 0;
  uint32_t widthInMbs = 0;
  uint32_t heightInMapUnits = 0;
  bool frameMbsOnly = true;
  // Coded size and cropping, in luma samples.
  int32_t codedWidth = 0;
  int32_t codedHeight = 0;
  int32_t cropLeft = 0;
  int32_t cropRight = 0;
  int32_t cropTop = 0;
  int32_t cropBottom = 0;
  bool vuiPresent = false;
  int32_t aspectRatioIdc = -1;  // -1 when the set gives none
  // Sample aspect ratio; 1:1 when unspecified, reserved or given as 0.
  uint16_t sarWidth = 1;
  uint16_t sarHeight = 1;

  int32_t Width() const { return codedWidth - cropLeft - cropRight; }
  int32_t Height() const { return codedHeight - cropTop - cropBottom; }
};

// nal: one NAL unit with its header byte, as carried on the wire (with emulation prevention).
// On failure `sps` holds the fields read before it.
H264SpsError ParseH264Sps(std::span<const uint8_t> nal, H264Sps& sps);

// Copies in to out without the emulation-prevention bytes (the 03 of each 00 00 03); out must
// hold in.size() bytes. Returns the count written.
size_t RemoveEmulationPrevention(std::span<const uint8_t> in, uint8_t* out);

// The record fields of the session description from a parsed set.
void FillVideoHeader(const H264Sps& sps, VideoHeader& out);

// The session description's picture-size hook: reads the first sequence parameter set of a
// configuration in the SDP layout (16-bit big-endian length, then the set, repeated). width and
// height are the coded size, headerValue3/4 the horizontal and vertical cropping in samples.
bool ParseH264VideoHeader(std::span<const uint8_t> config, VideoHeader& out);
