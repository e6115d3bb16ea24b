/*
 * Checks a most-significant-bit-first reader on short byte arrays: plain reads, skips, byte
 * alignment and Exp-Golomb codes. Failure is a sticky state, so a caller can do several reads and
 * test Failed() once. SetData() starts over on the given bytes and clears that state, which lets
 * one reader serve several scenarios.
 */
#include "rtp/BitReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

TEST(BitReader, ReadsAcrossBytesMostSignificantFirst) {
  const std::vector<uint8_t> d = {0xA5, 0x3C, 0xFF, 0x01, 0x80};
  BitReader br(d);
  // A zero or negative count reads nothing and is no failure; the next read still starts at bit 0.
  EXPECT_EQ(br.ReadBits(0), 0u);
  EXPECT_EQ(br.ReadBits(-3), 0u);
  EXPECT_EQ(br.ReadBits(3), 0b101u);
  EXPECT_EQ(br.ReadBits(7), 0b0010100u);  // 5 bits of 0xA5, 2 of 0x3C
  EXPECT_EQ(br.ReadBit(), 1u);
  EXPECT_EQ(br.ReadBits(21), 0b111001111111100000001u);
  EXPECT_EQ(br.BitPosition(), 32u);
  EXPECT_FALSE(br.Failed());

  br.SetData(d);
  EXPECT_EQ(br.ReadBits(32), 0xA53CFF01u);
  EXPECT_EQ(br.ReadBits(8), 0x80u);
  EXPECT_EQ(br.BitsLeft(), 0u);
  EXPECT_FALSE(br.Failed());
}

TEST(BitReader, ReadPastTheEndFailsAndStaysFailed) {
  const std::vector<uint8_t> d = {0xFF, 0xFF};
  BitReader br(d);
  EXPECT_EQ(br.ReadBits(12), 0xFFFu);
  EXPECT_EQ(br.ReadBits(5), 0u);  // only 4 left
  EXPECT_TRUE(br.Failed());
  // The failed read gave up the 4 bits left: they are ones, yet this returns 0.
  EXPECT_EQ(br.ReadBit(), 0u);
  EXPECT_EQ(br.BitsLeft(), 0u);

  br.SetData(d);
  EXPECT_FALSE(br.Failed());
  EXPECT_EQ(br.ReadBits(33), 0u);  // wider than the result
  EXPECT_TRUE(br.Failed());

  br.SetData(d);
  br.SkipBits(17);
  EXPECT_TRUE(br.Failed());

  // Reset() leaves nothing to read, unlike SetData(): the first bit of d is 1, but 0 and a failure
  // follow.
  br.Reset();
  EXPECT_EQ(br.ReadBit(), 0u);
  EXPECT_TRUE(br.Failed());
}

TEST(BitReader, AlignToByteAlwaysMovesForward) {
  const std::vector<uint8_t> d = {0x00, 0x00, 0x00};
  BitReader br(d);
  br.AlignToByte();  // aligned: a whole byte on
  EXPECT_EQ(br.BitPosition(), 8u);
  br.SkipBits(1);
  br.AlignToByte();
  EXPECT_EQ(br.BitPosition(), 16u);
  // 16 + 7 = 23, so aligning lands on 24, the exact end of the data, which is still valid. One
  // more alignment fails.
  br.SkipBits(7);
  br.AlignToByte();
  EXPECT_EQ(br.BitPosition(), 24u);
  EXPECT_FALSE(br.Failed());
  br.AlignToByte();
  EXPECT_TRUE(br.Failed());
}

TEST(BitReader, ExpGolombCodes) {
  // With n leading zeros, ue = 2^n - 1 + the n bits after the 1. An odd ue maps to se = (ue + 1) /
  // 2, an even one to -ue / 2. For 00111: 3 + 3 = 6, so se is -3. Failing codes give 0 from both.
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t ue;
    int32_t se;
    bool fails;
  };
  const Case cases[] = {
      {{0x80}, 0, 0, false},                            // 1
      {{0x40}, 1, 1, false},                            // 010
      {{0x60}, 2, -1, false},                           // 011
      {{0x20}, 3, 2, false},                            // 00100
      {{0x38}, 6, -3, false},                           // 00111
      {{0x01, 0x00}, 127, 64, false},                     // 7 zeros, 1, 0000000
      {{0x00, 0x01, 0xFF, 0xFF}, 65534, -32767, false},  // 15 zeros, 1, 15 ones (+ spare)
      // 31 zeros, 1, then 31 ones: the largest value that fits.
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu, -0x7FFFFFFF, false},
      // 31 zeros, 1, 30 ones and a zero: the largest odd value.
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFC}, 0xFFFFFFFDu, 0x7FFFFFFF, false},
      {{0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 0, true},  // 32 zeros
      {{0x00, 0x00}, 0, 0, true},                                            // no 1 bit
      {{0x01}, 0, 0, true},                                                  // suffix cut off
      {{}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    BitReader br(c.bytes);
    EXPECT_EQ(br.ReadUE(), c.ue);
    EXPECT_EQ(br.Failed(), c.fails);
    // Rewinds so that ReadSE() decodes the same code, with any failure from ReadUE() cleared.
    br.SetData(c.bytes);
    EXPECT_EQ(br.ReadSE(), c.se);
    EXPECT_EQ(br.Failed(), c.fails);
  }
}

}  // namespace
