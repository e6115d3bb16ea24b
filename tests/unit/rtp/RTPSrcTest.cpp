// The media source base through a plain source whose frames are single packets.
#include "rtp/RTPSrc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <limits>
#include <thread>

#include "RtpSrcTestSupport.h"
#include "platform/win/Types.h"

using namespace rtptest;

namespace {

// Size of the sample buffer in Started. It is far above the 4-byte payload that At gives by
// default, so no frame is dropped for its size unless a test brings a smaller buffer of its own.
constexpr size_t kCapacity = 2000;

// The defaults serve tests that care about order alone: those packets differ in sequence number
// and share timestamp 0. The payload excludes the RTP header, which is why tests after an exact
// packet size write it as size - 12.
Fields At(uint16_t seq, uint32_t ts = 0, size_t payload = 4) {
  Fields f;
  f.seq = seq;
  f.ts = ts;
  f.payload = payload;
  return f;
}

// A started source: active, every packet in the segment, pin waits bounded to none.
struct Started {
  // The segment begins at sequence number 0 and timestamp 0, so a test may number its packets from
  // 0 or 1 without losing them. A test that needs another segment, wait or filter sets it after
  // construction and before adding packets.
  explicit Started(uint32_t clockRate = 90000) : src(kMediaModeVideo, clockRate) {
    src.SetPacketPool(pool);
    src.Activate();
    src.SetNewSegmentInfo(0, 0, 0.0, false);
    src.SetWaitTimeout(0);
    // Gaps are given up at once; the reorder window has tests of its own.
    src.GetBuffer().SetReorderWindow(0, 0);
  }
  void Add(const Fields& f) { src.AddPacket(PacketOf(f)); }
  // Resetting the frame keeps a discontinuity flag or time of an earlier call from passing for a
  // result of this one. With the wait bound of 0, false means that nothing can be delivered now;
  // under INFINITE the call can block.
  bool Next(MediaFrame& frame) {
    frame = MediaFrame{};
    return src.GetCompleteMediaData(std::span<uint8_t>(out, sizeof out), frame);
  }
  bool Next() {
    MediaFrame frame;
    return Next(frame);
  }

  // Declared before src, so it is destroyed after src.
  std::shared_ptr<PacketPool> pool = std::make_shared<PacketPool>();
  PacketFrameSrc src;
  uint8_t out[kCapacity] = {};
};

TEST(RTPSrc, KeepsPacketsOnlyWhileActiveAndRecyclesEveryOtherOne) {
  PacketFrameSrc src;
  auto pool = std::make_shared<PacketPool>();
  src.SetPacketPool(pool);
  src.AddPacket(PacketOf(At(1)));  // not active yet
  EXPECT_EQ(src.GetPacketCount(), 0);
  EXPECT_EQ(pool->GetCount(), 1u);
  // The refused packet is not lost: the pool now holds it, and the counter tells this drop from
  // the other kinds.
  EXPECT_EQ(src.GetCounters().inactiveDropped, 1u);

  src.Activate();
  src.AddPacket(PacketOf(At(1)));
  src.AddPacket(PacketOf(At(1)));  // duplicate: refused, back to the pool
  EXPECT_EQ(src.GetPacketCount(), 1);
  // One packet from before the activation and one from the duplicate make two; the accepted packet
  // stays in the buffer.
  EXPECT_EQ(pool->GetCount(), 2u);

  // The pool's packets are used first; without one a new packet is made.
  EXPECT_NE(src.AllocPacket(), nullptr);
  // Both results are temporaries destroyed at the end of their statements, not returned through
  // FreePacket. That is why the pool drops to 0 and the next allocation has to make a new packet.
  EXPECT_NE(src.AllocPacket(), nullptr);
  EXPECT_EQ(pool->GetCount(), 0u);
  auto fresh = src.AllocPacket();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->GetCapacity(), RTPSrc::kMinPacketSize);

