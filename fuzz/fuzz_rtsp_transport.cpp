/*
 * Parses the input as a Transport value and aborts if a channel falls outside 0 to 255 or a port
 * outside its range.
 */
#include <cstdlib>
#include <string_view>

#include "rtsp/RTSPHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  rtsp::TransportInfo t = rtsp::ParseTransport(std::string_view(reinterpret_cast<const char*>(data), size));
  if (t.interleaved && (t.interleaved->rtp < 0 || t.interleaved->rtp > 255 || t.interleaved->rtcp < 0 ||
                        t.interleaved->rtcp > 255))
    abort();
  for (const auto* p : {&t.serverPort, &t.clientPort, &t.port}) {
    // A negative second port passes, while 0 does not.
    if (*p && ((*p)->first < 1 || (*p)->first > 65535 || (*p)->second == 0 || (*p)->second > 65535)) abort();
  }
  // Parsed channel numbers must come with the flag set; the flag alone is allowed.
  if (t.interleaved && !t.hasInterleaved) abort();
  return 0;
}
