/*
 * Drives RTPBuffer through its whole cycle: a segment is set, packets go in through Insert, come
 * out through GetNextPacket in sequence order with extended numbers and presentation times, and
 * the counters are compared. Insert takes the packet pointer by reference and may leave a packet
 * in it, either the refused one or one pushed out by the caps. A segment must be set before
 * packets can be delivered. With a wait timeout of 0 GetNextPacket returns at once, which lets
 * most tests run on one thread; those on waking and stopping use real waits. Presentation times
 * and durations are in units of 100 ns.
 */
#include "rtp/RTPBuffer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "RtpTestSupport.h"
#include "platform/win/Types.h"
#include "rtp/RTPReceptionStats.h"

namespace {

using rtptest::Packet;

// Outside 0 to 65535, so it cannot be mistaken for a sequence number.
constexpr int kDrain = -1;

// Takes every packet the buffer gives without waiting.
std::vector<std::unique_ptr<RTPPacket>> Drain(RTPBuffer& buffer) {
  // Stops at the first null. The callers set the wait timeout to 0, otherwise the last call would
  // wait for a packet that is not coming.
  std::vector<std::unique_ptr<RTPPacket>> out;
  while (auto p = buffer.GetNextPacket()) out.push_back(std::move(p));
  return out;
}

// One row of the arrival table. The delivery fields and most counters are checked against the
// buffer, cumulativeLost and extendedHighest against the reception statistics, which see the same
// arrivals but judge them on their own.
struct OrderCase {
  const char* name;
  uint16_t first;          // the segment's first sequence number
  std::vector<int> order;  // arrivals; kDrain takes every packet available
  std::vector<uint16_t> delivered;
  std::vector<uint16_t> discontinuous = {};  // delivered with the discontinuity mark
  uint64_t duplicates = 0;
  uint64_t late = 0;
  uint64_t resyncs = 0;
  uint64_t outside = 0;
  // Expected minus received, so it goes below zero when duplicates or strays arrive.
  int32_t cumulativeLost = 0;
  uint32_t extendedHighest = 0;
  // Goes on past 65535 after a wrap: with 65534 as first arrival, sequence number 1 becomes 65537.
  // With 0 as first arrival it starts at 0, even if the segment began at 65535.
  int64_t lastExtended = 0;  // of the last delivered packet, counted from the first arrival
  const char* logged = nullptr;
};

// Each arrival goes to the statistics and then to the buffer, as the media source does.
TEST(RTPBufferTest, ArrivalOrdersGiveTheDeliveryOrderAndStatistics) {
  // In the row with a jump of 32768, 32869 is exactly 32768 from 101 and is refused as late. 32870
  // follows it directly, so the buffer takes this as a restarted sender: one resync, and 32870 is
  // delivered with the discontinuity mark. In the row with strays, 102 comes between 40000 and
  // 40001, so the two are not consecutive arrivals and both stay late. In the row with 1502
  // nothing has been delivered yet, so lateness is measured from the buffered packet: 1002 is 500
  // behind and fits, 1001 is 501 behind and does not.
  const std::vector<OrderCase> cases = {
      {.name = "in order", .first = 10, .order = {10, 11, 12}, .delivered = {10, 11, 12},
       .extendedHighest = 12, .lastExtended = 12},
      {.name = "swapped", .first = 10, .order = {10, 12, 11}, .delivered = {10, 11, 12},
       .extendedHighest = 12, .lastExtended = 12},
      {.name = "duplicate while buffered", .first = 10, .order = {10, 11, 11, 12}, .delivered = {10, 11, 12},
       .duplicates = 1, .cumulativeLost = -1, .extendedHighest = 12, .lastExtended = 12},
      {.name = "duplicate after delivery", .first = 10, .order = {10, 11, 12, kDrain, 11, 13},
       .delivered = {10, 11, 12, 13}, .late = 1, .cumulativeLost = -1, .extendedHighest = 13, .lastExtended = 13},
      {.name = "late after drain", .first = 10, .order = {10, 12, kDrain, 11, 13}, .delivered = {10, 12, 13},
       .late = 1, .extendedHighest = 13, .lastExtended = 13},
      {.name = "150 behind after drain does not shift the extended counter", .first = 1000,
       .order = {1000, 1001, 1002, 1003, 1004, 1005, 1200, kDrain, 1050, 1201}, .delivered = {1000, 1001, 1002,
       1003, 1004, 1005, 1200, 1201}, .late = 1, .cumulativeLost = 193, .extendedHighest = 1201,
       .lastExtended = 1201},
      {.name = "wrap at 65535", .first = 65534, .order = {65534, 65535, 0, 1}, .delivered = {65534, 65535, 0, 1},
       .extendedHighest = 65537, .lastExtended = 65537},
      {.name = "reordered across the wrap", .first = 65534, .order = {65534, 0, 65535, 1},
       .delivered = {65534, 65535, 0, 1}, .extendedHighest = 65537, .lastExtended = 65537},
      {.name = "an old packet after the wrap stays old", .first = 65529,
       .order = {65529, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3, 4, 5, 65530},
       .delivered = {65529, 65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2, 3, 4, 5},
       .extendedHighest = 65536 + 5, .lastExtended = 65536 + 5},
      {.name = "reordered at 32768", .first = 32766, .order = {32766, 32768, 32769, 32767},
       .delivered = {32766, 32767, 32768, 32769}, .extendedHighest = 32769, .lastExtended = 32769},
      {.name = "500 behind accepted, 501 refused", .first = 1000, .order = {1502, 1002, 1001},
       .delivered = {1002, 1502}, .late = 1, .cumulativeLost = -2, .extendedHighest = 1502, .lastExtended = 1502,
       .logged = ":_:RTPBuffer::Insert - packet too late now:1001 before:1502"},
      {.name = "a jump of 32768: the second packet in sequence restarts", .first = 100,
       .order = {100, 101, 32869, 32870, 32871}, .delivered = {100, 101, 32870, 32871}, .discontinuous = {32870},
       .late = 1, .resyncs = 1, .extendedHighest = 32871, .lastExtended = 32871},
      {.name = "far-behind strays among current packets do not restart", .first = 100,
       .order = {100, 101, 40000, 102, 40001, 103}, .delivered = {100, 101, 102, 103}, .late = 2,
       .cumulativeLost = -2, .extendedHighest = 103, .lastExtended = 103},
      {.name = "packets before the segment are dropped", .first = 1000, .order = {998, 999, 1000, 1001},
       .delivered = {1000, 1001}, .outside = 2, .extendedHighest = 1001, .lastExtended = 1001},
      {.name = "the segment's first packet lost just before the wrap", .first = 65535, .order = {0, 1, 2},
       .delivered = {0, 1, 2}, .extendedHighest = 2, .lastExtended = 2},
      {.name = "segment 0 takes every number", .first = 0, .order = {40000, 40001}, .delivered = {40000, 40001},
       .extendedHighest = 40001, .lastExtended = 40001},
  };
  rtptest::LogCapture log;
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // A fresh buffer and fresh statistics for each row, as both carry sequence state and counters
    // from packet to packet.
    RTPBuffer buffer("VIDEO", 90000);
    RTPReceptionStats stats(90000);
    buffer.SetWaitTimeout(0);
    // Gaps are given up at once here; the reorder window has its own table.
    buffer.SetReorderWindow(0, 0);
    buffer.SetNewSegmentInfo(c.first, 0, 0.0, false);
    std::vector<uint16_t> delivered, discontinuous;
    int64_t lastExtended = -1;
    // Appends to the lists over several drains, so a row with kDrain in the middle is still
    // compared as one delivery order. lastExtended keeps the value of the last packet taken.
    auto take = [&] {
      for (auto& p : Drain(buffer)) {
        delivered.push_back(p->GetSequenceNumber());
        if (p->GetDiscontinuity()) discontinuous.push_back(p->GetSequenceNumber());
        lastExtended = p->GetExtendedSequence();
      }
    };
    for (int s : c.order) {
      if (s == kDrain) {
        take();
        continue;
      }
      auto p = Packet(static_cast<uint16_t>(s));
      // The statistics see every arrival, also those the buffer then refuses. That is why a late
      // or duplicate packet lowers the loss figure.
      stats.OnPacket(p->GetSequenceNumber());
      buffer.Insert(p);
    }
    take();
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(discontinuous, c.discontinuous);
    const RTPBufferCounters counters = buffer.GetCounters();
    EXPECT_EQ(counters.duplicates, c.duplicates);
    EXPECT_EQ(counters.late, c.late);
    EXPECT_EQ(counters.resyncs, c.resyncs);
    EXPECT_EQ(counters.outsideSegment, c.outside);
    EXPECT_EQ(counters.overflowDropped, 0u);
    EXPECT_EQ(buffer.GetDeliveredCount(), c.delivered.size());
    EXPECT_EQ(lastExtended, c.lastExtended);
    uint8_t fraction = 0;
    int32_t lost = 0;
    uint32_t highest = 0, jitter = 0;
    stats.GetReportValues(fraction, lost, highest, jitter);
    // Worked for the row that is 150 behind: 1000 to 1201 makes 202 expected, 9 arrived including
    // the late 1050, so 193 are lost. For 1502, 1002, 1001 the count starts at the first arrival:
    // 1 expected, 3 received, so -2.
    EXPECT_EQ(lost, c.cumulativeLost);
    EXPECT_EQ(highest, c.extendedHighest);
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged));
    }
  }
}

