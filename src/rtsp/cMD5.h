#pragma once
// MD5 (RFC 1321) in its hexadecimal form, for Digest answers and the RTCP sender. Use a fresh
// object per computation; nothing carries over between objects.
#include <string_view>

class cMD5 {
 public:
  cMD5();
  virtual ~cMD5();
  cMD5(const cMD5&) = delete;
  cMD5& operator=(const cMD5&) = delete;

  // The digest of the bytes of text (without its terminator) as 32 lowercase hexadecimal
  // characters; valid until the next computation on this object. Empty when the digest could
  // not be computed (no MD5 in the platform's cryptography).
  const char* HexDigest(const char* text);
  const char* HexDigest(std::string_view bytes);

 private:
  char hex_[33];
};
