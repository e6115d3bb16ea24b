#pragma once
// A bit reader over a bounded byte range, most significant bit first, for the video header
// parsers. A read past the end sets a sticky failure flag and gives 0, so a parser can read a
// run of fields and check Failed() once; nothing outside the range is ever touched.
#include <cstddef>
#include <cstdint>
#include <span>

class BitReader {
 public:
  BitReader() = default;
  explicit BitReader(std::span<const uint8_t> data) { SetData(data); }

  // No data, position 0, failure cleared.
  void Reset();
  // Position 0, failure cleared.
  void SetData(std::span<const uint8_t> data);

  // n bits as an unsigned value; 0 for n below 1. n above 32 fails.
  uint32_t ReadBits(int n);
  uint32_t ReadBit() { return ReadBits(1); }
  void SkipBits(size_t n);
  // Moves to the start of the next byte, a whole byte on when already aligned: MPEG-4's
  // next_start_code() always has at least one stuffing bit.
  void AlignToByte();

  // Exp-Golomb ue(v); more than 31 leading zeros fails (the value would not fit 32 bits).
  uint32_t ReadUE();
  void SkipUE() { ReadUE(); }
  // se(v), from the same code.
  int32_t ReadSE();

  bool Failed() const { return failed_; }
  size_t BitPosition() const { return position_; }
  size_t BitsLeft() const { return data_.size() * 8 - position_; }

 private:
  void Fail();

  std::span<const uint8_t> data_;
  size_t position_ = 0;
  bool failed_ = false;
};