TEST(RTPBufferTest, OrderHoldsOverManyWrapsAndTheExtendedCounterKeepsCounting) {
  RTPBuffer buffer("AUDIO", 8000);
  buffer.SetWaitTimeout(0);
  buffer.SetNewSegmentInfo(65000, 0, 0.0, false);
  // Pairs swapped throughout, five times round the 16-bit space.
  const int64_t total = 5 * 65536 + 1000;
  // Counts in extended numbers, so it runs on to 65000 + total while the 16-bit number wraps.
  int64_t expected = 65000;
  // Two packets serve the whole run: Insert takes them and GetNextPacket hands them back, so the
  // loop does not make a new packet for each of the 328680 numbers.
  std::unique_ptr<RTPPacket> spare[2] = {Packet(0), Packet(0)};
  for (int64_t i = 0; i < total; i += 2) {
    for (int k = 0; k < 2; ++k) {
      // k = 0 gives i + 1 and k = 1 gives i, so the higher number of each pair arrives first. The
      // very first arrival is therefore 65001, and 65000 must still come out ahead of it.
      const int64_t j = i + 1 - k;
      rtptest::Restamp(*spare[k], static_cast<uint16_t>(65000 + j), static_cast<uint32_t>(j * 160));
      ASSERT_TRUE(buffer.Insert(spare[k]));
    }
    for (int k = 0; k < 2; ++k) {
      spare[k] = buffer.GetNextPacket();
      ASSERT_TRUE(spare[k]);
      ASSERT_EQ(spare[k]->GetExtendedSequence(), expected);
      // 160 ticks at 8000 Hz are 20 ms, so 65001 gets 200,000. The highest timestamp is about 52.6
      // million, so only the sequence number wraps here, not the RTP clock.
      ASSERT_EQ(spare[k]->GetPresentationTime(), (expected - 65000) * 160 * 10'000'000 / 8000);
      ++expected;
    }
  }
  EXPECT_EQ(expected, 65000 + total);
  EXPECT_EQ(buffer.GetDeliveredCount(), static_cast<uint64_t>(total));
}

