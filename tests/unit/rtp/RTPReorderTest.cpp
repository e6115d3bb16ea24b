// The reorder window of the packet buffer: a gap holds delivery until its packet comes or the
// window runs out since the first packet after it arrived; a packet that comes later is late.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RtpTestSupport.h"
#include "platform/win/Types.h"
#include "rtp/RTPBuffer.h"
#include "rtp/ReorderWindow.h"

namespace {

using namespace std::chrono_literals;

int64_t g_nowMs = 0;
int64_t FakeNow() { return g_nowMs; }

// A buffer on the test's clock, in a segment that starts at `first`, read without waiting.
struct Rig {
  Rig(uint32_t minMs, uint32_t maxMs, uint16_t first = 10) {
    g_nowMs = 1'000'000;
    buffer.SetClock(&FakeNow);
    buffer.SetWaitTimeout(0);
    buffer.SetReorderWindow(minMs, maxMs);
    buffer.SetNewSegmentInfo(first, 0, 0.0, false);
  }
  bool Arrive(uint16_t seq, uint32_t ts = 0) {
    auto p = rtptest::Packet(seq, ts);
    p->SetReceiveTimeMs(g_nowMs);
    return buffer.Insert(p);
  }
  // What the buffer gives now, as "11 12;".
  std::string Take() {
    std::string out;
    while (auto p = buffer.GetNextPacket()) {
      if (!out.empty()) out += ' ';
      out += std::to_string(p->GetSequenceNumber());
    }
    return out + ";";
  }
  RTPBuffer buffer{"VIDEO", 90000};
};

// Steps of a script: arrive, take, advance the clock, end of stream, flush, new segment.
struct Step {
  char op;
  int value = 0;
};
Step A(int seq) { return {'a', seq}; }
Step T(int ms) { return {'t', ms}; }
const Step D{'d'};
const Step E{'e'};
const Step F{'f'};
Step S(int first) { return {'s', first}; }

TEST(RTPReorder, GapsHoldDeliveryUntilTheirPacketOrTheWindow) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    const char* taken;  // what each take gave
    uint64_t reordered = 0;
    uint64_t gaps = 0;
    uint64_t late = 0;
    uint64_t lateAfterGap = 0;
    uint32_t minMs = 100;
    uint32_t maxMs = 100;
  };
  const Case cases[] = {
      {"in order goes at once", {A(10), D, A(11), D, A(12), D}, "10;11;12;"},
      {"one late within the window", {A(10), A(12), D, T(5), A(11), D}, "10;11 12;", 1},
      {"a burst reordered", {A(10), A(15), A(13), A(14), A(12), D, T(30), A(11), D}, "10;11 12 13 14 15;", 4},
      {"a true loss waits out the window", {A(10), A(12), D, T(99), D, T(1), D, A(11), D, A(13), D},
       "10;;12;;13;", 0, 1, 1, 1},
      {"the window runs from the first packet after the gap", {A(10), A(12), T(60), A(13), D, T(40), D},
       "10;12 13;", 0, 1},
      {"the first to arrive after the gap counts, not the front", {A(10), A(13), T(60), A(12), T(40), D},
       "10 12 13;", 1, 1},
      {"end of stream gives a held gap up", {A(10), A(12), D, E, D}, "10;12;", 0, 1},
      {"after a flush nothing before the next packet is awaited", {A(10), A(12), D, F, A(14), D, A(11), D},
       "10;14;;", 0, 0, 1, 1},
      {"a new segment drops what is held before it", {A(10), A(12), D, S(20), A(20), D}, "10;20;"},
      {"a new segment waits for its first packet", {A(11), A(12), D, T(100), D}, ";11 12;", 0, 1},
      {"a segment from number 0 has no first to wait for", {S(0), A(200), D}, "200;"},
      {"an upper bound of 0 gives gaps up at once", {A(10), A(12), D, A(11), D}, "10 12;;", 0, 1, 1, 1, 0, 0},
  };
  rtptest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.minMs, c.maxMs);
    std::string taken;
    for (const Step& s : c.steps) {
      switch (s.op) {
        case 'a':
          rig.Arrive(static_cast<uint16_t>(s.value));
          break;
        case 'd':
          taken += rig.Take();
          break;
        case 't':
          g_nowMs += s.value;
          break;
        case 'e':
          rig.buffer.SetEndOfStream();
          break;
        case 'f':
          rig.buffer.Flush(true);
          rig.buffer.ClearEndOfStream();
          break;
        case 's':
          rig.buffer.SetNewSegmentInfo(static_cast<uint16_t>(s.value), 0, 0.0, false);
          break;
      }
    }
    EXPECT_EQ(taken, c.taken);
    const RTPBufferCounters counters = rig.buffer.GetCounters();
    EXPECT_EQ(counters.reordered, c.reordered);
    EXPECT_EQ(counters.gaps, c.gaps);
    EXPECT_EQ(counters.late, c.late);
    EXPECT_EQ(counters.lateAfterGap, c.lateAfterGap);
  }
}

