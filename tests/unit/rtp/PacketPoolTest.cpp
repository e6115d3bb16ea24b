#include "rtp/PacketPool.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PacketPool, GivesBackTheMostRecentFirstAndKeepsAtMost101) {
  PacketPool pool;
  EXPECT_EQ(pool.Take(), nullptr);  // empty
  pool.GiveBack(nullptr);
  EXPECT_EQ(pool.GetCount(), 0u);

  // These addresses only identify packets and must not be dereferenced: the pool owns the packets,
  // and the last two given are already destroyed.
  std::vector<RTPPacket*> given;
  for (size_t i = 0; i < PacketPool::kMaxKept + 3; ++i) {
    auto p = std::make_unique<RTPPacket>();
    given.push_back(p.get());
    pool.GiveBack(std::move(p));
  }
  // At 100 one more is kept (101); at 101 the next ones are destroyed.
  EXPECT_EQ(pool.GetCount(), PacketPool::kMaxKept + 1);
  EXPECT_EQ(pool.Take().get(), given[PacketPool::kMaxKept]);
  EXPECT_EQ(pool.Take().get(), given[PacketPool::kMaxKept - 1]);
  EXPECT_EQ(pool.GetCount(), PacketPool::kMaxKept - 1);

  pool.Clear();
  EXPECT_EQ(pool.GetCount(), 0u);
  EXPECT_EQ(pool.Take(), nullptr);
}

// Standard packets go to a read of the usual size, the largest spare to a read that may bring
// a large datagram, the smallest that fits (no more than twice the length) to a short packet
// that leaves a large buffer; what the pool keeps is bounded in bytes.
TEST(PacketPool, HandsOutBySizeAndKeepsABoundedNumberOfBytes) {
  PacketPool pool;
  auto give = [&](int32_t capacity) {
    auto p = std::make_unique<RTPPacket>(capacity);
    RTPPacket* raw = p.get();
    pool.GiveBack(std::move(p));
    return raw;
  };
  RTPPacket* standard = give(PacketPool::kStandardCapacity);
  RTPPacket* k8 = give(8000);
  RTPPacket* k64 = give(65000);
  RTPPacket* k3 = give(3000);
  EXPECT_EQ(pool.GetCount(), 4u);
  EXPECT_EQ(pool.GetBytes(), PacketPool::kStandardCapacity + 8000 + 65000 + 3000);

  EXPECT_EQ(pool.TakeFitting(5000).get(), k8);
  EXPECT_EQ(pool.TakeFitting(20000), nullptr);  // 65000 is more than twice as much
  EXPECT_EQ(pool.TakeFitting(2000).get(), k3);
  EXPECT_EQ(pool.TakeForRead(9000).get(), k64);
  EXPECT_EQ(pool.TakeForRead(9000), nullptr);  // no large spare left
  EXPECT_EQ(pool.TakeForRead(1400).get(), standard);
  EXPECT_EQ(pool.TakeFitting(40), nullptr);
  EXPECT_EQ(pool.GetBytes(), 0);

  // Large packets fill the byte bound long before the count.
  for (int i = 0; i < 100; ++i) give(65000);
  EXPECT_EQ(pool.GetCount(), static_cast<size_t>(PacketPool::kMaxKeptBytes / 65000));
  EXPECT_LE(pool.GetBytes(), PacketPool::kMaxKeptBytes);
  give(PacketPool::kStandardCapacity);  // a small one still fits
  EXPECT_EQ(pool.GetCount(), static_cast<size_t>(PacketPool::kMaxKeptBytes / 65000) + 1);
  // Take gives the standard one first, then the largest.
  EXPECT_EQ(pool.Take()->GetCapacity(), PacketPool::kStandardCapacity);
  EXPECT_EQ(pool.Take()->GetCapacity(), 65000);
  pool.Clear();
  EXPECT_EQ(pool.GetBytes(), 0);
}

}  // namespace
