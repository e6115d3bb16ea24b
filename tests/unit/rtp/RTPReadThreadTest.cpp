// The read loop against a scripted reader: what reaches the sources, what is dropped, and the
// completion Report the session hears when the loop ends.
#include "rtp/RTPReadThread.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "FailingAllocations.h"
#include "RtpSrcTestSupport.h"
#include "platform/win/Types.h"
#include "session/TqEvents.h"

using namespace rtptest;

namespace {

// Header fields for a scripted packet. What is not set here keeps the default of Fields, and a
// test that needs more, such as a large payload, changes the copy it gets.
Fields At(uint16_t seq, uint32_t ts = 0) {
  Fields f;
  f.seq = seq;
  f.ts = ts;
  return f;
}

// Destruction order: the thread first, then the sources, the owner and the reader.
struct Rig {
  // The sources are set up before any thread runs. The segment starts at 0, so a stream may begin
  // at any number, such as 7, without a wait for an earlier packet. The wait time-out of 0 lets
  // the draining loops of the tests end at an empty buffer instead of blocking.
  explicit Rig(int32_t mode = kMediaModeVideo) {
    for (PacketFrameSrc* s : {&video, &audio}) {
      s->Activate();
      s->SetNewSegmentInfo(0, 0, 0.0, false);
      s->SetWaitTimeout(0);
      // The receive loop is the subject: gaps are given up at once.
      s->GetBuffer().SetReorderWindow(0, 0);
    }
    thread = std::make_unique<RTPReadThread>(reader, mode, owner);
  }
  HRESULT Start() { return thread->Start(std::make_unique<Report>(0, 20)); }
  // The one completion result, once the loop has ended.
  HRESULT Result() {
    // A missing report fails the test here without ending it. S_FALSE then keeps front() off an
    // empty vector and differs from the 0 that several tests expect.
    EXPECT_TRUE(owner.WaitReports(1));
    const std::vector<HRESULT> results = owner.Results();
    return results.empty() ? S_FALSE : results.front();
  }

