// The buffer and the statistics between a read thread, a pin thread and a session thread, with
// packets recycled through a pool as the media sources do. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "RtpTestSupport.h"
#include "rtp/RTPBuffer.h"
#include "rtp/RTPReceptionStats.h"

namespace {

class Pool {
 public:
  std::unique_ptr<RTPPacket> Take() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (!spare_.empty()) {
        auto p = std::move(spare_.back());
        spare_.pop_back();
        return p;
      }
    }
    return std::make_unique<RTPPacket>();
  }
  void Give(std::unique_ptr<RTPPacket> p) {
    if (!p) return;
    std::lock_guard<std::mutex> hold(mutex_);
    if (spare_.size() <= 100) spare_.push_back(std::move(p));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<RTPPacket>> spare_;
};

TEST(RTPConcurrencyTest, ReadPinAndSessionThreadsShareTheBufferAndTheStatistics) {
  constexpr int kPackets = 20000;
  RTPBuffer buffer("VIDEO", 90000);
  RTPReceptionStats stats(90000);
  Pool pool;
  buffer.SetNewSegmentInfo(100, 0, 0.0, false);
  std::atomic<bool> done{false};

  rtptest::Fields fields;
  fields.payload = 1388;
  const std::vector<uint8_t> bytes = rtptest::Bytes(fields);
  std::thread reader([&] {
    for (int i = 0; i < kPackets; ++i) {
      // Every seventh pair swapped and every 50th packet sent twice.
      int n = i;
      if (i % 7 == 0 && i + 1 < kPackets) n = i + 1;
      if (i % 7 == 1) n = i - 1;
      for (int copy = 0; copy < (i % 50 == 0 ? 2 : 1); ++copy) {
        auto p = pool.Take();
        std::memcpy(p->GetData(), bytes.data(), bytes.size());
        p->SetLength(static_cast<int32_t>(bytes.size()));
        rtptest::Restamp(*p, static_cast<uint16_t>(100 + n), static_cast<uint32_t>(n / 4 * 3000));
        if (n % 4 == 0) stats.OnTimestamp(p->GetTimestamp(), p->GetSequenceNumber());
        stats.OnPacket(p->GetSequenceNumber());
        buffer.Insert(p);
        pool.Give(std::move(p));
      }
    }
    buffer.SetEndOfStream();
  });

  std::vector<int64_t> delivered;
  std::thread pin([&] {
    while (auto p = buffer.GetNextPacket()) {
      delivered.push_back(p->GetExtendedSequence());
      pool.Give(std::move(p));
    }
  });

  std::thread session([&] {
    int64_t bytes = 0, duration = 0;
    uint8_t fraction = 0;
    int32_t lost = 0, m[6];
    uint32_t highest = 0, jitter = 0;
    for (int round = 0; !done.load(); ++round) {
      buffer.GetBufferedData(bytes, duration);
      buffer.GetPacketCount();
      buffer.GetBitrate();
      buffer.GetAverageHoldTime();
      buffer.GetDeliveredCount();
      buffer.IsStreaming();
      if (round % 16 == 0) {
        buffer.PauseDelivery();
        std::this_thread::yield();
        buffer.ResumeDelivery();
      }
      stats.GetReportValues(fraction, lost, highest, jitter);
      stats.GetTimingStatistics(m[0], m[1], m[2], m[3], m[4], m[5]);
      std::this_thread::yield();
    }
  });

  reader.join();
  pin.join();
  done = true;
  session.join();

  // A swapped packet whose successor the pin thread has already taken is late; every packet is
  // delivered once or refused, and delivery never goes back.
  const uint64_t offered = kPackets + kPackets / 50;
  const RTPBufferCounters c = buffer.GetCounters();
  EXPECT_EQ(c.offered, offered);
  EXPECT_EQ(delivered.size() + c.duplicates + c.late, offered);
  EXPECT_GE(c.duplicates + c.late, static_cast<uint64_t>(kPackets / 50));
  for (size_t i = 1; i < delivered.size(); ++i) ASSERT_GT(delivered[i], delivered[i - 1]);
  EXPECT_EQ(delivered.back(), 100 + kPackets - 1);
  EXPECT_EQ(stats.GetCounters().received, offered);
}

}  // namespace
