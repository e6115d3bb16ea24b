/*
 * Turns bytes into Base64 text and back. One decoding loop serves both decoders: it hands each
 * finished group to a callback, which appends to a vector or, for a caller's buffer, returns false
 * to stop once the group would not fit. The encoder for a caller's buffer builds the whole wrapped
 * string first and copies it only when it fits. Nothing is kept between calls.
 */
#include "rtsp/Base64.h"

#include <climits>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t kLineChars = 72;

int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Calls emit(bytes, count) per group of up to three decoded bytes.
template <typename Emit>
bool DecodeGroups(std::string_view in, Emit&& emit) {
  uint32_t acc = 0;
  int have = 0;
  for (unsigned char c : in) {
    if (c == '=') break;
    int v = DecodeChar(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      uint8_t b[3] = {static_cast<uint8_t>(acc >> 16), static_cast<uint8_t>(acc >> 8), static_cast<uint8_t>(acc)};
      if (!emit(b, 3)) return false;
      acc = 0;
      have = 0;
    }
  }
  if (have >= 2) {
    // A short last group is moved up to where a full one would sit, and have characters give have
    // - 1 bytes. "TQ" leaves 19 * 64 + 16 = 1232; shifted by 12 bits that is 0x4D0000, so the one
    // byte emitted is 0x4D, "M".
    acc <<= 6 * (4 - have);
    uint8_t b[3] = {static_cast<uint8_t>(acc >> 16), static_cast<uint8_t>(acc >> 8), static_cast<uint8_t>(acc)};
    if (!emit(b, static_cast<size_t>(have - 1))) return false;
  }
  return true;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> in, bool wrapLines) {
  std::string out;
  // The exact final size: 54 input bytes make one line of 72 characters, so 55 bytes need 76
  // characters and one line break, 78 in all.
  out.reserve((in.size() + 2) / 3 * 4 + (wrapLines ? in.size() / 54 * 2 : 0));
  size_t lineChars = 0;
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = in.size() - i < 3 ? in.size() - i : 3;
    uint32_t acc = static_cast<uint32_t>(in[i]) << 16;
    if (n > 1) acc |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (n > 2) acc |= in[i + 2];
    out += kAlphabet[(acc >> 18) & 63];
    out += kAlphabet[(acc >> 12) & 63];
    out += n > 1 ? kAlphabet[(acc >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[acc & 63] : '=';
    lineChars += 4;
    if (wrapLines && lineChars == kLineChars) {
      lineChars = 0;
      if (n == 3) out += "\r\n";
    }
  }
  return out;
}

std::vector<uint8_t> Base64Decode(std::string_view in) {
  std::vector<uint8_t> out;
  out.reserve(in.size() / 4 * 3 + 3);
  DecodeGroups(in, [&](const uint8_t* b, size_t n) {
    out.insert(out.end(), b, b + n);
    return true;
  });
  return out;
}

int Base64Encode(char* out, size_t capacity, const uint8_t* in, size_t length) {
  std::string s = Base64Encode(std::span<const uint8_t>(in, length), true);
  if (s.size() > capacity || s.size() > INT_MAX) return -1;
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return static_cast<int>(s.size());
}

int Base64Decode(uint8_t* out, size_t capacity, const char* in, size_t length) {
  size_t written = 0;
  bool ok = DecodeGroups(std::string_view(in, length), [&](const uint8_t* b, size_t n) {
    // written never exceeds capacity, so the subtraction cannot wrap. Groups copied before a
    // refusal stay in the buffer.
    if (n > capacity - written) return false;
    std::memcpy(out + written, b, n);
    written += n;
    return true;
  });
  if (!ok || written > INT_MAX) return -1;
  return static_cast<int>(written);
}