TEST(RTPBufferTest, DeliveryGoesOnPastTwoToThe31ExtendedNumbers) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  buffer.SetReorderWindow(0, 0);  // every step is a gap
  buffer.SetNewSegmentInfo(0, 0, 0.0, false);
  // Each packet 32767 ahead of the last (the largest step taken as newer), so the extended
  // number passes 2^31 after 65538 packets.
  auto p = Packet(0);
  // 64 bits wide, because i * step passes the 32-bit signed range near the end of the loop.
  const int64_t step = 32767;
  for (int64_t i = 0; i < 70000; ++i) {
    // The cast keeps the low 16 bits: for i = 3 the product 98301 is sent as 32765, and the buffer
    // has to find the 98301 again. The timestamp stays at 0 so that the time line plays no part.
    rtptest::Restamp(*p, static_cast<uint16_t>(i * step), 0);
    ASSERT_TRUE(buffer.Insert(p));
    p = buffer.GetNextPacket();
    ASSERT_TRUE(p) << "packet " << i;
    ASSERT_EQ(p->GetExtendedSequence(), i * step);
  }
  // The last packet has 69999 * 32767 = 2,293,657,233, above 2^31 = 2,147,483,648.
  EXPECT_GT(p->GetExtendedSequence(), int64_t{1} << 31);
}

