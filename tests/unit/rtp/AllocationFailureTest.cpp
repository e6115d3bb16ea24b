// What the receive path's buffers do when they cannot grow: a packet keeps its buffer and takes
// no copy, a growable buffer throws and stays as it was, a depacketizer keeps its older
// parameter sets. The read loop's side is in RTPReadThreadTest, the readers' in the RTSP tests.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "FailingAllocations.h"
#include "RtpTestSupport.h"
#include "rtp/H264Depacketizer.h"
#include "rtp/SmartBuffer.h"

using namespace rtptest;

namespace {

TEST(AllocationFailure, APacketThatCannotGrowKeepsItsBufferAndTakesNoCopy) {
  LogCapture log;
  RTPPacket::ResetLogRateLimitForTest();
  RTPPacket packet;
  const std::vector<uint8_t> small = Bytes(Fields{});
  ASSERT_TRUE(packet.Assign(small.data(), static_cast<int32_t>(small.size())));
  const uint8_t* block = packet.GetData();
  Fields f;
  f.payload = 9000;
  const std::vector<uint8_t> large = Bytes(f);
  {
    FailingAllocations failing(RTPPacket::kDefaultCapacity + 1);
    EXPECT_EQ(packet.EnsureCapacity(9012), RTPPacket::kDefaultCapacity);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(packet.Assign(large.data(), static_cast<int32_t>(large.size())));
    EXPECT_EQ(failing.Refused(), 4u);
  }
  EXPECT_EQ(packet.GetData(), block);
  EXPECT_EQ(packet.GetCapacity(), RTPPacket::kDefaultCapacity);
  EXPECT_EQ(packet.GetLength(), static_cast<int32_t>(small.size()));
  EXPECT_TRUE(std::equal(small.begin(), small.end(), packet.GetData()));
  // One line for the burst.
  EXPECT_EQ(log.Count("RTP packet of 9012 bytes dropped: its buffer of 1500 bytes could not grow"), 1u);

  // Memory again: the same packet grows.
  ASSERT_TRUE(packet.Assign(large.data(), static_cast<int32_t>(large.size())));
  EXPECT_EQ(packet.GetCapacity(), 9012);
  EXPECT_TRUE(packet.ParseHeader());
  EXPECT_EQ(packet.GetPayload().size(), 9000u);
  EXPECT_FALSE(packet.Assign(large.data(), -1));
}

TEST(AllocationFailure, ASmartBufferThatCannotGrowThrowsAndStaysAsItWas) {
  std::vector<uint8_t> bytes(1000);
  std::iota(bytes.begin(), bytes.end(), uint8_t{0});
  SmartBuffer b;
  b.Append(std::span<const uint8_t>(bytes));
  ASSERT_EQ(b.Capacity(), 1000u);
  {
    // The geometric step (1500) is refused, exactly what is asked (1100) is not.
    FailingAllocations failing(1500);
    b.Append(bytes.data(), 100);
    EXPECT_EQ(b.Capacity(), 1100u);
    EXPECT_EQ(failing.Refused(), 1u);
  }
  {
    FailingAllocations failing(1101);
    EXPECT_THROW(b.Append(std::span<const uint8_t>(bytes)), SmartBuffer::AllocException);
    EXPECT_THROW(b.SetSize(5000), SmartBuffer::AllocException);
  }
  EXPECT_EQ(b.Size(), 1100u);
  EXPECT_EQ(b.Capacity(), 1100u);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), b.Data()));
  b.Append(std::span<const uint8_t>(bytes));
  EXPECT_EQ(b.Size(), 2100u);
}

TEST(AllocationFailure, AnInBandParameterSetWithoutMemoryLeavesTheOlderSetInUse) {
  auto packet = [](uint16_t seq, bool marker, std::vector<uint8_t> payload) {
    Fields f;
    f.seq = seq;
    f.ts = 3000;
    f.marker = marker;
    f.payload = 0;
    std::vector<uint8_t> bytes = Bytes(f);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    auto p = Packet(bytes);
    EXPECT_TRUE(p->ParseHeader());
    return p;
  };
  const std::vector<uint8_t> sps = {0x67, 0x42, 0x00, 0x1F};
  std::vector<uint8_t> longSps(3000, 0x11);
  longSps[0] = 0x67;
  H264Depacketizer d;
  const std::vector<uint8_t> config = {0, 4, 0x67, 0x42, 0x00, 0x1F};
  d.SetSdpConfig(config);
  std::vector<uint8_t> out(8000);
  d.BeginUnit(out);
  const auto first = packet(1, false, longSps);
  const auto second = packet(2, true, {0x65, 0x88, 0x80});
  H264Depacketizer::Result r;
  {
    FailingAllocations failing(1000);
    EXPECT_EQ(d.Push(*first), H264Depacketizer::Result::kNeedMore);
    r = d.Push(*second);
    EXPECT_EQ(failing.Refused(), 1u);
  }
  ASSERT_EQ(r, H264Depacketizer::Result::kUnit);
  EXPECT_EQ(std::vector<uint8_t>(d.GetSps().begin(), d.GetSps().end()), sps);
  // The first picture is led by the set that was kept.
  const std::vector<uint8_t> expected = {0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0, 0, 1, 0x65, 0x88, 0x80};
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(d.GetUnit().size)), expected);
  EXPECT_TRUE(d.GetUnit().syncPoint);
}

}  // namespace
