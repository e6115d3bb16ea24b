/*
 * Feeds made-up arrivals to the reception statistics and checks the figures they yield for a
 * receiver report. Sequence numbers go in through OnPacket and drive loss, highest number and
 * restarts; timestamps go in through OnTimestamp with an explicit arrival time and drive jitter
 * and the timing means, so no result depends on the real clock. Taking a report also closes an
 * interval for the loss fraction, which makes the number and order of Take calls part of a test.
 */
#include "rtp/RTPReceptionStats.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The fraction is in 256ths and covers the interval since the last report, while lost covers the
// whole reception and goes negative when duplicates outnumber losses.
struct Report {
  uint8_t fraction = 0;
  int32_t lost = 0;
  uint32_t highest = 0;
  uint32_t jitter = 0;
  bool operator==(const Report&) const = default;
};

// Not a plain read: a second call with no packets between them gives a fraction of 0.
Report Take(RTPReceptionStats& stats) {
  Report r;
  stats.GetReportValues(r.fraction, r.lost, r.highest, r.jitter);
  return r;
}

std::vector<uint16_t> Range(int from, int to, int skipEvery = 0) {
  std::vector<uint16_t> v;
  for (int i = from; i < to; ++i) {
    // Drops the number in the middle of each group: with 10 these are 5, 15, 25 and so on, so the
    // first and last numbers of 0 to 99 still arrive and only inner losses count.
    if (skipEvery && i % skipEvery == skipEvery / 2) continue;
    v.push_back(static_cast<uint16_t>(i));
  }
  return v;
}