TEST(RTPBufferTest, TheCapDropsTheOldestHandsThemBackAndMarksADiscontinuity) {
  rtptest::LogCapture log;
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  buffer.SetNewSegmentInfo(0, 0, 0.0, false);
  buffer.SetLimits(4, RTPBuffer::kDefaultMaxBytes);
  std::vector<uint16_t> handedBack;
  for (uint16_t s : {10, 12, 13, 14, 15}) {
    auto p = Packet(s);
    ASSERT_TRUE(buffer.Insert(p));
    // Insert leaves the dropped packet in p. The first four fit the cap of 4; the fifth, 15,
    // pushes out 10 as the oldest, so only the last round hands one back.
    if (p) handedBack.push_back(p->GetSequenceNumber());
  }
  EXPECT_EQ(handedBack, (std::vector<uint16_t>{10}));
  EXPECT_EQ(buffer.GetPacketCount(), 4);
  EXPECT_TRUE(log.Has(":E:RTPBuffer::Insert - RTP buffer full (VIDEO)"));

  // Older than everything in a full buffer: taken and pushed straight out again.
  auto old = Packet(11);
  EXPECT_TRUE(buffer.Insert(old));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->GetSequenceNumber(), 11);
  // A dropped number that comes again is not delivered.
  auto again = Packet(10);
  // 10 and 11 are both gone by now, and the buffer refuses numbers at or before what it has
  // dropped, so order holds for what follows.
  EXPECT_FALSE(buffer.Insert(again));

  auto out = Drain(buffer);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]->GetSequenceNumber(), 12);
  // The mark stands for the dropped packets and goes on the first one delivered after them; 13
  // follows 12 without a gap and has none.
  EXPECT_TRUE(out[0]->GetDiscontinuity());
  EXPECT_FALSE(out[1]->GetDiscontinuity());
  EXPECT_EQ(buffer.GetCounters().overflowDropped, 2u);

  // The byte cap counts what the packets hold, not their lengths: a short packet in a large
  // block counts the block. The figures still give lengths.
  auto inBlock = [](uint16_t seq, int32_t capacity) {
    const std::vector<uint8_t> bytes = rtptest::Bytes(rtptest::Fields{.seq = seq, .payload = 100});
    auto p = std::make_unique<RTPPacket>(capacity);
    std::copy(bytes.begin(), bytes.end(), p->GetData());
    p->SetLength(static_cast<int32_t>(bytes.size()));
    EXPECT_TRUE(p->ParseHeader());
    return p;
  };
  const int32_t length = inBlock(0, 65000)->GetLength();
  const int64_t held = RTPBuffer::HeldBytes(*inBlock(0, 65000));
  EXPECT_EQ(held, 65000 + static_cast<int64_t>(sizeof(RTPPacket)));
  // A count limit of 100 is out of reach here, so the byte limit alone decides what is dropped.
  buffer.SetLimits(100, 3 * held);
  // Five blocks go in where three fit: 20 and 21 are pushed out, 22 to 24 stay.
  for (uint16_t s = 20; s < 25; ++s) {
    auto p = inBlock(s, 65000);
    ASSERT_TRUE(buffer.Insert(p));
  }
  EXPECT_EQ(buffer.GetPacketCount(), 3);
  EXPECT_EQ(buffer.GetHeldBytes(), 3 * held);
  int64_t bytes = 0, duration = 0;
  EXPECT_EQ(buffer.GetBufferedData(bytes, duration), S_OK);
  // Lengths only, 3 * 112 = 336, although the packets hold more than 195,000 bytes.
  EXPECT_EQ(bytes, 3 * length);
  // Packets of their own size: one large block makes room for 35 of them.
  for (uint16_t s = 25; s < 60; ++s) {
    auto p = inBlock(s, length);
    ASSERT_TRUE(buffer.Insert(p));
  }
  // The first small packet pushes out 22, the oldest. The other 34 fit in the room it left, so the
  // blocks of 23 and 24 remain beside the 35 small ones.
  EXPECT_EQ(buffer.GetPacketCount(), 2 + 35);
  EXPECT_LE(buffer.GetHeldBytes(), 3 * held);
  Drain(buffer);
  EXPECT_EQ(buffer.GetHeldBytes(), 0);
}

