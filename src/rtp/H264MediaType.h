#pragma once
// The three media types an H.264 stream is offered as, with the platform's format-block layouts
// that downstream decoders read byte for byte: MPEG2VIDEOINFO "H264", VIDEOINFOHEADER "H264"
// and VIDEOINFOHEADER "h264".
#include <cstdint>
#include <span>

#include "platform/dshow/MediaType.h"

struct SubSessionDesc;

struct H264Format {
  int32_t width = 0;  // coded size
  int32_t height = 0;
  int32_t cropX = 0;  // horizontal and vertical cropping in samples (headerValue3/4)
  int32_t cropY = 0;
  uint16_t aspectWidth = 1;  // sample aspect ratio
  uint16_t aspectHeight = 1;
  float frameRate = 0.0f;
  int32_t profile = 0;
  int32_t level = 0;
  // The decoder configuration in the SDP layout (16-bit lengths before each set).
  std::span<const uint8_t> config;

  static H264Format From(const SubSessionDesc& description);
};

constexpr int kH264MediaTypeCount = 3;

// index 0 to 2 fill `mt`; 3 and more give VFW_S_NO_MORE_ITEMS and leave it untouched; a
// negative index is E_INVALIDARG.
HRESULT GetH264MediaType(const H264Format& format, int index, CMediaType& mt);
// S_OK for any video type, else S_FALSE.
HRESULT CheckH264MediaType(const AM_MEDIA_TYPE& mt);

// 10,000,000 / frameRate truncated; 0 when the rate is unknown.
REFERENCE_TIME H264AvgTimePerFrame(float frameRate);
// A sample's duration: the same, but 1 when the rate is unknown.
REFERENCE_TIME H264SampleDuration(float frameRate);
// Divides x and y by their common prime factors up to 19 while both are at least 2.
void ReducePictureAspect(uint64_t& x, uint64_t& y);