  ScriptedReader reader;
  ReportOwner owner;
  PacketFrameSrc video{kMediaModeVideo};
  PacketFrameSrc audio{kMediaModeAudio};
  std::unique_ptr<RTPReadThread> thread;
};

// Counts lines, not occurrences: each find adds 0 or 1, so a line that holds the text twice counts
// once.
size_t CountLines(LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : log.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

TEST(RTPReadThread, TheCompletionReportSaysWhyTheLoopEnded) {
  // Three bytes cannot hold the 12 bytes of a fixed RTP header, so parsing has to fail.
  const std::vector<uint8_t> tooShort = {0x80, 0x60, 0x00};
  struct Case {
    const char* what;
    bool stopping;
    std::function<void(ScriptedReader&)> script;
    HRESULT result;
    uint16_t packets;  // delivered to the video source, seq 1..packets
    const char* line;  // a log line expected once, or null for none of the loop's lines
  };
  // Add() scripts a read that brings no packet: 0 is nothing read, -1 an error, -2 a time-out.
  // Only the last two end the loop, so each script closes with one of them; otherwise Result()
  // would wait in vain.
  const Case cases[] = {
      {"time-out before any data", false, [](ScriptedReader& r) { r.Add(-2); }, kEventNoDataReceived, 0, nullptr},
      {"time-out after data", false,
       [](ScriptedReader& r) {
         r.AddPacket(At(1));
         r.Add(-2);
       },
       kEventTimeoutAfterData, 1, nullptr},
      {"nothing read keeps the loop going, silently", false,
       [](ScriptedReader& r) {
         r.Add(0);
         r.AddPacket(At(1));
         r.Add(0);
         r.AddPacket(At(2));
         r.Add(-2);
       },
       kEventTimeoutAfterData, 2, nullptr},
      {"read error", false,
       [](ScriptedReader& r) {
         r.AddPacket(At(1));
         r.Add(-1);
       },
       kEventReadError, 1, "An error occurred while reading data"},
      {"a malformed packet is dropped and the loop goes on", false,
       [&](ScriptedReader& r) {
         // The bad packet comes first, so that the arrival of packet 1 proves the loop survived
         // it.
         r.AddBytes(tooShort);
         r.AddPacket(At(1));
         r.Add(-2);
       },
       kEventTimeoutAfterData, 1, nullptr},
      {"read error after MarkStopping", true, [](ScriptedReader& r) { r.Add(-1); }, 0, 0, "Exit read thread"},
      {"time-out after MarkStopping", true, [](ScriptedReader& r) { r.Add(-2); }, 0, 0, "Exit read thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    // The limit is static and outlives a Rig, so without the reset one case could silence a log
    // line of the next.
    RTPPacket::ResetLogRateLimitForTest();
    Rig rig;
    rig.thread->AddMediaSource(kMediaModeVideo, static_cast<ISessionSource&>(rig.video));
    // Script and stop mark are both in place before the thread starts, so the outcome does not
    // depend on timing. The mark has to survive Start(): those cases expect 0 instead of an event.
    c.script(rig.reader);
    if (c.stopping) rig.thread->MarkStopping();
    ASSERT_EQ(rig.Start(), 0);
    EXPECT_EQ(rig.Result(), c.result);
    EXPECT_EQ(rig.reader.startReading.load(), 1);

    std::vector<uint16_t> expected;
    for (uint16_t s = 1; s <= c.packets; ++s) expected.push_back(s);
    MediaFrame frame;
    uint8_t out[64];
    // Pulls out all that is buffered before the sequence numbers are compared. The loop has ended
    // by now, so nothing more can arrive.
    while (rig.video.GetCompleteMediaData(std::span<uint8_t>(out, sizeof out), frame)) {
    }
    EXPECT_EQ(rig.video.Seqs(), expected);
    EXPECT_EQ(rig.thread->GetCounters().packets, c.packets);

    // Every known line is checked in every case: the expected one must appear once and the others
    // not at all. The null test comes first because a std::string must not be built from a null
    // pointer.
    for (const char* line : {"An error occurred while reading data", "Exit read thread", "No RTP source"}) {
      EXPECT_EQ(CountLines(log, line), c.line && std::string(c.line) == line ? 1u : 0u) << line;
    }
    // The expectation hangs on the word "malformed" in the case's name, so renaming that case
    // changes what is checked. The thread and the source each count the packet.
    const bool malformed = std::string(c.what).find("malformed") != std::string::npos;
    EXPECT_EQ(rig.thread->GetCounters().malformed, malformed ? 1u : 0u);
    EXPECT_EQ(rig.video.GetStats().GetCounters().malformed, malformed ? 1u : 0u);
  }
}

TEST(RTPReadThread, InterleavedPacketsGoToTheSourceOfTheirStream) {
  Rig rig(kMediaModeInterleaved);
  rig.thread->AddMediaSource(kMediaModeVideo, rig.video);
  rig.thread->AddMediaSource(kMediaModeAudio, rig.audio);
  rig.reader.AddPacket(At(1), kMediaModeVideo);
  rig.reader.AddPacket(At(7), kMediaModeAudio);
  rig.reader.AddPacket(At(2), kMediaModeVideo);
  rig.reader.AddPacket(At(9), kMediaModeMeta);  // no metadata source: back to the pool
  rig.reader.AddPacket(At(8), kMediaModeAudio);
  rig.reader.Add(-2);
  ASSERT_EQ(rig.Start(), 0);
  EXPECT_EQ(rig.Result(), kEventTimeoutAfterData);
  const ReadThreadCounters counters = rig.thread->GetCounters();
  // Of the five packets, 1, 2, 7 and 8 find a source. Number 9 counts as unrouted only, not among
  // the packets.
  EXPECT_EQ(counters.packets, 4u);
  EXPECT_EQ(counters.unrouted, 1u);
  EXPECT_EQ(rig.thread->GetPool().GetCount(), 1u);  // the unrouted packet, reused for the time-out
  uint8_t out[64];
  MediaFrame frame;
  for (PacketFrameSrc* s : {&rig.video, &rig.audio}) {
    while (s->GetCompleteMediaData(std::span<uint8_t>(out, sizeof out), frame)) {
    }
  }
  EXPECT_EQ(rig.video.Seqs(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(rig.audio.Seqs(), (std::vector<uint16_t>{7, 8}));
}

// Interleaved, so that the reader names the stream of the packet it could not keep.
TEST(RTPReadThread, APacketNoBufferCanGrowForIsDroppedAndCountedAndTheLoopGoesOn) {
  // 4000 bytes of payload and the 12 of the header make the 4012 bytes of the log line below, more
  // than the 1500 a packet holds by default.
  Fields large = At(3);
  large.payload = 4000;
  Rig rig(kMediaModeInterleaved);
  rig.thread->AddMediaSource(kMediaModeVideo, rig.video);
  rig.thread->AddMediaSource(kMediaModeAudio, rig.audio);
  rig.reader.AddPacket(At(1), kMediaModeVideo);
  rig.reader.AddPacket(large, kMediaModeAudio);
  rig.reader.AddPacket(large, kMediaModeVideo);
  rig.reader.AddPacket(At(2), kMediaModeVideo);
  rig.reader.AddPacket(At(4), kMediaModeAudio);
  rig.reader.Add(-2);
  LogCapture log;
  RTPPacket::ResetLogRateLimitForTest();
  {
    // The script is filled before this scope and Result() is awaited inside it, so the refusals
    // cover the whole run of the loop. The limit lies one byte above the default capacity:
    // ordinary packets can still be made, and just the growth for the two large ones is refused.
    FailingAllocations failing(RTPPacket::kDefaultCapacity + 1);
    ASSERT_EQ(rig.Start(), 0);
    EXPECT_EQ(rig.Result(), kEventTimeoutAfterData);
    EXPECT_EQ(failing.Refused(), 2u);
  }
  const ReadThreadCounters counters = rig.thread->GetCounters();
  EXPECT_EQ(counters.packets, 3u);
  EXPECT_EQ(counters.noMemory, 2u);
  EXPECT_EQ(rig.video.GetStats().GetCounters().noMemory, 1u);
  EXPECT_EQ(rig.audio.GetStats().GetCounters().noMemory, 1u);
  // Two packets were dropped but one line is logged, as the rate limit holds back the second. The
  // counters above still show both.
  EXPECT_EQ(log.Count("RTP packet of 4012 bytes dropped: its buffer of 1500 bytes could not grow"), 1u);
  uint8_t out[64];
  MediaFrame frame;
  for (PacketFrameSrc* s : {&rig.video, &rig.audio}) {
    while (s->GetCompleteMediaData(std::span<uint8_t>(out, sizeof out), frame)) {
    }
  }
  EXPECT_EQ(rig.video.Seqs(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(rig.audio.Seqs(), (std::vector<uint16_t>{4}));
}

TEST(RTPReadThread, WithoutASourceForItsModeTheLoopEndsLeavingTheResult) {
  struct Case {
    int32_t mode;
    bool addVideo;
    const char* line;
  };
  const Case cases[] = {
      {kMediaModeVideo, false, "No RTP source for media mode: VIDEO"},
      {kMediaModeAudio, true, "No RTP source for media mode: AUDIO"},
      {kMediaModeInterleaved, false, "No RTP source for media mode: INTERLEAVED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    Rig rig(c.mode);
    if (c.addVideo) rig.thread->AddMediaSource(kMediaModeVideo, rig.video);
    ASSERT_EQ(rig.Start(), 0);
    // The 0 is the value the Report was created with in Start(). The loop ends before its first
    // read, which is why no script is needed.
    EXPECT_EQ(rig.Result(), 0);
    EXPECT_TRUE(log.Has(c.line));
    EXPECT_EQ(rig.reader.Reads(), 0);
  }
}

TEST(RTPReadThread, StartWhileRunningKeepsTheLoopAndDropsTheSecondCompletion) {
  Rig rig;
  rig.thread->AddMediaSource(kMediaModeVideo, rig.video);
  ASSERT_EQ(rig.Start(), 0);
  // The script is still empty, so the loop stays in its read and the second Start() is sure to
  // meet a running thread.
  ASSERT_TRUE(WaitUntil([&] { return rig.reader.Reads() > 0; }));  // blocked in the reader
  EXPECT_EQ(rig.Start(), 0);
  EXPECT_EQ(rig.reader.startReading.load(), 1);
  rig.reader.AddPacket(At(1));
  rig.reader.Add(-1);
  EXPECT_EQ(rig.Result(), kEventReadError);
  // Destroying the thread first makes the count final: a completion for the second Report would
  // have shown up by then.
  rig.thread.reset();
  EXPECT_EQ(rig.owner.Results().size(), 1u);
}

TEST(RTPReadThread, PinThreadsMayGiveBackPacketsWhileTheThreadIsDestroyed) {
  // Run under TSan and ASan: the pool outlives the thread for the packets still out.
  constexpr uint16_t kPackets = 3000;
  Rig rig(kMediaModeInterleaved);
  rig.thread->AddMediaSource(kMediaModeVideo, rig.video);
  rig.thread->AddMediaSource(kMediaModeAudio, rig.audio);
  // Replaces the time-out of 0 from the Rig: a pin thread now blocks on an empty buffer and ends
  // when its source is closed.
  for (PacketFrameSrc* s : {&rig.video, &rig.audio}) s->SetWaitTimeout(INFINITE);
  // Every third packet is audio, so video gets 1, 2, 4, 5 and so on. Both streams have gaps in
  // their numbers, which the reorder window of 0 passes over at once.
  for (uint16_t i = 0; i < kPackets; ++i) rig.reader.AddPacket(At(i), i % 3 ? kMediaModeVideo : kMediaModeAudio);

  std::atomic<size_t> frames{0};
  auto pin = [&](PacketFrameSrc& src) {
    uint8_t out[64];
    MediaFrame frame;
    while (src.GetCompleteMediaData(std::span<uint8_t>(out, sizeof out), frame)) ++frames;
  };
  std::thread videoPin(pin, std::ref(rig.video));
  std::thread audioPin(pin, std::ref(rig.audio));
  ASSERT_EQ(rig.Start(), 0);
  // Waits for more than 750 frames, so that packets are in circulation between the pool and both
  // pin threads when the teardown begins.
  ASSERT_TRUE(WaitUntil([&] { return frames.load() > kPackets / 4; }));

  // As a session terminates: stopping, reader closed, thread destroyed, then sources closed.
  rig.thread->MarkStopping();
  // Closing comes after MarkStopping(), so a read that fails because of it leaves the result at 0
  // instead of reporting a read error.
  rig.reader.Close();
  rig.thread.reset();
  for (PacketFrameSrc* s : {&rig.video, &rig.audio}) s->Close();
  videoPin.join();
  audioPin.join();
  // The report can still be read although the thread is gone, because the owner belongs to the
  // Rig.
  EXPECT_EQ(rig.Result(), 0);
  EXPECT_GT(frames.load(), kPackets / 4);
}

}  // namespace
