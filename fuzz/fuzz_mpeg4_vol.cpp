// The MPEG-4 Visual configuration parser on arbitrary bytes, the session description's hook on
// the same bytes, and the media types built from what they found with those bytes as the
// configuration. Invariants: nothing is read past the bytes; a parsed layer has a 13-bit size
// only when it is rectangular, a time increment of 1 to 16 bits and an aspect ratio without a
// 0; a failed parse leaves no size.
#include <cstdint>
#include <cstdio>
#include <span>

#include "net/SessionManager.h"
#include "rtp/MPEG4HeaderParser.h"
#include "rtp/MPEG4MediaType.h"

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
  MPEG4HeaderParser p;
  const MPEG4VolError error = p.ParseQuietly(bytes);
  Check(p.BitsRead() <= size * 8);
  const MPEG4Vol& v = p.Vol();
  Check(v.aspectWidth != 0 && v.aspectHeight != 0);
  if (error == MPEG4VolError::kNone) {
    Check(v.timeIncrementResolution > 0);
    Check(v.timeIncrementBits >= 1 && v.timeIncrementBits <= 16);
    Check(v.width >= 0 && v.width <= 8191 && v.height >= 0 && v.height <= 8191);
    Check(v.shape == kShapeRectangular || (v.width == 0 && v.height == 0));
  } else {
    Check(v.width == 0 && v.height == 0);
  }

  VideoHeader header;
  const bool parsed = ParseMPEG4VideoHeader(bytes, header);
  Check(parsed == (error == MPEG4VolError::kNone));
  MPEG4Format f;
  f.width = header.width;
  f.height = header.height;
  f.aspectWidth = header.aspectWidth;
  f.aspectHeight = header.aspectHeight;
  f.config = bytes;
  for (const bool mpeg2 : {true, false}) {
    f.offerMpeg2Video = mpeg2;
    for (int i = 0; i <= MPEG4MediaTypeCount(f); ++i) {
      CMediaType mt;
      GetMPEG4MediaType(f, i, mt);
    }
  }
  return 0;
}
