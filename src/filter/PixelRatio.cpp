/*
 * Derives a pixel aspect ratio by multiplying the picture ratio crosswise with the bitmap size and
 * cancelling small common primes.
 */
#include "filter/PixelRatio.h"

#include <cstring>

Ratio ReduceRatio(Ratio r) {
  static constexpr int64_t kPrimes[] = {2, 3, 5, 7, 11, 13, 17, 19};
  // Zero is divisible by every prime, so without this bound a pair of zeros would loop forever.
  while (r.x >= 2 && r.y >= 2) {
    bool divided = false;
    for (const int64_t p : kPrimes) {
      if (r.x % p == 0 && r.y % p == 0) {
        r.x /= p;
        r.y /= p;
        divided = true;
        // Starts again at 2, so repeated factors cancel too: 17280:12960 (16:9 at 1440 x 1080)
        // ends as 4:3.
        break;
      }
    }
    if (!divided) break;
  }
  return r;
}

std::optional<PixelRatio> PixelAspectRatioOf(const CMediaType& mt) {
  if (mt.formattype != FORMAT_VideoInfo2 && mt.formattype != FORMAT_MPEG2Video) return std::nullopt;
  if (!mt.Format() || mt.FormatLength() < sizeof(VIDEOINFOHEADER2)) return std::nullopt;
  VIDEOINFOHEADER2 info;
  std::memcpy(&info, mt.Format(), sizeof info);  // the block need not be aligned
  // 64 bits: both factors come from stream headers.
  const Ratio reduced = ReduceRatio({static_cast<int64_t>(info.dwPictAspectRatioX) * info.bmiHeader.biHeight,
                                     static_cast<int64_t>(info.dwPictAspectRatioY) * info.bmiHeader.biWidth});
  // A top-down bitmap's negative height ends here as well.
  if (reduced.x < 1 || reduced.y < 1 || reduced.x > 0xFFFF || reduced.y > 0xFFFF) return std::nullopt;
  return PixelRatio{static_cast<uint16_t>(reduced.x), static_cast<uint16_t>(reduced.y)};
}
