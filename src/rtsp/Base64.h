#pragma once
// Base64 (RFC 4648 alphabet, "=" padding), used by Basic credentials, the HTTP tunnel and RTCP
// over the tunnel.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// With wrapLines, "\r\n" follows every 72 characters unless the group that completed the line
// was the final, padded one. Basic credentials need one line: wrapLines false.
std::string Base64Encode(std::span<const uint8_t> in, bool wrapLines);
inline std::string Base64Encode(std::string_view in, bool wrapLines) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()), wrapLines);
}
// Characters outside the alphabet (line breaks included) are skipped; "=" ends the input after
// the group in progress; a lone final character yields nothing.
std::vector<uint8_t> Base64Decode(std::string_view in);

// Buffer forms (wrapped encoding). Both return the count written, or -1 (nothing useful written)
// when the result would not fit in capacity.
int Base64Encode(char* out, size_t capacity, const uint8_t* in, size_t length);
int Base64Decode(uint8_t* out, size_t capacity, const char* in, size_t length);
