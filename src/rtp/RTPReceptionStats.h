#pragma once
// Reception statistics of one RTP stream: loss figures for the receiver reports (RFC 3550
// appendix A.1 and A.3) and three running interval statistics (timestamp interval change,
// arrival interval change, arrival versus timestamp) in microseconds. Counters are 64-bit;
// timestamp differences are signed 32-bit serial steps. One lock guards the object.
#include <cstdint>
#include <mutex>

// A smoothed mean (gain 1/16) and a maximum that is cleared every 999999 samples. The first
// two samples only warm it up.
class RunningStat {
 public:
  static constexpr int64_t kMaxResetInterval = 999999;
  static constexpr int32_t kGainDivisor = 16;

  void Add(int64_t sample);
  int32_t GetMean() const { return mean_; }
  int32_t GetMax() const { return max_; }
  int64_t GetCount() const { return count_; }

 private:
  int32_t mean_ = 0;
  int32_t max_ = 0;
  int64_t count_ = -1;
};

struct RTPReceptionCounters {
  uint64_t received = 0;
  int64_t expected = 0;
  uint64_t malformed = 0;  // packets of the stream dropped because their header did not parse
  uint64_t restarts = 0;   // sequence restarts taken up (two consecutive packets after a jump)
  uint64_t noMemory = 0;   // packets of the stream dropped because no buffer could grow for them
};

class RTPReceptionStats {
 public:
  // A jump of this many or more ahead starts the probation of RFC 3550 A.1.
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;

  explicit RTPReceptionStats(uint32_t clockRate = 0);
  RTPReceptionStats(const RTPReceptionStats&) = delete;
  RTPReceptionStats& operator=(const RTPReceptionStats&) = delete;

  void SetClockRate(uint32_t clockRate);
  // Every packet of the stream, also reordered and duplicate ones.
  void OnPacket(uint16_t sequenceNumber);
  // Once per new RTP timestamp (once per frame), at its arrival time.
  void OnTimestamp(uint32_t timestamp, uint16_t sequenceNumber);
  void OnTimestamp(uint32_t timestamp, uint16_t sequenceNumber, int64_t arrivalUs);
  void OnMalformedPacket();
  void OnNoMemory();

  // The report block figures: fraction lost since the previous call (of 256), cumulative loss
  // clamped to the signed 24-bit range, the extended highest sequence number (low 32 bits) and
  // the interarrival jitter in timestamp units. All 0 before the first packet.
  void GetReportValues(uint8_t& fractionLost, int32_t& cumulativeLost, uint32_t& extendedHighest, uint32_t& jitter);
  // (mean, max) of the three statistics, in microseconds.
  void GetTimingStatistics(int32_t& mean0, int32_t& max0, int32_t& mean1, int32_t& max1, int32_t& mean2,
                           int32_t& max2) const;
  RTPReceptionCounters GetCounters() const;

 private:
  void Restart(uint16_t s);
  int64_t ExpectedLocked() const;

  mutable std::mutex mutex_;
  uint32_t clockRate_ = 0;
  int64_t first_ = -1;
  uint16_t highest_ = 0;
  uint64_t cycles_ = 0;  // multiples of 65536
  uint64_t received_ = 0;
  int64_t expectedPrior_ = 0;
  uint64_t receivedPrior_ = 0;
  bool haveBadSeq_ = false;
  uint16_t badSeq_ = 0;
  uint64_t malformed_ = 0;
  uint64_t noMemory_ = 0;
  uint64_t restarts_ = 0;

  uint32_t lastTimestamp_ = 0;
  int64_t lastArrivalUs_ = 0;
  int64_t lastTimestampInterval_ = 0;
  int64_t lastArrivalInterval_ = 0;
  RunningStat stats_[3];
};
