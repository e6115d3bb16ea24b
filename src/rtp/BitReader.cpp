/*
 * Hands out bit fields and Exp-Golomb codes from a byte span it does not own, so those bytes must
 * outlive the reader. Fail moves the position to the end, so later reads of one bit or more fail
 * too until SetData is called.
 */
#include "rtp/BitReader.h"

void BitReader::Reset() { SetData({}); }

void BitReader::SetData(std::span<const uint8_t> data) {
  data_ = data;
  position_ = 0;
  failed_ = false;
}

void BitReader::Fail() {
  failed_ = true;
  position_ = data_.size() * 8;
}

uint32_t BitReader::ReadBits(int n) {
  if (n < 1) return 0;
  if (n > 32 || static_cast<size_t>(n) > BitsLeft()) {
    Fail();
    return 0;
  }
  uint64_t value = 0;
  int left = n;
  while (left > 0) {
    const size_t byte = position_ >> 3;
    const int offset = static_cast<int>(position_ & 7);
    // Stops at the byte's end: 5 bits from position 6 come as 2, then the top 3 of the next byte.
    const int take = left < 8 - offset ? left : 8 - offset;
    const uint32_t bits = (static_cast<uint32_t>(data_[byte]) >> (8 - offset - take)) & ((1u << take) - 1);
    value = (value << take) | bits;
    position_ += static_cast<size_t>(take);
    left -= take;
  }
  return static_cast<uint32_t>(value);
}

void BitReader::SkipBits(size_t n) {
  if (n > BitsLeft()) {
    Fail();
    return;
  }
  position_ += n;
}

void BitReader::AlignToByte() { SkipBits(8 - (position_ & 7)); }

uint32_t BitReader::ReadUE() {
  int zeros = 0;
  while (ReadBit() == 0) {
    if (failed_ || ++zeros > 31) {
      Fail();
      return 0;
    }
  }
  // 0001010 has three zeros, then 010: 7 + 2 = 9.
  const uint64_t value = (uint64_t{1} << zeros) - 1 + ReadBits(zeros);
  return failed_ ? 0 : static_cast<uint32_t>(value);
}

int32_t BitReader::ReadSE() {
  const uint32_t k = ReadUE();
  // k = 2^32 - 2 at most: both branches fit in 32 bits.
  if (k & 1) return static_cast<int32_t>((k >> 1) + 1);
  return -static_cast<int32_t>(k >> 1);
}
