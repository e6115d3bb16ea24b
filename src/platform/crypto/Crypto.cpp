#include "platform/crypto/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>

namespace {
bool Digest(const EVP_MD* md, const void* data, size_t size, uint8_t* out, unsigned expected) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = md && EVP_Digest(data, size, digest, &length, md, nullptr) == 1 && length == expected;
  for (unsigned i = 0; ok && i < expected; ++i) out[i] = digest[i];
  OPENSSL_cleanse(digest, sizeof digest);
  return ok;
}
}  // namespace

bool Md5Digest(const void* data, size_t size, uint8_t (&digest)[kMd5Bytes]) {
  return Digest(EVP_md5(), data, size, digest, kMd5Bytes);
}

bool Sha256Digest(const void* data, size_t size, uint8_t (&digest)[kSha256Bytes]) {
  return Digest(EVP_sha256(), data, size, digest, kSha256Bytes);
}

bool RandomBytes(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  // Without the kernel's source, OpenSSL's generator.
  return got == size || RAND_bytes(bytes, static_cast<int>(size)) == 1;
}

void SecureZero(void* data, size_t size) { OPENSSL_cleanse(data, size); }
