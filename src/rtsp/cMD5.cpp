/*
 * Turns bytes into MD5 hex text held in the object, which wipes that text on destruction.
 */
#include "rtsp/cMD5.h"

#include <cstdint>

#include "platform/crypto/Crypto.h"

cMD5::cMD5() : hex_{} {}

cMD5::~cMD5() {
  // A digest of user:realm:password stands in for the password.
  SecureZero(hex_, sizeof hex_);
}

const char* cMD5::HexDigest(const char* text) { return HexDigest(std::string_view(text ? text : "")); }

const char* cMD5::HexDigest(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint8_t digest[kMd5Bytes];
  // Cleared first, so a failed computation cannot return the previous digest.
  hex_[0] = '\0';
  if (!Md5Digest(bytes.data(), bytes.size(), digest)) return hex_;
  for (unsigned i = 0; i < 16; ++i) {
    // High half first: byte 0x3f becomes "3f".
    hex_[2 * i] = kDigits[digest[i] >> 4];
    hex_[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  hex_[32] = '\0';
  SecureZero(digest, sizeof digest);
  return hex_;
}
