// The H.264 sequence parameter set parser, on a NAL unit as received, and the session
// description's hook on the same bytes read as a configuration, with the media types built
// from whatever it found. Invariants: a parsed picture is at least one crop unit and within
// the largest size of the highest level; the aspect ratio is never 0.
#include <cstdint>
#include <cstdio>
#include <span>

#include "net/SessionManager.h"
#include "rtp/H264MediaType.h"
#include "rtp/H264Sps.h"

namespace {

#define Check(cond)                                                               \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "invariant failed at line %d: %s\n", __LINE__, #cond); \
      __builtin_trap();                                                           \
    }                                                                             \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  H264Sps sps;
  if (ParseH264Sps(bytes, sps) == H264SpsError::kNone) {
    Check(sps.codedWidth >= 16 && sps.codedWidth <= 16880);
    Check(sps.codedHeight >= 16 && sps.codedHeight <= 16880);
    Check(sps.cropLeft >= 0 && sps.cropRight >= 0 && sps.cropTop >= 0 && sps.cropBottom >= 0);
    Check(sps.Width() >= 1 && sps.Height() >= 1);
    Check(sps.sarWidth != 0 && sps.sarHeight != 0);
    Check(sps.chromaFormatIdc <= 3);
  }

  VideoHeader header;
  if (ParseH264VideoHeader(bytes, header)) {
    Check(header.width > header.headerValue3 && header.height > header.headerValue4);
  }
  H264Format f;
  f.width = header.width;
  f.height = header.height;
  f.cropX = header.headerValue3;
  f.cropY = header.headerValue4;
  f.aspectWidth = header.aspectWidth;
  f.aspectHeight = header.aspectHeight;
  f.config = bytes;
  for (int i = 0; i <= kH264MediaTypeCount; ++i) {
    CMediaType mt;
    GetH264MediaType(f, i, mt);
  }
  return 0;
}
