/*
 * Computes an MD5 digest through OpenSSL's EVP interface and keeps its hexadecimal text in hex_,
 * which HexDigest returns by pointer and the next call overwrites.
 */
#include "rtsp/cMD5.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

cMD5::cMD5() : context_(EVP_MD_CTX_new()), hex_{} {}

cMD5::~cMD5() {
  EVP_MD_CTX_free(context_);
  // A digest of user:realm:password stands in for the password.
  OPENSSL_cleanse(hex_, sizeof hex_);
}

const char* cMD5::HexDigest(const char* text) { return HexDigest(std::string_view(text ? text : "")); }

const char* cMD5::HexDigest(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Emptied first, so that a failure below returns an empty string and not the previous digest.
  hex_[0] = '\0';
  if (!context_ || EVP_DigestInit_ex(context_, EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != 16) {
    return hex_;
  }
  for (unsigned i = 0; i < 16; ++i) {
    // A byte 0xa7 becomes 'a' then '7'; the last byte fills places 30 and 31.
    hex_[2 * i] = kDigits[digest[i] >> 4];
    hex_[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  hex_[32] = '\0';
  OPENSSL_cleanse(digest, sizeof digest);
  return hex_;
}
