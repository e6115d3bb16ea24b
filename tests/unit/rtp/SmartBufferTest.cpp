/*
 * Exercises a growable byte buffer through its public calls. The first test follows one buffer
 * from empty through growth, reuse of its block, a move and a release; the second builds one with
 * a limit of 100 and checks that a refused request changes nothing. Size, capacity and block
 * address are the evidence, so how the buffer grows is left open.
 */
#include "rtp/SmartBuffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

TEST(SmartBuffer, AppendsGrowsAndKeepsItsBlockUntilReleased) {
  SmartBuffer b;
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
  EXPECT_EQ(b.Data(), nullptr);
  b.Append(nullptr, 0);  // nothing for no bytes
  EXPECT_EQ(b.Data(), nullptr);

  std::vector<uint8_t> bytes(1000);
  // Values wrap after 255, so bytes[256] is 0 again.
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  for (size_t i = 0; i < bytes.size(); ++i) b.Append(bytes[i]);
  b.Append(std::span<const uint8_t>(bytes));
  ASSERT_EQ(b.Size(), 2000u);
  EXPECT_GE(b.Capacity(), 2000u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), b.Data()));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), b.Data() + 1000));

  const uint8_t* block = b.Data();
  b.SetSize(0);  // keeps the block
  EXPECT_EQ(b.Data(), block);
  b.SetSize(10);
  EXPECT_EQ(b.Size(), 10u);

  SmartBuffer moved(std::move(b));
  EXPECT_EQ(moved.Data(), block);
  EXPECT_EQ(b.Data(), nullptr);
  moved.Release();
  EXPECT_EQ(moved.Data(), nullptr);
  EXPECT_EQ(moved.Size(), 0u);
  EXPECT_EQ(moved.Capacity(), 0u);
}

TEST(SmartBuffer, GrowingPastTheLimitThrowsAndLeavesTheBufferAsItWas) {
  SmartBuffer b(100);
  const std::vector<uint8_t> bytes(60, 0x5A);
  b.Append(std::span<const uint8_t>(bytes));
  try {
    b.Append(std::span<const uint8_t>(bytes));
    FAIL() << "no exception";
  } catch (const SmartBuffer::AllocException& e) {
    // 60 + 60: the exception carries the total size asked for, not the 60 added.
    EXPECT_EQ(e.Requested(), 120u);
  }
  EXPECT_EQ(b.Size(), 60u);
  EXPECT_LE(b.Capacity(), 100u);
  EXPECT_THROW(b.SetSize(101), SmartBuffer::AllocException);
  b.Append(std::span<const uint8_t>(bytes.data(), 40));  // up to the limit exactly
  EXPECT_EQ(b.Size(), 100u);
  EXPECT_EQ(b.Capacity(), 100u);
  EXPECT_THROW(b.Append(uint8_t{1}), SmartBuffer::AllocException);
  // 100 + SIZE_MAX wraps to 99, which would look like a size within the limit.
  EXPECT_THROW(b.Append(bytes.data(), SIZE_MAX), SmartBuffer::AllocException);  // no size overflow
  EXPECT_EQ(b.Size(), 100u);
}

}  // namespace
