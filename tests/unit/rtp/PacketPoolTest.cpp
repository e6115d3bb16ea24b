/*
 * Checks that the pool of spare packets works as a stack with an upper limit, and that a null
 * packet does not enter it.
 */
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

}  // namespace