  src.Deactivate();
  src.AddPacket(PacketOf(At(2)));
  // Deactivating refuses new packets but keeps the one already buffered. Packet 2 goes to the
  // pool, which accounts for the count of 1 checked at the end.
  EXPECT_EQ(src.GetPacketCount(), 1);

  // Detached, a packet given back is destroyed (ASan sees a leak otherwise).
  src.SetPacketPool(nullptr);
  src.FreePacket(std::move(fresh));
  // Still only packet 2: the packet freed after the detach did not reach the pool, although the
  // test itself keeps the pool alive.
  EXPECT_EQ(pool->GetCount(), 1u);
}

TEST(RTPSrc, PresentationTimesFollowTheSegmentAndItsAdjustment) {
  struct Case {
    const char* what;
    uint32_t clockRate;
    uint64_t rtpTime;
    int64_t adjustment;
    std::vector<uint32_t> timestamps;
    std::vector<int64_t> times;
  };
  // The expected time is (timestamp - rtpTime) * 10'000'000 / clockRate - adjustment, with the
  // difference taken modulo 2^32 and read as signed. Across the wrap, 0x100 - 0xFFFFFF00 is 512
  // ticks, or 56'888 after truncation; before the start, 100 - 1000 is -900 ticks, or -100'000.
  const Case cases[] = {
      {"segment start is 0", 90000, 1000, 0, {1000, 91000}, {0, 10'000'000}},
      {"one second of adjustment", 90000, 1000, 10'000'000, {91000, 181000}, {0, 10'000'000}},
      {"negative adjustment", 90000, 1000, -5'000'000, {1000}, {5'000'000}},
      {"before the segment start", 90000, 1000, 0, {100, 1000}, {-100'000, 0}},
      {"8 kHz", 8000, 0, 0, {8000, 12000}, {10'000'000, 15'000'000}},
      {"across the 2^32 wrap", 90000, 0xFFFFFF00u, 0, {0xFFFFFF00u, 0x100u}, {0, 56'888}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Started s(c.clockRate);
    s.src.SetNewSegmentInfo(10, c.rtpTime, 0.0, false, c.adjustment);
    // Numbering starts at the segment's own first sequence number. Membership goes by that number
    // and not by the timestamp, so the packet stamped 100 in a segment starting at 1000 is still
    // delivered, with a negative time.
    for (size_t i = 0; i < c.timestamps.size(); ++i) s.Add(At(static_cast<uint16_t>(10 + i), c.timestamps[i]));
    for (int64_t expected : c.times) {
      MediaFrame frame;
      ASSERT_TRUE(s.Next(frame));
      EXPECT_EQ(frame.time, expected);
    }
  }
}

TEST(RTPSrc, AnAppendedSegmentContinuesTheTimeLine) {
  Started s;
  // Paused after 10 s of range while the sender's clock ran on for 20 s: the new segment
  // continues at 10 s, not at 20 s.
  s.src.SetNewSegmentInfo(100, 1000, 0.0, false);
  // 1'800'000 ticks are 20 s at 90 kHz, but packet 110 is placed at the 10.0 s given here, and
  // packet 111, 90'000 ticks later, at 11 s. Both segments are set before any packet arrives, so
  // packet 100 shows that the earlier segment's times survive the append.
  s.src.SetNewSegmentInfo(110, 1000 + 1'800'000, 10.0, true);
  s.Add(At(100, 1000));
  s.Add(At(110, 1000 + 1'800'000));
  s.Add(At(111, 1000 + 1'890'000));
  MediaFrame frame;
  for (int64_t expected : {int64_t{0}, int64_t{100'000'000}, int64_t{110'000'000}}) {
    ASSERT_TRUE(s.Next(frame));
    EXPECT_EQ(frame.time, expected);
  }
}

TEST(RTPSrc, TheDeliveryGateHoldsFramesAndCloseWakesAWaitingPin) {
  Started s;
  s.Add(At(1));
  s.src.PauseDelivery();
  // The wait bound of 0 makes this return at once; the packet stays buffered and comes out after
  // the resume.
  EXPECT_FALSE(s.Next());  // held while paused
  s.src.ResumeDelivery();
  EXPECT_TRUE(s.Next());

  // A pin waiting without limit, once behind a closed gate, once on an empty buffer.
  for (bool paused : {true, false}) {
    SCOPED_TRACE(paused ? "gate closed" : "no packet");
    Started w;
    w.src.SetWaitTimeout(INFINITE);
    if (paused) {
      w.Add(At(1));
      w.src.PauseDelivery();
    }
    // -1 differs from both outcomes of the pin thread, so a result that was never stored cannot
    // pass for a refused frame.
    std::atomic<int> result{-1};
    std::thread pin([&] { result = w.Next() ? 1 : 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely waiting by now
    // Close has to come before the join, because the pin waits without limit and nothing else
    // wakes it. Should the pin start late, the outcome is the same: a closed source gives no
    // frame.
    w.src.Close();
    pin.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(w.src.GetPacketCount(), 0);  // discarded
    // Closed for good: a pin's ClearEndOfStream does not reopen it.
    w.src.ClearEndOfStream();
    w.Add(At(2));
    w.src.SetWaitTimeout(0);
    // The bound was set to 0 first, so a source that had reopened would show up as a failed check
    // here and not as a hang.
    EXPECT_FALSE(w.Next());
    EXPECT_TRUE(w.src.IsClosed());
  }
}

TEST(RTPSrc, FlushAndEndOfStream) {
  {
    SCOPED_TRACE("flush with discard");
    Started s;
    s.src.SetWaitTimeout(INFINITE);
    s.Add(At(1));
    s.Add(At(2));
    s.src.Flush(true);
    EXPECT_EQ(s.src.GetPacketCount(), 0);
    EXPECT_FALSE(s.Next());  // at once, although the wait is unbounded
    s.src.ClearEndOfStream();
    s.Add(At(3));
    EXPECT_TRUE(s.Next());
    // Seqs lists the packets whose frames were delivered, so 1 and 2 are shown to be discarded and
    // not merely late.
    EXPECT_EQ(s.src.Seqs(), std::vector<uint16_t>{3});
  }
  {
    SCOPED_TRACE("flush keeping the packets");
    Started s;
    s.Add(At(1));
    s.src.Flush(false);
    // The packet is still buffered, yet nothing is delivered until ClearEndOfStream ends the
    // flush.
    EXPECT_FALSE(s.Next());
    s.src.ClearEndOfStream();
    EXPECT_TRUE(s.Next());
  }
  {
    SCOPED_TRACE("end of stream");
    Started s;
    s.src.SetWaitTimeout(INFINITE);
    s.Add(At(1));
    s.Add(At(2));
    s.src.SetEndOfStream();
    EXPECT_TRUE(s.Next());
    EXPECT_TRUE(s.Next());
    // The wait is unbounded here, so this returns only because the end of stream is reported once
    // the buffer is empty.
    EXPECT_FALSE(s.Next());  // buffered ones first, then none
    s.src.ClearEndOfStream();
    s.Add(At(3));
    EXPECT_TRUE(s.Next());
  }
}

TEST(RTPSrc, AFrameLargerThanTheSampleBufferIsDroppedWholeAndTheNextIsADiscontinuity) {
  LogCapture log;
  Started s;
  s.Add(At(1, 0, 10));
  s.Add(At(2, 0, 50));  // does not fit 20 bytes
  s.Add(At(3, 0, 51));
  s.Add(At(4, 0, 20));  // fits exactly
  s.Add(At(5, 0, 10));
  // The span passed to the source covers the first 20 bytes; the 8 behind it hold a pattern that
  // reveals a write past the end.
  uint8_t out[20 + 8];
  std::memset(out, 0xEE, sizeof out);
  const std::span<uint8_t> sample(out, 20);
  MediaFrame frame;
  ASSERT_TRUE(s.src.GetCompleteMediaData(sample, frame));
  EXPECT_EQ(frame.size, 10u);
  EXPECT_FALSE(frame.discontinuity);
  frame = MediaFrame{};
  // A single call passes over packets 2 and 3 and returns packet 4. Its 20 bytes equal the buffer
  // size, which still counts as fitting, and it carries the discontinuity for both drops; packet 5
  // no longer does.
  ASSERT_TRUE(s.src.GetCompleteMediaData(sample, frame));
  EXPECT_EQ(frame.size, 20u);
  EXPECT_TRUE(frame.discontinuity);
  frame = MediaFrame{};
  ASSERT_TRUE(s.src.GetCompleteMediaData(sample, frame));
  EXPECT_FALSE(frame.discontinuity);
  for (size_t i = 20; i < sizeof out; ++i) EXPECT_EQ(out[i], 0xEE) << i;  // never past the buffer
  EXPECT_EQ(s.src.Seqs(), (std::vector<uint16_t>{1, 4, 5}));
  EXPECT_EQ(s.src.GetCounters().oversizeFrames, 2u);
  int lines = 0;
  // Each matching log line adds 1, so two dropped frames in a row must have produced a single
  // message.
  for (const std::string& l : log.Lines()) lines += l.find("does not fit the sample buffer") != std::string::npos;
  EXPECT_EQ(lines, 1);  // once a burst
}

// A sender of 127.0.0.1 with a port; port 0 stands for a packet of a stream connection.
RTPSender Local(uint16_t port) {
  if (port == 0) return {};
  // The address is the same for each port, so two senders built here differ in nothing but the
  // port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return RTPSender::FromSockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

TEST(RTPSrc, TheSenderFilterTakesOneSenderAndTheNegotiatedPayloadType) {
  // The defaults describe a packet without a sender address, received at time 0, so the short
  // entries are told apart by SSRC and sequence number alone.
  struct Sent {
    uint32_t ssrc;
    uint16_t seq;
    uint16_t port = 0;  // of 127.0.0.1; 0: no address (a stream connection)
    int64_t atMs = 0;
    uint8_t pt = 96;
  };
  struct Case {
    const char* what;
    SenderFilter filter;
    std::vector<Sent> packets;
    std::vector<uint16_t> taken;
  };
  SenderFilter typed;
  typed.payloadType = 96;
  SenderFilter open;
  open.lockSsrc = false;
  SenderFilter quick;
  // With a run of 3, the packet that completes the run is itself taken and the earlier ones stay
  // refused: of 10, 11, 12, 13 the source delivers 12 and 13.
  quick.relockRun = 3;
  // A run restarts when the locked sender is heard or a number is skipped: B's 12 stands alone
  // after A's 2, 14 begins anew, and 16 is the third in a row. From another port the locked sender
  // must also have been silent: 1902 ms (3802 - 1900) is too short, 2020 ms is enough. After the
  // takeover the old sender is the stranger, so its packet at 2030 is refused.
  const Case cases[] = {
      {"locked to the first sender", {}, {{0xA, 1}, {0xB, 2}, {0xA, 3}}, {1, 3}},
      {"a restarted sender takes over after a run",
       quick,
       {{0xA, 1}, {0xB, 10}, {0xB, 11}, {0xB, 12}, {0xB, 13}, {0xA, 2}},
       {1, 12, 13}},
      {"the run must be unbroken and consecutive",
       quick,
       {{0xA, 1}, {0xB, 10}, {0xB, 11}, {0xA, 2}, {0xB, 12}, {0xB, 14}, {0xB, 15}, {0xB, 16}},
       {1, 2, 16}},
      {"another payload type", typed, {{0xA, 1}, {0xA, 2, 0, 0, 97}, {0xA, 3, 0, 0, 96}}, {1, 3}},
      {"no lock", open, {{0xA, 1}, {0xB, 2}, {0xC, 3}}, {1, 2, 3}},
      {"a new SSRC from the locked port after a run",
       quick,
       {{0xA, 1, 5004, 0}, {0xB, 10, 5004, 10}, {0xB, 11, 5004, 20}, {0xB, 12, 5004, 30}},
       {1, 12}},
      {"runs from another port of the host while the sender is heard",
       quick,
       {{0xA, 1, 5004, 0}, {0xB, 10, 6000, 10}, {0xB, 11, 6000, 11}, {0xB, 12, 6000, 12}, {0xB, 13, 6000, 13},
        {0xA, 2, 5004, 1900}, {0xB, 14, 6000, 3800}, {0xB, 15, 6000, 3801}, {0xB, 16, 6000, 3802}, {0xA, 3, 5004, 3803}},
       {1, 2, 3}},
      {"the locked SSRC from another port", quick, {{0xA, 1, 5004, 0}, {0xA, 2, 6000, 1}, {0xA, 3, 5004, 2}}, {1, 3}},
      {"a sender restarted on another port, after the silence",
       quick,
       {{0xA, 1, 5004, 0}, {0xB, 10, 6000, 2000}, {0xB, 11, 6000, 2010}, {0xB, 12, 6000, 2020},
        {0xA, 2, 5004, 2030}, {0xB, 13, 6000, 2040}},
       {1, 12, 13}},
      {"a run over two ports does not add up",
       quick,
       {{0xA, 1, 5004, 0}, {0xB, 10, 6000, 3000}, {0xB, 11, 6001, 3010}, {0xB, 12, 6000, 3020}},
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Started s;
    s.src.SetSenderFilter(c.filter);
    for (const Sent& p : c.packets) {
      Fields f = At(p.seq);
      f.ssrc = p.ssrc;
      f.pt = p.pt;
      std::unique_ptr<RTPPacket> packet = PacketOf(f);
      packet->SetSender(Local(p.port));
      // The filter measures silence by this time, so cases spanning seconds run without sleeping.
      packet->SetReceiveTimeMs(p.atMs);
      s.src.AddPacket(std::move(packet));
    }
    // Draining comes after all packets are in, so Seqs shows what the filter let through. The jump
    // from 1 to 12 does not hold delivery up, since Started sets the reorder window to 0.
    while (s.Next()) {
    }
    EXPECT_EQ(s.src.Seqs(), c.taken);
  }
  Started s;
  uint32_t ssrc = 0;
  EXPECT_FALSE(s.src.GetLockedSsrc(ssrc));
  Fields f = At(1);
  f.ssrc = 0xCAFE;
  s.Add(f);
  // The lock is taken when the packet is added; nothing has been delivered from this source yet.
  ASSERT_TRUE(s.src.GetLockedSsrc(ssrc));
  EXPECT_EQ(ssrc, 0xCAFEu);
}

TEST(RTPSrc, PooledPacketsAreSizedByRecentPacketsNotTheLargestEver) {
  Started s;
  s.src.SetWaitTimeout(INFINITE);
  s.Add(At(0, 0, 9000 - 12));
  EXPECT_EQ(s.src.GetPacketSize(), 9000);  // new packets fit the large ones at once
  auto made = s.src.AllocPacket();
  EXPECT_EQ(made->GetCapacity(), 9000);
  s.src.FreePacket(std::move(made));
  // Two windows of small packets later, the size class is back at the minimum...
  for (uint32_t i = 1; i < 2 * RTPSrc::kSizeWindow; ++i) s.Add(At(static_cast<uint16_t>(i), 0, 100));
  // The loop starts at 1, so with packet 0 exactly two windows have passed. The large packet fell
  // in the first, and the second held only packets of 112 bytes.
  EXPECT_EQ(s.src.GetPacketSize(), RTPSrc::kMinPacketSize);
  // ...and the large packet is given back shrunk.
  s.pool->Clear();
  MediaFrame frame;
  uint8_t big[9000];
  ASSERT_TRUE(s.src.GetCompleteMediaData(std::span<uint8_t>(big, sizeof big), frame));
  // The frame is whole: the packet shrinks when it is given back, not while it is buffered.
  EXPECT_EQ(frame.size, 9000u - 12);
  // The pool was emptied just before the delivery, so this can only be the packet that delivery
  // returned.
  auto recycled = s.pool->Take();
  ASSERT_NE(recycled, nullptr);
  EXPECT_EQ(recycled->GetCapacity(), RTPSrc::kMinPacketSize);
}

// A packet read into a buffer more than twice its size is buffered in one of its own size; the
// large buffer goes back to the pool, and the next read takes it while recent packets were
// large. The buffer's cap counts what the packets hold.
TEST(RTPSrc, APacketIsBufferedInABufferOfItsOwnSize) {
  Started s;
  s.src.SetWaitTimeout(INFINITE);
  // Acts as a receiver would: take a packet, grow it if the datagram is larger, fill it, set its
  // length, parse the header, then hand it over. Capacity therefore depends on earlier traffic,
  // and length on this datagram.
  auto read = [&](const Fields& f) {
    const std::vector<uint8_t> bytes = Bytes(f);
    std::unique_ptr<RTPPacket> p = s.src.AllocPacket();
    p->EnsureCapacity(static_cast<int32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), p->GetData());
    p->SetLength(static_cast<int32_t>(bytes.size()));
    EXPECT_TRUE(p->ParseHeader());
    s.src.AddPacket(std::move(p));
  };
  read(At(0, 0, 65000 - 12));  // grows the packet it was read into
  EXPECT_EQ(s.src.GetPacketSize(), 65000);
  EXPECT_EQ(s.src.GetCounters().trimmed, 0u);
  // A buffered packet counts with its whole capacity plus the packet object, not with the bytes
  // received.
  const int64_t large = 65000 + static_cast<int64_t>(sizeof(RTPPacket));
  EXPECT_EQ(s.src.GetBuffer().GetHeldBytes(), large);

  struct Case {
    size_t payload;
    int32_t held;  // the capacity it is buffered in
  };
  int64_t held = large;
  uint16_t seq = 1;
  // Against a capacity of 65000, a packet of 30000 bytes is moved because twice its size is 60000,
  // while one of 40000 stays because twice its size is 80000. Packets of 40 and 1400 bytes move
  // into the minimum size, not into a buffer of exactly their length.
  for (const Case& c : {Case{28, RTPSrc::kMinPacketSize}, Case{1400 - 12, RTPSrc::kMinPacketSize},
                        Case{30000 - 12, 30000}, Case{40000 - 12, 65000}}) {
    SCOPED_TRACE(c.payload);
    // Read into a large spare: the reads of a stream that had a large packet lately.
    read(At(seq++, 0, 65000 - 12));
    held += large;
    const uint64_t trimmed = s.src.GetCounters().trimmed;
    read(At(seq++, 0, c.payload));
    // Added on top of the large packet just read, since nothing is delivered in this loop and held
    // keeps growing from case to case.
    held += c.held + static_cast<int64_t>(sizeof(RTPPacket));
    EXPECT_EQ(s.src.GetBuffer().GetHeldBytes(), held);
    const bool moved = c.held < 65000;
    EXPECT_EQ(s.src.GetCounters().trimmed, trimmed + (moved ? 1 : 0));
    // The large buffer it left is in the pool, and the next read takes it.
    EXPECT_EQ(s.pool->GetBytes(), moved ? 65000 : 0);
    if (moved) {
      std::unique_ptr<RTPPacket> next = s.src.AllocPacket();
      EXPECT_EQ(next->GetCapacity(), 65000);
      EXPECT_EQ(s.pool->GetBytes(), 0);
      // Putting the spare back lets the next round's large read use it, which leaves the pool
      // empty again. The last case can therefore expect 0 bytes: its 40000-byte packet keeps the
      // buffer it was read into.
      s.src.FreePacket(std::move(next));
    }
  }
  // Each frame comes whole out of its packet.
  MediaFrame frame;
  uint8_t big[65000];
  // The order of arrival: the first large packet, then for each case a large one followed by the
  // case's own.
  for (size_t payload : {65000u - 12, 65000u - 12, 28u, 65000u - 12, 1400u - 12, 65000u - 12, 30000u - 12,
                         65000u - 12, 40000u - 12}) {
    ASSERT_TRUE(s.src.GetCompleteMediaData(std::span<uint8_t>(big, sizeof big), frame));
    EXPECT_EQ(frame.size, payload);
  }
  EXPECT_EQ(s.src.GetBuffer().GetHeldBytes(), 0);
}

TEST(RTPSrc, NtpTimeOffsetFromTheLatestSenderReport) {
  {
    SCOPED_TRACE("no RTCP");
    PacketFrameSrc src;
    int64_t offset = 0;
    EXPECT_EQ(src.GetNtpTimeOffset(offset, 1000), E_FAIL);
  }
  {
    SCOPED_TRACE("no report within 120 ms: two waits of 50 ms");
    FakeReports reports;
    PacketFrameSrc src(kMediaModeAudio, 8000, &reports);
    int64_t offset = 0;
    EXPECT_EQ(src.GetNtpTimeOffset(offset, 120), E_FAIL);
    // One query before the first wait and one after each of the two; the last 20 ms of the limit
    // bring no further query.
    EXPECT_EQ(reports.Queries(), 3);
    EXPECT_EQ(reports.lastMode, kMediaModeAudio);
  }
  // 3'900'000'000 seconds in units of 100 ns, about 3.9e16, which fits int64_t.
  constexpr int64_t kNtp = int64_t{3'900'000'000} * 10'000'000;
  struct Case {
    const char* what;
    uint64_t segmentRtp;
    uint32_t reportRtp;
    int64_t offset;
  };
  // The offset is the NTP time at the segment start: the report's NTP time less the signed tick
  // distance from start to report. A report at 45000 for a start at 90000 lies half a second
  // early, so 5'000'000 is added; from 0x14 back to 0xFFFFFFF0 are 36 ticks, which adds 4'000.
  const Case cases[] = {
      {"report one second in", 90000, 180000, kNtp - 10'000'000},
      {"report before the segment start", 90000, 45000, kNtp + 5'000'000},
      {"segment start just before the wrap", 0xFFFFFF00u, 0x100u, kNtp - 56'888},
      {"report just before the wrap", 0x14u, 0xFFFFFFF0u, kNtp + 4'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    FakeReports reports;
    reports.Set(c.reportRtp, kNtp);
    PacketFrameSrc src(kMediaModeVideo, 90000, &reports);
    src.SetNewSegmentInfo(0, c.segmentRtp, 0.0, false);
    int64_t offset = 0;
    ASSERT_EQ(src.GetNtpTimeOffset(offset, 0), S_OK);
    EXPECT_EQ(offset, c.offset);
    // The message is expected only if the report is numerically below the start and yet later in
    // time, which holds for the third case alone. In the second case the report is below because
    // it really is earlier, so the offset exceeds kNtp and no wrap is logged.
    EXPECT_EQ(log.Has("RTP clock around detected from RTP start to RTCP packet time"),
              c.reportRtp < static_cast<uint32_t>(c.segmentRtp) && c.offset < kNtp);
    // Kept until the next segment.
    reports.Set(c.reportRtp + 90000, kNtp);
    // The report now lies 90'000 ticks further on at the same NTP time, so a fresh calculation
    // would give one second less. The old value shows that the first result was kept.
    ASSERT_EQ(src.GetNtpTimeOffset(offset, 0), S_OK);
    EXPECT_EQ(offset, c.offset);
    src.SetNewSegmentInfo(0, c.segmentRtp, 0.0, false);
    ASSERT_EQ(src.GetNtpTimeOffset(offset, 0), S_OK);
    // Setting the segment discards the kept offset even though its values are unchanged, and the
    // moved report takes effect.
    EXPECT_EQ(offset, c.offset - 10'000'000);
  }
}

TEST(RTPSrc, CloseOrFlushCutsTheNtpWaitShort) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "flush");
    FakeReports reports;
    PacketFrameSrc src(kMediaModeMeta, 90000, &reports);
    // S_FALSE is neither the expected failure nor a success with an offset, so an unset result is
    // noticed.
    std::atomic<HRESULT> result{S_FALSE};
    std::thread pin([&] {
      int64_t offset = 0;
      result = src.GetNtpTimeOffset(offset, 0xFFFFFFFFu);  // in effect unlimited
    });
    // Waiting for the first query makes sure that the close or flush meets a call already under
    // way and not one yet to start.
    ASSERT_TRUE(WaitUntil([&] { return reports.Queries() > 0; }));
    if (close) {
      src.Close();
    } else {
      src.Flush(true);
    }
    pin.join();
    EXPECT_EQ(result.load(), E_FAIL);
  }
}

TEST(RTPSrc, MediaRangeGivesTheDuration) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double start, end;
    int64_t duration;
  };
  // Durations are in 100 ns units, with -1 for unknown: 10 to 70 s gives 600'000'000. An infinite
  // or negative end, a NaN start and an end before the start give -1, and so does 1e10 s, although
  // its 1e17 units would fit int64_t.
  const Case cases[] = {
      {10.0, -1.0, -1},       {10.0, 70.0, 600'000'000}, {0.0, 0.5, 5'000'000}, {0.0, inf, -1},
      {nan, 5.0, -1},         {20.0, 10.0, -1},          {0.0, 1e10, -1},
  };
  for (const Case& c : cases) {
    PacketFrameSrc src;
    src.SetMediaRange(c.start, c.end);
    EXPECT_EQ(src.GetDuration(), c.duration) << c.start << " " << c.end;
  }
  PacketFrameSrc src;
  EXPECT_EQ(src.GetDuration(), -1);
}

TEST(RTPSrc, MediaTypesAreFilledByIndexAndCheckedAgainstTheOffer) {
  PacketFrameSrc src;
  CMediaType mt;
  EXPECT_EQ(src.GetMediaType(mt, -1), E_INVALIDARG);
  // Index 2 is just past the two types offered, and running off the list has its own code,
  // distinct from the invalid negative index.
  EXPECT_EQ(src.GetMediaType(mt, 2), VFW_S_NO_MORE_ITEMS);
  EXPECT_FALSE(mt.IsValid());  // untouched
  ASSERT_EQ(src.GetMediaType(mt, 1), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_H264);
  // Makes the fill of type 0 fail; -1 turns the failure off again. mt still holds type 1 at this
  // point, which is what the comparison after the failed call relies on.
  src.failFill = 0;
  CMediaType kept = mt;
  EXPECT_EQ(src.GetMediaType(mt, 0), E_OUTOFMEMORY);
  EXPECT_TRUE(mt == kept);  // untouched on failure
  src.failFill = -1;

  EXPECT_EQ(src.CheckMediaType(mt), S_OK);
  CMediaType other = mt;
  // Only the format type changes, so matching major type and subtype are not enough to be
  // accepted.
  other.SetFormatType(&FORMAT_MPEG2Video);
  EXPECT_EQ(src.CheckMediaType(other), S_FALSE);
  CMediaType audio(&MEDIATYPE_Audio);
  // S_FALSE is a success code to SUCCEEDED(), so a refusal is recognised only by comparing with
  // S_OK.
  EXPECT_EQ(src.CheckMediaType(audio), S_FALSE);

  // Starts at a value other than 0, so the check below proves that the failing call itself cleared
  // the size.
  size_t size = 7;
  uint8_t out[4];
  EXPECT_FALSE(src.GetConfigData(std::span<uint8_t>(out, sizeof out), size));  // no configuration
  EXPECT_EQ(size, 0u);
}

}  // namespace
