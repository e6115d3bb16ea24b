#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "platform/crypto/Crypto.h"

namespace {

// Opened once and shared: an algorithm handle may be used from any thread.
BCRYPT_ALG_HANDLE Provider(const wchar_t* algorithm) {
  BCRYPT_ALG_HANDLE handle = nullptr;
  if (BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0) < 0) return nullptr;
  return handle;
}

bool Digest(BCRYPT_ALG_HANDLE provider, const void* data, size_t size, uint8_t* out, ULONG length) {
  if (!provider || size > ULONG_MAX) return false;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0) < 0) return false;
  const bool ok =
      BCryptHashData(hash, static_cast<PUCHAR>(const_cast<void*>(data)), static_cast<ULONG>(size), 0) >= 0 &&
      BCryptFinishHash(hash, out, length, 0) >= 0;
  BCryptDestroyHash(hash);
  return ok;
}

}  // namespace

bool Md5Digest(const void* data, size_t size, uint8_t (&digest)[kMd5Bytes]) {
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_MD5_ALGORITHM);
  return Digest(provider, data, size, digest, kMd5Bytes);
}

bool Sha256Digest(const void* data, size_t size, uint8_t (&digest)[kSha256Bytes]) {
  static const BCRYPT_ALG_HANDLE provider = Provider(BCRYPT_SHA256_ALGORITHM);
  return Digest(provider, data, size, digest, kSha256Bytes);
}

bool RandomBytes(void* out, size_t size) {
  auto* bytes = static_cast<PUCHAR>(out);
  while (size > 0) {
    const ULONG chunk = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    bytes += chunk;
    size -= chunk;
  }
  return true;
}

void SecureZero(void* data, size_t size) { SecureZeroMemory(data, size); }