// A packet of a declared gap that still comes is refused, counted and logged once a second;
// a repeat of a delivered packet is refused as late without that line.
TEST(RTPReorder, PacketsAfterTheirGapWasDeclaredAreLateCountedAndLoggedOnceASecond) {
  rtptest::LogCapture log;
  Rig rig(50, 50);
  const std::string line = ":_:RTPBuffer::Insert - RTP packet 11 came after its gap was declared (VIDEO): "
                           "dropped as late, 1 in all";
  rig.Arrive(10);
  rig.Arrive(13);
  EXPECT_EQ(rig.Take(), "10;");
  g_nowMs += 50;
  EXPECT_EQ(rig.Take(), "13;");
  EXPECT_TRUE(log.Has(":_:RTPBuffer::GetNextPacket - RTP packets 11 to 12 lost (VIDEO): gap declared after 50 ms"));
  EXPECT_FALSE(rig.Arrive(11));
  EXPECT_FALSE(rig.Arrive(12));
  EXPECT_FALSE(rig.Arrive(10));  // delivered already
  RTPBufferCounters counters = rig.buffer.GetCounters();
  EXPECT_EQ(counters.late, 3u);
  EXPECT_EQ(counters.lateAfterGap, 2u);
  EXPECT_EQ(counters.declaredLost, 2u);
  size_t lines = 0;
  for (const std::string& l : log.Lines()) lines += l.find("came after its gap was declared") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.Has(line));
  // The window was too short: the late packets taught it (50 ms bounds keep it there).
  EXPECT_EQ(rig.buffer.GetReorderWindowMs(), 50u);
}

TEST(RTPReorder, TheWindowFollowsTheLatenessOfReorderedPacketsWithinItsBounds) {
  int64_t now = 0;
  ReorderWindow w(20, 500);
  // Nothing measured: half the upper bound, so the first pictures are not given up on a guess.
  EXPECT_EQ(w.GetMs(now), 500u / 3 + 500u / 3 / 2 + 2);
  now += 2 * ReorderWindow::kPeriodMs;
  EXPECT_EQ(w.GetMs(now), 20u);  // two quiet periods later: the lower bound
  w.OnReordered(100, now);
  EXPECT_EQ(w.GetMs(now), 152u);  // half again as margin, and the clock's quantisation
  w.OnReordered(40, now + 10);
  EXPECT_EQ(w.GetMs(now + 10), 152u);  // the largest of the period
  now += ReorderWindow::kPeriodMs;
  EXPECT_EQ(w.GetMs(now), 152u);  // kept for the next period
  w.OnReordered(40, now);
  now += ReorderWindow::kPeriodMs;
  EXPECT_EQ(w.GetMs(now), 62u);  // then only what that one saw
  w.OnLate(-1, now);
  EXPECT_EQ(w.GetMs(now), 62u + 62u / 2 + 2);  // a late packet of unknown lateness: half again
  w.OnLate(1000, now);
  EXPECT_EQ(w.GetMs(now), 500u);  // the upper bound
  w.OnReordered(3, now + 5 * ReorderWindow::kPeriodMs);
  EXPECT_EQ(w.GetMs(now + 5 * ReorderWindow::kPeriodMs), 20u);  // the lower bound

  ReorderWindow fixed(300, 100);  // a lower bound above the upper is the upper
  EXPECT_EQ(fixed.GetMinMs(), 100u);
  fixed.OnReordered(1000, 0);
  EXPECT_EQ(fixed.GetMs(0), 100u);
  ReorderWindow off(20, 0);
  EXPECT_EQ(off.GetMs(0), 0u);
  ReorderWindow capped(0, 60000);
  EXPECT_EQ(capped.GetMaxMs(), ReorderWindow::kLimitMs);
}

// A late packet makes the window long enough for the next one that late.
TEST(RTPReorder, ALatePacketLengthensTheWindow) {
  Rig rig(20, 500, 1);
  rig.buffer.GetReorderWindowMs();
  g_nowMs += 2 * ReorderWindow::kPeriodMs;  // past what is assumed before anything is measured
  rig.Arrive(1);
  rig.Arrive(3);
  EXPECT_EQ(rig.Take(), "1;");
  g_nowMs += 20;
  EXPECT_EQ(rig.Take(), "3;");
  g_nowMs += 30;
  EXPECT_FALSE(rig.Arrive(2));  // 50 ms after its gap showed
  EXPECT_EQ(rig.buffer.GetReorderWindowMs(), 77u);
  rig.Arrive(4);
  rig.Arrive(6);
  EXPECT_EQ(rig.Take(), "4;");
  g_nowMs += 60;
  EXPECT_EQ(rig.Take(), ";");
  rig.Arrive(5);
  EXPECT_EQ(rig.Take(), "5 6;");
  EXPECT_EQ(rig.buffer.GetCounters().gaps, 1u);
}

