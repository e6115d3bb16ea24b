// Play segments the PLAY answer gave only in part (RTP-Info without seq or rtptime, or none at
// all, as RFC 2326 allows): the first packet delivered gives what is missing. At the buffer and
// at the media source.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "RtpSrcTestSupport.h"
#include "RtpTestSupport.h"
#include "platform/win/Types.h"
#include "rtp/RTPBuffer.h"
#include "rtp/RTPSrc.h"

namespace {

using rtptest::LogCapture;
using rtptest::Packet;

constexpr uint32_t kTick = 3000;                       // 30 fps at 90 kHz
// The presentation time (100 ns, truncated) of n frames at 90 kHz.
constexpr int64_t T(int64_t n) { return n * kTick * 10'000'000 / 90000; }

std::vector<std::unique_ptr<RTPPacket>> Drain(RTPBuffer& buffer) {
  std::vector<std::unique_ptr<RTPPacket>> out;
  while (auto p = buffer.GetNextPacket()) out.push_back(std::move(p));
  return out;
}

void InsertRun(RTPBuffer& buffer, uint16_t seq, uint32_t ts, int count) {
  for (int i = 0; i < count; ++i) {
    auto p = Packet(static_cast<uint16_t>(seq + i), ts + static_cast<uint32_t>(i) * kTick);
    ASSERT_TRUE(buffer.Insert(p));
  }
}

struct Delivered {
  uint16_t seq;
  int64_t time;
};

std::vector<Delivered> Summary(const std::vector<std::unique_ptr<RTPPacket>>& packets) {
  std::vector<Delivered> out;
  for (const auto& p : packets) out.push_back({p->GetSequenceNumber(), p->GetPresentationTime()});
  return out;
}

void ExpectDelivered(const std::vector<Delivered>& got, const std::vector<Delivered>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seq, want[i].seq) << "packet " << i;
    EXPECT_EQ(got[i].time, want[i].time) << "seq " << got[i].seq;
  }
}

TEST(RTPSegmentStart, WhatThePlayAnswerLeftOutComesFromTheFirstDeliveredPacket) {
  // Packets 40000.. with timestamps from 3'000'000'000; the first two arrived before the PLAY
  // answer was read, three after it.
  constexpr uint16_t kSeq = 40000;
  constexpr uint32_t kTs = 3'000'000'000u;
  struct Case {
    const char* name;
    std::optional<uint16_t> seq;
    std::optional<uint32_t> rtpTime;
    std::vector<Delivered> delivered;
    uint64_t outside;
  };
  const Case cases[] = {
      {"no RTP-Info: every packet, the first at 0",
       std::nullopt,
       std::nullopt,
       {{kSeq, 0}, {kSeq + 1, T(1)}, {kSeq + 2, T(2)}, {kSeq + 3, T(3)}, {kSeq + 4, T(4)}},
       0},
      {"seq only: from that packet on, it at 0",
       uint16_t{kSeq + 2},
       std::nullopt,
       {{kSeq + 2, 0}, {kSeq + 3, T(1)}, {kSeq + 4, T(2)}},
       2},
      {"rtptime only: every packet, on the given time line",
       std::nullopt,
       kTs + kTick,
       {{kSeq, T(-1)}, {kSeq + 1, 0}, {kSeq + 2, T(1)}, {kSeq + 3, T(2)}, {kSeq + 4, T(3)}},
       0},
      {"both: as SetNewSegmentInfo",
       uint16_t{kSeq + 1},
       kTs,
       {{kSeq + 1, T(1)}, {kSeq + 2, T(2)}, {kSeq + 3, T(3)}, {kSeq + 4, T(4)}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    RTPBuffer buffer("VIDEO", 90000);
    buffer.SetWaitTimeout(0);
    InsertRun(buffer, kSeq, kTs, 2);
    EXPECT_TRUE(buffer.SetSegmentFromFirstPacket(c.seq, c.rtpTime, 0.0, false));
    uint32_t start = 0;
    EXPECT_EQ(buffer.GetSegmentStartRtpTime(start), c.rtpTime.has_value());
    // Before the first packet is delivered, the buffered ones all count.
    int64_t bytes = 0, duration = 0;
    EXPECT_EQ(buffer.GetBufferedData(bytes, duration), S_OK);
    if (!c.seq) {
      EXPECT_EQ(bytes, 2 * Packet(0)->GetLength());
      EXPECT_EQ(duration, T(1));
    }
    InsertRun(buffer, kSeq + 2, kTs + 2 * kTick, 3);
    ExpectDelivered(Summary(Drain(buffer)), c.delivered);
    EXPECT_EQ(buffer.GetCounters().outsideSegment, c.outside);
    EXPECT_EQ(buffer.GetDeliveredCount(), c.delivered.size());
    ASSERT_TRUE(buffer.GetSegmentStartRtpTime(start));
    EXPECT_EQ(start, c.rtpTime ? *c.rtpTime : kTs + (c.seq ? 2 * kTick : 0));
    EXPECT_FALSE(log.Has("RTP segment info missing"));
  }
}

TEST(RTPSegmentStart, AFirstPacketAcrossTheWrapsStartsAtZeroAndCountsOn) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  buffer.SetSegmentFromFirstPacket(std::nullopt, std::nullopt, 0.0, false);
  // Sequence numbers and timestamps both wrap within the run.
  const uint32_t ts = 0xFFFFFFFFu - 4 * kTick;
  InsertRun(buffer, 65533, ts, 8);
  const auto out = Summary(Drain(buffer));
  ASSERT_EQ(out.size(), 8u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].seq, static_cast<uint16_t>(65533 + i));
    EXPECT_EQ(out[i].time, T(static_cast<int64_t>(i)));
  }
}

