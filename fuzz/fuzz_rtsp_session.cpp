#include <cstdlib>
#include <string_view>

#include "rtsp/RTSPHeaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = rtsp::ParseSession(std::string_view(reinterpret_cast<const char*>(data), size));
  int32_t ms = rtsp::KeepAliveIntervalMs(s ? s->timeoutSec : std::nullopt);
  if (ms < 1000 || ms > 3600000) abort();
  if (s) {
    // The id is echoed in every request: no blanks, no control characters, no separator.
    if (s->id.empty()) abort();
    for (char c : s->id)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == ';') abort();
  }
  return 0;
}