std::vector<uint16_t> Cat(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RTPReceptionStatsTest, LossFiguresForArrivalSequences) {
  struct Case {
    const char* name;
    std::vector<uint16_t> arrivals;
    Report report;
    uint64_t restarts = 0;
  };
  // Loss is the expected count, highest minus first plus one, less the packets received. Ten of
  // 100 missing gives 10 * 256 / 100 = 25, rounded down. Across the wrap, 3 becomes 65536 + 3 =
  // 65539. In the stray row 100 to 105 makes 6 expected against 7 received, hence -1. A surplus
  // leaves the fraction at 0.
  const std::vector<Case> cases = {
      {"before any packet", {}, {}},
      {"no loss", Range(1, 101), {0, 0, 100, 0}},
      {"one duplicate", Cat(Range(1, 11), {5}), {0, -1, 10, 0}},
      {"10% loss", Range(0, 100, 10), {25, 10, 99, 0}},
      {"reordered across the wrap counts the cycle once", {65533, 65534, 1, 65535, 0, 2, 3}, {0, 0, 65539, 0}},
      {"a late packet does not move the highest number back", {10, 11, 12, 8, 13}, {0, -1, 13, 0}},
      {"a sender restarting its numbers is followed after two packets", Cat(Range(100, 110), {30000, 30001, 30002}),
       {0, 0, 30002, 0}, 1},
      {"one stray jump is counted but not followed", Cat(Range(100, 105), {30000, 105}), {0, -1, 105, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPReceptionStats stats(90000);
    for (uint16_t s : c.arrivals) stats.OnPacket(s);
    EXPECT_EQ(Take(stats), c.report);
    EXPECT_EQ(stats.GetCounters().restarts, c.restarts);
  }
}

TEST(RTPReceptionStatsTest, CumulativeLossIsClampedAndTheFractionCountsSinceTheLastReport) {
  RTPReceptionStats stats(8000);
  // Over 2^24 numbers in 3000-steps: the cumulative loss passes the 24-bit field's limit.
  uint64_t n = 0;
  // Each step skips 2998 numbers yet still counts as loss, not as a restart. The last number is
  // 6000 * 2999 = 17994000 with 6001 received, so 17988000 are lost, above the limit of 8388607.
  for (uint32_t i = 0; i <= 6000; ++i, n += 2999) stats.OnPacket(static_cast<uint16_t>(n));
  Report r = Take(stats);
  EXPECT_EQ(r.lost, 0x7FFFFF);
  // The loop adds one more step after its last packet, which is taken off again here.
  EXPECT_EQ(r.highest, static_cast<uint32_t>(n - 2999));

  RTPReceptionStats interval(8000);
  for (uint16_t s : Range(0, 10)) interval.OnPacket(s);
  // This report closes the first interval, so the next fraction covers only numbers 10 to 29.
  EXPECT_EQ(Take(interval).fraction, 0);
  for (uint16_t s : Range(10, 30, 4)) interval.OnPacket(s);  // 5 of 20 lost
  r = Take(interval);
  // 5 lost of 20 expected is 5 * 256 / 20 = 64.
  EXPECT_EQ(r.fraction, 64);
  EXPECT_EQ(r.lost, 5);
  // Nothing was expected in this interval, so the fraction must come out as 0 without a division
  // by zero.
  EXPECT_EQ(Take(interval).fraction, 0);  // nothing new since
}

// Arrival times in microseconds; timestamps at 90 kHz.
TEST(RTPReceptionStatsTest, TimingStatisticsAndTheReportJitterInTimestampUnits) {
  struct Frame {
    uint32_t ts;
    int64_t arrivalUs;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    int32_t mean0, mean1, mean2;
    uint32_t jitter;
  };
  std::vector<Frame> steady, alternating, bframes;
  // 3600 ticks at 90 kHz are 40 ms, the arrival step of the steady row. In the other row odd
  // frames come 10 ms late, so arrivals are 50 and 30 ms apart in turn, each 10 ms off, and 10 ms
  // are 900 ticks.
  for (int i = 0; i < 50; ++i) {
    steady.push_back({static_cast<uint32_t>(i * 3600), 5'000'000 + i * 40'000});
    alternating.push_back({static_cast<uint32_t>(i * 3600), 5'000'000 + i * 40'000 + (i % 2) * 10'000});
  }
  // I P B B P B B ... in send order, one frame every 33.3 ms.
  const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11};
  for (int i = 0; i < 13; ++i) bframes.push_back({static_cast<uint32_t>(order[i] * 3000), 9'000'000 + i * 33'333});
  const std::vector<Case> cases = {
      {"steady", steady, 0, 0, 0, 0},
      {"arrivals 10 ms early and late", alternating, 0, 20'000, 10'000, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTPReceptionStats stats(90000);
    stats.OnPacket(1);
    for (const Frame& f : c.frames) stats.OnTimestamp(f.ts, 0, f.arrivalUs);
    int32_t mean[3], max[3];
    stats.GetTimingStatistics(mean[0], max[0], mean[1], max[1], mean[2], max[2]);
    EXPECT_EQ(mean[0], c.mean0);
    EXPECT_EQ(mean[1], c.mean1);
    EXPECT_EQ(mean[2], c.mean2);
    EXPECT_EQ(Take(stats).jitter, c.jitter);
  }

  // Timestamps that go back are signed steps, not 2^32 - x: the figures stay in frame sizes.
  RTPReceptionStats stats(90000);
  for (const Frame& f : bframes) stats.OnTimestamp(f.ts, 0, f.arrivalUs);
  int32_t mean0, max0, mean1, max1, mean2, max2;
  stats.GetTimingStatistics(mean0, max0, mean1, max1, mean2, max2);
  EXPECT_GT(mean2, 0);
  // The largest step is from frame 3 back to frame 1: the timestamp falls by 66.7 ms while 33.3 ms
  // pass, which is 100 ms apart. Read as unsigned, -6000 ticks would be over 47000 seconds.
  EXPECT_LE(max2, 100'000);
  EXPECT_LE(max0, 200'000);
  EXPECT_LE(max1, 1);

  // A clock rate of 0 never divides.
  RTPReceptionStats noRate(0);
  noRate.OnPacket(1);
  for (const Frame& f : alternating) noRate.OnTimestamp(f.ts, 0, f.arrivalUs);
  EXPECT_EQ(Take(noRate).jitter, 0u);
}

}  // namespace