TEST(RTPBufferTest, PresentationTimesFromTimestamps) {
  rtptest::LogCapture log;
  struct Step {
    uint32_t ts;
    int64_t time;
    bool discontinuity = false;
  };
  struct Case {
    const char* name;
    uint32_t rtpTime;
    std::vector<Step> steps;
    const char* logged = nullptr;
  };
  // Time is (timestamp - rtptime) * 10,000,000 / 90000, rounded towards zero: 94000 - 1000 = 93000
  // ticks give 10,333,333. Across the 2^32 wrap, 0x100 - 0xFFFFFF00 is 0x200 = 512 ticks, or
  // 56,888. When a step is too large to be real, the packet keeps the time of the one before and
  // gets the discontinuity mark, and counting goes on from there: after the restart at 5, the
  // timestamp 90005 is 90000 ticks later and gives 160,000,000.
  const std::vector<Case> cases = {
      {"one second at 90 kHz", 1000, {{1000, 0}, {91000, 10'000'000}, {94000, 10'333'333}}},
      {"B-frames before the segment's rtptime are negative", 1000,
       {{1000, 0}, {1000u - 9000u, -1'000'000}, {1000 + 3000, 333'333}}},
      {"the 2^32 wrap keeps counting", 0xFFFFFF00u,
       {{0xFFFFFF00u, 0}, {0x00000100u, 0x200 * 10'000'000LL / 90000}, {90000 + 0x100, 10'000'000 + 0x200 * 10'000'000LL / 90000}},
       "RTP clock around detected (VIDEO)"},
      {"a restarted sender is rebased, not a 13 h jump", 0,
       {{0, 0}, {450000, 50'000'000}, {900000, 100'000'000}, {1350000, 150'000'000}, {5, 150'000'000, true},
        {90005, 160'000'000}},
       "time line rebased"},
      {"a jump of a minute ahead is rebased", 0,
       {{0, 0}, {90000, 10'000'000}, {90000 + 60 * 90000, 10'000'000, true}, {90000 + 61 * 90000, 20'000'000}}},
      {"a rtptime far from the first packet rebases to 0", 0, {{0x80000000u, 0, true}, {0x80000000u + 9000, 1'000'000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    RTPBuffer buffer("VIDEO", 90000);
    buffer.SetWaitTimeout(0);
    buffer.SetNewSegmentInfo(0, c.rtpTime, 0.0, false);
    uint16_t seq = 0;
    for (const Step& s : c.steps) {
      // Sequence numbers run without a gap and each packet is taken before the next goes in, so
      // any discontinuity seen here comes from the timestamps.
      auto p = Packet(seq++, s.ts);
      ASSERT_TRUE(buffer.Insert(p));
      auto out = buffer.GetNextPacket();
      ASSERT_TRUE(out);
      EXPECT_EQ(out->GetPresentationTime(), s.time) << "ts " << s.ts;
      EXPECT_EQ(out->GetDiscontinuity(), s.discontinuity) << "ts " << s.ts;
    }
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged));
    }
  }
}

TEST(RTPBufferTest, AnAppendedSegmentContinuesTheFirstTimeLine) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  buffer.SetNewSegmentInfo(0, 0, 0.0, false);
  for (uint16_t s = 0; s < 10; ++s) {
    auto p = Packet(s, s * 9000u);
    buffer.Insert(p);
  }
  auto first = Drain(buffer);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.back()->GetPresentationTime(), 9'000'000);
  // Paused for 40 s of RTP time; the server resumes at npt 1 s.
  buffer.SetNewSegmentInfo(10, 40 * 90000, 1.0, true);
  for (uint16_t s = 10; s < 12; ++s) {
    auto p = Packet(s, 40 * 90000 + (s - 10) * 9000u);
    buffer.Insert(p);
  }
  auto second = Drain(buffer);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]->GetPresentationTime(), 10'000'000);
  EXPECT_FALSE(second[0]->GetDiscontinuity());  // the 40 s step is the segment's, not a restart
  EXPECT_EQ(second[1]->GetPresentationTime(), 11'000'000);
}