TEST(RTPSegmentStart, ASeekWithoutRtpInfoRestartsAtTheFirstPacketAfterTheFlush) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  buffer.SetSegmentFromFirstPacket(std::nullopt, std::nullopt, 0.0, false);
  InsertRun(buffer, 100, 90000, 10);
  const auto before = Summary(Drain(buffer));
  ASSERT_EQ(before.size(), 10u);
  EXPECT_EQ(before.back().time, T(9));
  InsertRun(buffer, 110, 90000 + 10 * kTick, 3);  // buffered at the seek: flushed

  // The pin's seek: flush, then the session's fresh PLAY (range 30 s), again without RTP-Info.
  buffer.Flush(true);
  buffer.ClearEndOfStream();
  // The server goes on numbering and jumps its clock by a minute.
  EXPECT_TRUE(buffer.SetSegmentFromFirstPacket(std::nullopt, std::nullopt, 30.0, false));
  uint32_t start = 0;
  EXPECT_FALSE(buffer.GetSegmentStartRtpTime(start));
  const uint32_t ts = 90000 + 60 * 90000;
  InsertRun(buffer, 150, ts, 4);
  auto after = Drain(buffer);
  ExpectDelivered(Summary(after), {{150, 0}, {151, T(1)}, {152, T(2)}, {153, T(3)}});
  EXPECT_FALSE(after.front()->GetDiscontinuity());  // a new segment is not a rebase
  ASSERT_TRUE(buffer.GetSegmentStartRtpTime(start));
  EXPECT_EQ(start, ts);
  EXPECT_EQ(buffer.GetDeliveredCount(), 4u);

  // A second seek whose first packet came before the segment was set: still the first after the flush.
  buffer.Flush(true);
  buffer.ClearEndOfStream();
  InsertRun(buffer, 170, 12345, 1);
  buffer.SetSegmentFromFirstPacket(std::nullopt, std::nullopt, 0.0, false);
  InsertRun(buffer, 171, 12345 + kTick, 2);
  ExpectDelivered(Summary(Drain(buffer)), {{170, 0}, {171, T(1)}, {172, T(2)}});
}

TEST(RTPSegmentStart, AnAppendingPlayWithoutRtpInfoKeepsTheTimeLine) {
  for (bool rtpInfoFirst : {false, true}) {
    SCOPED_TRACE(rtpInfoFirst ? "first segment from RTP-Info" : "first segment from its first packet");
    RTPBuffer buffer("VIDEO", 90000);
    buffer.SetWaitTimeout(0);
    if (rtpInfoFirst) {
      buffer.SetNewSegmentInfo(500, 7000, 0.0, false);
    } else {
      buffer.SetSegmentFromFirstPacket(std::nullopt, std::nullopt, 0.0, false);
    }
    InsertRun(buffer, 500, 7000, 5);
    ASSERT_EQ(Drain(buffer).size(), 5u);
    InsertRun(buffer, 505, 7000 + 5 * kTick, 2);  // buffered while the session resumes
    // The buffer control resumes (start -1); the answer has no RTP-Info, or one without rtptime.
    EXPECT_FALSE(buffer.SetSegmentFromFirstPacket(std::nullopt, std::nullopt, 12.0, true));
    EXPECT_FALSE(buffer.SetSegmentFromFirstPacket(uint16_t{507}, std::nullopt, 12.0, true));
    InsertRun(buffer, 507, 7000 + 7 * kTick, 2);
    auto out = Drain(buffer);
    ExpectDelivered(Summary(out), {{505, T(5)}, {506, T(6)}, {507, T(7)}, {508, T(8)}});
    for (const auto& p : out) EXPECT_FALSE(p->GetDiscontinuity());
    EXPECT_EQ(buffer.GetDeliveredCount(), 9u);
  }
  // Without a segment yet, an appending one starts the segment as a new one would.
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWaitTimeout(0);
  EXPECT_TRUE(buffer.SetSegmentFromFirstPacket(std::nullopt, std::nullopt, 0.0, true));
  InsertRun(buffer, 9, 55, 2);
  ExpectDelivered(Summary(Drain(buffer)), {{9, 0}, {10, T(1)}});
}