// A reader blocked on a held gap: woken by the missing packet and by nothing else, or at the
// window's end; end of stream and flush cut the wait short.
TEST(RTPReorder, AWaitingReaderWakesForTheMissingPacketOrAtTheDeadline) {
  auto packet = [](uint16_t seq) { return rtptest::Packet(seq); };
  auto waits = [](const RTPBuffer& b) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (b.GetWaiterCount() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return b.GetWaiterCount() > 0;
  };
  {
    RTPBuffer buffer("VIDEO", 90000);
    buffer.SetReorderWindow(10000, 10000);
    buffer.SetNewSegmentInfo(10, 0, 0.0, false);
    for (uint16_t s : {10, 12}) {
      auto p = packet(s);
      buffer.Insert(p);
    }
    ASSERT_EQ(buffer.GetNextPacket()->GetSequenceNumber(), 10);
    std::vector<uint16_t> taken;
    std::thread reader([&] {
      for (int i = 0; i < 4; ++i) {
        auto p = buffer.GetNextPacket();
        if (!p) break;
        taken.push_back(p->GetSequenceNumber());
      }
    });
    ASSERT_TRUE(waits(buffer));
    const uint64_t wakes = buffer.GetCounters().readerWakes;
    for (uint16_t s : {13, 14}) {
      auto p = packet(s);
      buffer.Insert(p);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(buffer.GetCounters().readerWakes, wakes);  // nothing it waits for came
    const auto start = std::chrono::steady_clock::now();
    auto p = packet(11);
    buffer.Insert(p);
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(taken, (std::vector<uint16_t>{11, 12, 13, 14}));
  }
  {
    RTPBuffer buffer("VIDEO", 90000);
    buffer.SetReorderWindow(50, 50);
    buffer.SetNewSegmentInfo(10, 0, 0.0, false);
    auto p = packet(12);
    const auto start = std::chrono::steady_clock::now();
    buffer.Insert(p);
    auto out = buffer.GetNextPacket();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetSequenceNumber(), 12);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  }
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flush" : "end of stream");
    RTPBuffer buffer("VIDEO", 90000);
    buffer.SetReorderWindow(10000, 10000);
    buffer.SetNewSegmentInfo(10, 0, 0.0, false);
    auto p = packet(12);
    buffer.Insert(p);
    bool got = false;
    std::thread reader([&] { got = buffer.GetNextPacket() != nullptr; });
    ASSERT_TRUE(waits(buffer));
    const auto start = std::chrono::steady_clock::now();
    if (flush) {
      buffer.Flush(true);
    } else {
      buffer.SetEndOfStream();
    }
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(got, !flush);
  }
}

// The links of the field measurement, simulated on the packet level: a 30 fps stream of 17
// packets a picture, every packet delayed at random. Nothing is lost without loss; with loss,
// exactly the lost packets are.
TEST(RTPReorder, RandomDelaysOfRealLinksLoseNothingButTheLostPackets) {
  struct Case {
    const char* what;
    int minDelayMs;
    int maxDelayMs;
    double loss;
  };
  const Case cases[] = {
      {"10 to 30 ms", 10, 30, 0.0},
      {"0 to 200 ms", 0, 200, 0.0},
      {"2 % loss", 0, 0, 0.02},
      {"0 to 200 ms and 2 % loss", 0, 200, 0.02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(11);
    std::uniform_int_distribution<int> delay(c.minDelayMs, c.maxDelayMs);
    std::bernoulli_distribution lost(c.loss);
    struct Arrival {
      int64_t atMs;
      uint16_t seq;
    };
    std::vector<Arrival> arrivals;
    std::vector<bool> sent;
    constexpr int kPictures = 300, kPackets = 17;
    for (int i = 0; i < kPictures * kPackets; ++i) {
      const int64_t sendMs = (i / kPackets) * 100 / 3 + (i % kPackets) / 4;
      const bool gone = lost(random);
      sent.push_back(!gone);
      if (!gone) arrivals.push_back({sendMs + delay(random), static_cast<uint16_t>(i)});
    }
    std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
    Rig rig(ReorderWindow::kDefaultMinMs, ReorderWindow::kDefaultMaxMs, 0);
    const int64_t start = g_nowMs;
    std::vector<uint16_t> taken;
    auto take = [&] {
      while (auto p = rig.buffer.GetNextPacket()) taken.push_back(p->GetSequenceNumber());
    };
    for (const Arrival& a : arrivals) {
      // The reader looks whenever a packet comes and when a deadline passes in between.
      for (int64_t t = g_nowMs + 1; t < start + a.atMs; ++t) {
        g_nowMs = t;
        take();
      }
      g_nowMs = std::max(g_nowMs, start + a.atMs);
      rig.Arrive(a.seq, 0);
      take();
    }
    g_nowMs += 1000;
    rig.buffer.SetEndOfStream();
    take();
    std::vector<uint16_t> expected;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i]) expected.push_back(static_cast<uint16_t>(i));
    }
    EXPECT_EQ(taken, expected);
    const RTPBufferCounters counters = rig.buffer.GetCounters();
    EXPECT_EQ(counters.late, 0u);
    EXPECT_EQ(counters.declaredLost, sent.size() - expected.size());
  }
}

}  // namespace
