/*
 * Parses the input as a Range value and aborts unless the start is at least 0 and the end is
 * non-negative or exactly -1.
 */
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "rtsp/RTSPHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = rtsp::ParseRange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r) {
    // The negated comparison also rejects a NaN start.
    if (!(r->start >= 0.0) || std::isnan(r->end) || (r->end < 0.0 && r->end != -1.0)) abort();
    (void)rtsp::FormatNpt(r->start);
  }
  return 0;
}