// ---- the media source ----------------------------------------------------------------------

rtptest::Fields At(uint16_t seq, uint32_t ts) {
  rtptest::Fields f;
  f.seq = seq;
  f.ts = ts;
  return f;
}

struct Source {
  explicit Source(ISenderReports* reports = nullptr) : src(kMediaModeVideo, 90000, reports) {
    src.SetPacketPool(pool);
    src.Activate();
    src.SetWaitTimeout(0);
  }
  void Add(uint16_t seq, uint32_t ts) { src.AddPacket(rtptest::PacketOf(At(seq, ts))); }
  std::vector<int64_t> Times() {
    std::vector<int64_t> times;
    MediaFrame frame;
    while (src.GetCompleteMediaData(std::span<uint8_t>(out, sizeof out), frame)) times.push_back(frame.time);
    return times;
  }

  std::shared_ptr<PacketPool> pool = std::make_shared<PacketPool>();
  rtptest::PacketFrameSrc src;
  uint8_t out[2000] = {};
};

TEST(RTPSegmentStart, TheSourcesFramesStartAtZeroAndRiseAndASeekStartsAgain) {
  LogCapture log;
  Source s;
  ISessionSource& session = s.src;
  session.StartSegmentAtFirstPacket(std::nullopt, std::nullopt, 0.0, false);
  for (uint16_t i = 0; i < 30; ++i) s.Add(static_cast<uint16_t>(21000 + i), 987654321u + i * kTick);
  std::vector<int64_t> times = s.Times();
  ASSERT_EQ(times.size(), 30u);
  EXPECT_EQ(times.front(), 0);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i], T(static_cast<int64_t>(i)));

  // The pin's seek and the session's fresh PLAY, with RTP-Info that has seq but no rtptime.
  s.src.Flush(true);
  s.src.ClearEndOfStream();
  session.StartSegmentAtFirstPacket(uint16_t{21100}, std::nullopt, 42.0, false);
  for (uint16_t i = 0; i < 10; ++i) s.Add(static_cast<uint16_t>(21098 + i), 5u + i * kTick);
  times = s.Times();
  ASSERT_EQ(times.size(), 8u);  // 21098 and 21099 precede the segment
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], T(static_cast<int64_t>(i)));

  // Resumed by the buffer control without RTP-Info: the times go on.
  session.StartSegmentAtFirstPacket(std::nullopt, std::nullopt, 0.0, true);
  for (uint16_t i = 10; i < 13; ++i) s.Add(static_cast<uint16_t>(21098 + i), 5u + i * kTick);
  times = s.Times();
  EXPECT_EQ(times, (std::vector<int64_t>{T(8), T(9), T(10)}));
  EXPECT_FALSE(log.Has("RTP segment info missing"));
}

TEST(RTPSegmentStart, TheNtpOffsetWaitsForTheFirstPacketsTimestamp) {
  constexpr int64_t kNtp = int64_t{3'900'000'000} * 10'000'000;
  rtptest::FakeReports reports;
  reports.Set(1'000'000 + 90000, kNtp);  // one second after the first packet
  Source s(&reports);
  s.src.StartSegmentAtFirstPacket(uint16_t{4}, std::nullopt, 0.0, false);
  int64_t offset = 0;
  EXPECT_EQ(s.src.GetNtpTimeOffset(offset, 0), E_FAIL);  // no packet yet
  s.Add(3, 1'000'000 - kTick);                            // before the segment: not its start
  s.Add(4, 1'000'000);
  EXPECT_EQ(s.Times().size(), 1u);
  ASSERT_EQ(s.src.GetNtpTimeOffset(offset, 0), S_OK);
  EXPECT_EQ(offset, kNtp - 10'000'000);

  // With the rtptime given, the offset is known before any packet.
  Source given(&reports);
  given.src.StartSegmentAtFirstPacket(std::nullopt, 1'000'000u, 0.0, false);
  ASSERT_EQ(given.src.GetNtpTimeOffset(offset, 0), S_OK);
  EXPECT_EQ(offset, kNtp - 10'000'000);
}

}  // namespace
