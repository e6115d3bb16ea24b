// The reader of a buffer that wakes at frame ends: one thread hand-off per frame, not per packet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "RtpTestSupport.h"
#include "platform/win/Types.h"
#include "rtp/RTPBuffer.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<RTPPacket> Packet(uint16_t seq, uint32_t ts, bool marker) {
  rtptest::Fields f;
  f.seq = seq;
  f.ts = ts;
  f.marker = marker;
  auto p = rtptest::Packet(rtptest::Bytes(f));
  EXPECT_TRUE(p->ParseHeader());
  return p;
}

// Until the buffer's reader blocks again (at most 5 s).
bool ReaderWaits(const RTPBuffer& buffer) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (buffer.GetWaiterCount() == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A reader thread that takes packets one by one and notes each sequence number.
class Reader {
 public:
  explicit Reader(RTPBuffer& buffer) : buffer_(buffer), thread_([this] { Run(); }) {}
  ~Reader() { thread_.join(); }
  // The count of packets taken, once it reached n or the time passed.
  size_t WaitTaken(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return taken_.size() >= n; });
    return taken_.size();
  }

 private:
  void Run() {
    while (auto p = buffer_.GetNextPacket()) {
      std::lock_guard lock(m_);
      taken_.push_back(p->GetSequenceNumber());
      cv_.notify_all();
    }
  }
  RTPBuffer& buffer_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint16_t> taken_;
  std::thread thread_;
};

TEST(RTPBufferWake, AWaitingReaderWakesAtTheMarkerOrANewTimestampAfterAFrameWithoutOne) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWakeAtFrameEnds(true);
  buffer.SetNewSegmentInfo(1, 3000, 0.0, false);
  buffer.SetWaitTimeout(5000);  // a failed step ends the reader instead of hanging the test
  {
    Reader reader(buffer);
    std::unique_ptr<RTPPacket> p = Packet(1, 3000, false);
    buffer.Insert(p);  // the first packet wakes
    ASSERT_EQ(reader.WaitTaken(1, 5s), 1u);
    ASSERT_TRUE(ReaderWaits(buffer));
    p = Packet(2, 3000, false);
    buffer.Insert(p);  // the frame goes on: the reader sleeps on
    EXPECT_EQ(reader.WaitTaken(2, 100ms), 1u);
    p = Packet(3, 3000, true);
    buffer.Insert(p);  // its end
    EXPECT_EQ(reader.WaitTaken(3, 5s), 3u);
    ASSERT_TRUE(ReaderWaits(buffer));
    p = Packet(4, 6000, false);
    buffer.Insert(p);  // the next frame begins: its marker ended the one before, no wake
    EXPECT_EQ(reader.WaitTaken(4, 100ms), 3u);
    p = Packet(5, 9000, false);
    buffer.Insert(p);  // a new timestamp: the frame before ended without its marker
    EXPECT_EQ(reader.WaitTaken(5, 5s), 5u);
    buffer.Flush(true);
  }
}

// A frame that goes on without end wakes the reader each time its packets hold the frame limit,
// so that the reader can drop what does not fit it as it comes.
TEST(RTPBufferWake, AFrameThatOutgrowsTheLimitWakesTheReaderBeforeItsEnd) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetWakeAtFrameEnds(true);
  buffer.SetNewSegmentInfo(1, 3000, 0.0, false);
  buffer.SetWaitTimeout(5000);  // a failed step ends the reader instead of hanging the test
  buffer.SetFrameLimit(3 * RTPBuffer::HeldBytes(*Packet(1, 3000, false)));
  {
    Reader reader(buffer);
    std::unique_ptr<RTPPacket> p = Packet(1, 3000, true);
    buffer.Insert(p);
    ASSERT_EQ(reader.WaitTaken(1, 5s), 1u);
    uint16_t seq = 2;
    for (size_t taken : {4u, 7u}) {
      ASSERT_TRUE(ReaderWaits(buffer));
      for (int i = 0; i < 2; ++i) {
        p = Packet(seq++, 6000, false);
        buffer.Insert(p);
      }
      EXPECT_EQ(reader.WaitTaken(taken, 100ms), taken - 3);  // below the limit: it sleeps on
      p = Packet(seq++, 6000, false);
      buffer.Insert(p);  // the third reaches it
      EXPECT_EQ(reader.WaitTaken(taken, 5s), taken);
    }
    buffer.Flush(true);
  }
}

TEST(RTPBufferWake, OffEveryPacketWakes) {
  RTPBuffer buffer("VIDEO", 90000);
  buffer.SetNewSegmentInfo(1, 3000, 0.0, false);
  buffer.SetWaitTimeout(5000);  // a failed step ends the reader instead of hanging the test
  {
    Reader reader(buffer);
    for (uint16_t seq = 1; seq <= 3; ++seq) {
      std::unique_ptr<RTPPacket> p = Packet(seq, 3000, false);
      ASSERT_TRUE(ReaderWaits(buffer));
      buffer.Insert(p);
      EXPECT_EQ(reader.WaitTaken(seq, 5s), seq);
    }
    buffer.Flush(true);
  }
}

}  // namespace
