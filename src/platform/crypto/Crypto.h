#pragma once
// Digests and random numbers from the platform's cryptography: OpenSSL's EVP on Linux, BCrypt on
// Windows.
#include <cstddef>
#include <cstdint>

constexpr size_t kMd5Bytes = 16;
constexpr size_t kSha256Bytes = 32;

// False when the digest could not be computed (the algorithm is not offered).
bool Md5Digest(const void* data, size_t size, uint8_t (&digest)[kMd5Bytes]);
bool Sha256Digest(const void* data, size_t size, uint8_t (&digest)[kSha256Bytes]);

// Fills `size` bytes from the system's cryptographic random source; false when it failed.
bool RandomBytes(void* out, size_t size);

// Overwrites memory in a way the compiler keeps, for secrets and what derives from them.
void SecureZero(void* data, size_t size);
