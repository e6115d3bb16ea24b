/*
 * Parses the input as an RTP-Info value and aborts if an entry's url is longer than the whole
 * input.
 */
#include <cstdlib>
#include <string_view>

#include "rtsp/RTSPHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto entries = rtsp::ParseRtpInfo(value);
  for (const auto& e : entries)
    if (e.url.size() > size) abort();
  return 0;
}