TEST(RTPBufferTest, APendingSegmentAfterTheSequenceWrapStartsAtItsOwnPacket) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  buffer.SetNewSegmentInfo(65530, 0, 0.0, false);
  uint32_t ts = 0;
  uint16_t s = 65530;
  // The test is != and not <, as s starts at 65530 and passes through 0. That makes 17 packets, 6
  // before the wrap and 11 after, so the last has index 16 and time 5,333,333.
  for (; s != 11; ++s, ts += 3000) {  // through the wrap up to 10
    auto p = Packet(s, ts);
    buffer.Insert(p);
  }
  const int64_t before = Drain(buffer).back()->GetPresentationTime();
  // The resume begins at 20; 11 to 19 still belong to the first segment, and the 100 s of RTP
  // time between 19 and 20 is the pause.
  const int64_t resumeNpt = 2;
  // Set before 11 to 19 arrive, so it has to wait until the buffer reaches 20. The RTP time given
  // is that of packet 20: ts belongs to packet 11 here, and nine steps of 3000 plus the pause lead
  // to the value stamped on p20 below.
  buffer.SetNewSegmentInfo(20, ts + 9 * 3000 + 100 * 90000, static_cast<double>(resumeNpt), true);
  for (; s != 20; ++s, ts += 3000) {
    auto p = Packet(s, ts);
    buffer.Insert(p);
  }
  auto p20 = Packet(20, ts + 100 * 90000);
  buffer.Insert(p20);
  auto out = Drain(buffer);
  ASSERT_EQ(out.size(), 10u);
  EXPECT_EQ(before, 16 * 3000 * 10'000'000LL / 90000);
  for (size_t i = 0; i < 9; ++i) {
    // Packet 11 is the 18th since 65530 and so has index 17; these times continue the first
    // segment's line.
    EXPECT_EQ(out[i]->GetPresentationTime(), static_cast<int64_t>(17 + i) * 3000 * 10'000'000LL / 90000)
        << "seq " << out[i]->GetSequenceNumber();
  }
  EXPECT_EQ(out[9]->GetSequenceNumber(), 20);
  EXPECT_EQ(out[9]->GetPresentationTime(), resumeNpt * 10'000'000);
  EXPECT_FALSE(out[9]->GetDiscontinuity());
}

TEST(RTPBufferTest, DeliveryGateStopAndEndOfStream) {
  rtptest::LogCapture log;
  RTPBuffer buffer("AUDIO", 8000);
  buffer.SetNewSegmentInfo(0, 0, 0.0, false);
  // Finite, so that the read on the closed gate below gives up instead of blocking the test.
  buffer.SetWaitTimeout(20);
  for (uint16_t s = 0; s < 3; ++s) {
    auto p = Packet(s);
    buffer.Insert(p);
  }
  // Closed gate: nothing is delivered, inserts go on, and the figures do not wait (F6).
  buffer.PauseDelivery();
  EXPECT_FALSE(buffer.GetNextPacket());
  auto p3 = Packet(3);
  EXPECT_TRUE(buffer.Insert(p3));
  int64_t bytes = 0, duration = 0;
  EXPECT_EQ(buffer.GetBufferedData(bytes, duration), S_OK);
  EXPECT_GT(bytes, 0);
  buffer.ResumeDelivery();
  ASSERT_TRUE(buffer.GetNextPacket());

  // Flush(true): none at once, even with new packets, until ClearEndOfStream.
  buffer.SetWaitTimeout(INFINITE);
  buffer.Flush(true);
  EXPECT_EQ(buffer.GetPacketCount(), 0);
  EXPECT_FALSE(buffer.IsStreaming());
  auto p10 = Packet(10);
  EXPECT_TRUE(buffer.Insert(p10));
  // Packet 10 is buffered and the gate is open; the stop from Flush(true) alone holds it back, and
  // ClearEndOfStream releases it without a new insert.
  EXPECT_FALSE(buffer.GetNextPacket());
  buffer.ClearEndOfStream();
  EXPECT_TRUE(buffer.IsStreaming());
  auto next = buffer.GetNextPacket();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->GetSequenceNumber(), 10);
  // What was flushed does not come back.
  auto p2 = Packet(2);
  // 2 was among the packets flushed, and 10 has been delivered since.
  EXPECT_FALSE(buffer.Insert(p2));

  // End of stream: the buffered packets first, then none.
  for (uint16_t s = 11; s < 13; ++s) {
    auto p = Packet(s);
    buffer.Insert(p);
  }
  buffer.SetEndOfStream();
  // Setting the end is not yet reaching it: it is reported only once the two buffered packets are
  // out.
  EXPECT_FALSE(buffer.IsEndOfStream());
  EXPECT_TRUE(buffer.GetNextPacket());
  EXPECT_TRUE(buffer.GetNextPacket());
  EXPECT_TRUE(buffer.IsEndOfStream());
  EXPECT_FALSE(buffer.GetNextPacket());
  EXPECT_TRUE(log.Has(":_:RTPBuffer::GetNextPacket - End of stream reached"));
  buffer.ClearEndOfStream();
  EXPECT_FALSE(buffer.IsEndOfStream());
  // On an empty buffer end of stream stops the waits at once.
  buffer.SetEndOfStream();
  // There is nothing left to hand out, so streaming ends with the call itself and the read below
  // returns despite the infinite timeout.
  EXPECT_FALSE(buffer.IsStreaming());
  EXPECT_FALSE(buffer.GetNextPacket());
}

