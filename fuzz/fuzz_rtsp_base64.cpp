// Decoding what a peer sends (tunnel, RTCP over the tunnel), and round trips with capacities.
#include <cstdlib>
#include <algorithm>
#include <string_view>
#include <vector>

#include "rtsp/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> decoded = Base64Decode(text);
  if (decoded.size() > size) abort();
  // The first input byte doubles as the capacity, 0 to 255, so outputs that are too small come up
  // often.
  size_t capacity = size > 0 ? data[0] : 0;
  std::vector<uint8_t> out(capacity);
  int n = Base64Decode(out.data(), capacity, text.data(), text.size());
  // The four-iterator form compares lengths as well, so both decoders must give the same bytes and
  // the same count.
  if (n >= 0 && !std::equal(decoded.begin(), decoded.end(), out.begin(), out.begin() + n)) abort();
  // A negative result is allowed only when the full decoding does not fit.
  if (n < 0 && decoded.size() <= capacity) abort();

  for (bool wrap : {false, true}) {
    std::string encoded = Base64Encode(std::span<const uint8_t>(data, size), wrap);
    if (Base64Decode(encoded) != std::vector<uint8_t>(data, data + size)) abort();
  }
  std::vector<char> enc(capacity * 2);
  int m = Base64Encode(enc.data(), enc.size(), data, size);
  // When the buffer version succeeds, its length must match the wrapped encoding, not the
  // unwrapped one.
  if (m >= 0 && static_cast<size_t>(m) != Base64Encode(std::span<const uint8_t>(data, size), true).size()) abort();
  return 0;
}
