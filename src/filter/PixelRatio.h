#pragma once
// The pixel aspect ratio of a video stream from its media type.
#include <cstdint>
#include <optional>

#include "platform/dshow/MediaType.h"

struct Ratio {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const Ratio&) const = default;
};

// Divides both by the first of the primes up to 19 that divides both, until none does or one
// of them is below 2.
Ratio ReduceRatio(Ratio r);

struct PixelRatio {
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const PixelRatio&) const = default;
};

// From the picture aspect ratio and the bitmap size of a FORMAT_VideoInfo2 or FORMAT_MPEG2Video
// block (x = picture x times height, y = picture y times width, reduced). None for other
// formats, a short block, or a ratio that does not fit 1..65535 on both sides.
std::optional<PixelRatio> PixelAspectRatioOf(const CMediaType& mt);