TEST(RTPBufferTest, AWaitingPinThreadIsWokenByAPacketAndByAFlushWhileTheGateIsClosed) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetNewSegmentInfo(0, 0, 0.0, false);
  std::unique_ptr<RTPPacket> got;
  // The packet may arrive before or after the thread starts to wait; both orders must deliver it.
  // got is read only after join, so it needs no lock.
  std::thread pin([&] { got = buffer.GetNextPacket(); });
  auto p = Packet(5);
  buffer.Insert(p);
  pin.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->GetSequenceNumber(), 5);

  buffer.PauseDelivery();
  // With a packet at hand, only the closed gate can keep the second thread waiting.
  auto p6 = Packet(6);
  buffer.Insert(p6);
  bool none = false;
  std::thread blocked([&] { none = !buffer.GetNextPacket(); });
  // Discards packet 6 and stops the stream, so the thread gets null whether it was already waiting
  // or calls later. Without this wake-up the join would depend on the gate being opened.
  buffer.Flush(true);  // what closing the source does
  blocked.join();
  EXPECT_TRUE(none);
}

TEST(RTPBufferTest, WithoutASegmentPacketsAreBufferedButNotDelivered) {
  rtptest::LogCapture log;
  RTPBuffer buffer("META", 90000);
  buffer.SetWaitTimeout(0);
  for (uint16_t s = 0; s < 3; ++s) {
    auto p = Packet(s);
    EXPECT_TRUE(buffer.Insert(p));
  }
  EXPECT_FALSE(buffer.GetNextPacket());
  EXPECT_TRUE(log.Has(":E:RTPBuffer::GetNextPacket - RTP segment info missing"));
  // The read without a segment used up one packet: three went in and two are left for the segment
  // set next.
  EXPECT_EQ(buffer.GetPacketCount(), 2);
  buffer.SetNewSegmentInfo(0, 0, 0.0, false);
  EXPECT_EQ(Drain(buffer).size(), 2u);
}

TEST(RTPBufferTest, BufferedDataCountsTheSegmentsPacketsAndSpan) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  // Start at -1 to show that an empty buffer writes both figures as 0.
  int64_t bytes = -1, duration = -1;
  EXPECT_EQ(buffer.GetBufferedData(bytes, duration), S_OK);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(duration, 0);

  buffer.SetNewSegmentInfo(1000, 0, 0.0, false);
  const int32_t length = Packet(0, 0, 200)->GetLength();
  // 1000 itself and up to 100 before it are not counted; older ones and later ones are.
  for (uint16_t s : {850, 950, 1000, 1001, 1002}) {
    auto p = Packet(s, (s - 850) * 900u, 200);
    buffer.Insert(p);
  }
  EXPECT_EQ(buffer.GetBufferedData(bytes, duration), S_OK);
  // 850, 1001 and 1002 count; 950 and 1000 do not. Each is 12 + 200 = 212 bytes long, 636
  // together.
  EXPECT_EQ(bytes, 3 * length);
  // From 850 to 1002 is 152 steps of 10 ms, or 1.52 s. The span runs from the oldest to the newest
  // packet.
  EXPECT_EQ(duration, 152 * 900 * 10'000'000LL / 90000);

  // A newest packet with an earlier timestamp (B-frame order) gives a negative span.
  RTPBuffer reordered("VIDEO", 90000);
  reordered.SetNewSegmentInfo(0, 0, 0.0, false);
  for (auto [s, ts] : {std::pair<uint16_t, uint32_t>{1, 9000}, {2, 3000}}) {
    auto p = Packet(s, ts);
    reordered.Insert(p);
  }
  // 3000 - 9000 = -6000 ticks, reported as a failure and not as a negative duration.
  EXPECT_EQ(reordered.GetBufferedData(bytes, duration), E_FAIL);
}

TEST(RTPBufferTest, BitRateAndHoldTime) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  buffer.SetNewSegmentInfo(1, 0, 0.0, false);
  const int64_t t0 = 1'000'000'000;
  // The first query has no earlier one to measure from, so it gives 0 and sets the starting point.
  EXPECT_EQ(buffer.GetBitrate(t0), 0);
  // 600 MB between two queries: beyond 32-bit byte and bit arithmetic. Refused duplicates
  // count as received bytes too.
  auto big = Packet(1, 0, 60000 - 12);
  // Set back by 40 ms, so the packet counts as held that long without the test having to sleep.
  big->SetReceiveTimeMs(rtp::NowMs() - 40);
  ASSERT_TRUE(buffer.Insert(big));
  auto dup = Packet(1, 0, 60000 - 12);
  // A refused packet stays in dup and can be offered again. With the first one this makes 10000
  // arrivals of 60000 bytes.
  for (int i = 1; i < 10000; ++i) ASSERT_FALSE(buffer.Insert(dup));
  EXPECT_EQ(buffer.GetBitrate(t0 + 500), 0);  // under a millisecond: the previous figure
  // The query times are in microseconds: 600,000,000 bytes are 4,800,000,000 bits, over 10 s.
  EXPECT_EQ(buffer.GetBitrate(t0 + 10'000'000), 480'000'000);
  EXPECT_EQ(buffer.GetBitrate(t0 + 10'000'400), 480'000'000);
  // Nothing arrived in this interval, so the rate falls to 0 instead of repeating the old figure.
  EXPECT_EQ(buffer.GetBitrate(t0 + 20'000'000), 0);

  EXPECT_EQ(buffer.GetAverageHoldTime(), 0);
  for (uint16_t s = 2; s < 4; ++s) {
    auto p = Packet(s);
    p->SetReceiveTimeMs(rtp::NowMs() - 40);
    buffer.Insert(p);
  }
  Drain(buffer);
  // In units of 100 ns: at least the 40 ms set back, and below 10 s to leave room for a slow
  // machine.
  EXPECT_GE(buffer.GetAverageHoldTime(), 40 * 10'000);
  EXPECT_LT(buffer.GetAverageHoldTime(), 10'000 * 10'000);
  EXPECT_EQ(buffer.GetDeliveredCount(), 3u);
  // Not appended, so the hold time and the delivered count start over.
  buffer.SetNewSegmentInfo(100, 0, 0.0, false);
  EXPECT_EQ(buffer.GetAverageHoldTime(), 0);
  EXPECT_EQ(buffer.GetDeliveredCount(), 0u);
}

TEST(RTPBufferTest, AClockRateOfZeroAndABadRangeNeverDivideOrOverflow) {
  rtptest::LogCapture log;
  // The missing rate is logged by the constructor, so the log capture has to exist before the
  // buffer.
  RTPBuffer buffer("AUDIO", 0);
  EXPECT_TRUE(log.Has("RTP clock rate is 0 (AUDIO)"));
  buffer.SetWaitTimeout(0);
  buffer.SetNewSegmentInfo(0, 500, std::numeric_limits<double>::quiet_NaN(), false);
  EXPECT_TRUE(log.Has("Invalid range start ignored"));
  // An appended segment with an infinite start, so packets 5 to 9 pass through the code for a
  // second segment too.
  buffer.SetNewSegmentInfo(5, 99999, std::numeric_limits<double>::infinity(), true);
  for (uint16_t s = 0; s < 10; ++s) {
    auto p = Packet(s, s * 1000000u);
    buffer.Insert(p);
  }
  int64_t bytes = 0, duration = -1;
  EXPECT_EQ(buffer.GetBufferedData(bytes, duration), S_OK);
  EXPECT_EQ(duration, 0);
  // Without a clock rate timestamps cannot be turned into time, so all packets, in both segments,
  // stay at 0.
  for (auto& p : Drain(buffer)) EXPECT_EQ(p->GetPresentationTime(), 0);
}

}  // namespace
