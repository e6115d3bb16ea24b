/*
 * Turns the sequence numbers, timestamps and arrival times of one RTP stream into loss, jitter and
 * timing figures. OnPacket keeps the sequence state and OnTimestamp feeds the three running
 * statistics; the two share no state but the clock rate's lock. GetReportValues reads both and
 * also closes the loss interval, so a second caller would split the intervals between them.
 */
#include "rtp/RTPReceptionStats.h"

#include <algorithm>
#include <limits>

#include "rtp/RTPSupport.h"

namespace {

int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

}  // namespace

void RunningStat::Add(int64_t sample) {
  ++count_;
  const int32_t last = static_cast<int32_t>(std::clamp<int64_t>(sample, std::numeric_limits<int32_t>::min(),
                                                                std::numeric_limits<int32_t>::max()));
  // The count starts at -1, so the third sample is the first one used. OnTimestamp needs this: its
  // first call measures against zeros, and its second compares with that meaningless interval.
  if (count_ < 2) return;
  if (count_ == 2) {
    mean_ = last;
  } else {
    // Integer division truncates: from a mean of 100, a sample of 180 gives 105, but one of 115
    // changes nothing.
    mean_ = static_cast<int32_t>(mean_ + (int64_t{last} - mean_) / kGainDivisor);
  }
  if (count_ % kMaxResetInterval == 0) max_ = 0;
  if (last > max_) max_ = last;
}

RTPReceptionStats::RTPReceptionStats(uint32_t clockRate) : clockRate_(clockRate) {}

void RTPReceptionStats::SetClockRate(uint32_t clockRate) {
  std::lock_guard<std::mutex> hold(mutex_);
  clockRate_ = clockRate;
}

// Needs mutex_ held. The prior values are cleared too, so that the next report interval does not
// mix old and new numbering.
void RTPReceptionStats::Restart(uint16_t s) {
  first_ = s;
  highest_ = s;
  cycles_ = 0;
  received_ = 0;
  expectedPrior_ = 0;
  receivedPrior_ = 0;
  haveBadSeq_ = false;
}

void RTPReceptionStats::OnPacket(uint16_t s) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (first_ < 0) {
    Restart(s);
  } else {
    // Distance modulo 65536: from 65535 to 2 it is 3, and as 2 is below 65535 a cycle is added.
    const uint16_t ahead = static_cast<uint16_t>(s - highest_);
    if (ahead < kMaxDropout) {
      if (s < highest_) cycles_ += 65536;
      highest_ = s;
      haveBadSeq_ = false;
    } else if (ahead <= 65536 - kMaxMisorder) {
      // A large jump: only a second packet in sequence after it restarts the count (A.1).
      if (haveBadSeq_ && s == badSeq_) {
        Restart(s);
        ++restarts_;
      } else {
        haveBadSeq_ = true;
        badSeq_ = static_cast<uint16_t>(s + 1);
      }
    }
    // Otherwise reordered or duplicate: counted, "highest" stays.
  }
  // After a restart this makes the count 1, for the packet that confirmed the jump.
  ++received_;
}

void RTPReceptionStats::OnTimestamp(uint32_t timestamp, uint16_t sequenceNumber) {
  OnTimestamp(timestamp, sequenceNumber, rtp::NowUs());
}

void RTPReceptionStats::OnTimestamp(uint32_t timestamp, uint16_t /*sequenceNumber*/, int64_t arrivalUs) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The signed cast keeps a step across the 32-bit wrap small: 0xFFFFFF00 to 0x00000100 is +512.
  const int64_t step = static_cast<int32_t>(timestamp - lastTimestamp_);
  const int64_t ti = clockRate_ == 0 ? 0 : step * 1'000'000 / clockRate_;
  const int64_t ai = arrivalUs - lastArrivalUs_;
  stats_[0].Add(Abs(ti - lastTimestampInterval_));
  stats_[1].Add(Abs(ai - lastArrivalInterval_));
  stats_[2].Add(Abs(ai - ti));
  lastTimestampInterval_ = ti;
  lastArrivalInterval_ = ai;
  lastTimestamp_ = timestamp;
  lastArrivalUs_ = arrivalUs;
}

void RTPReceptionStats::OnMalformedPacket() {
  std::lock_guard<std::mutex> hold(mutex_);
  ++malformed_;
}

void RTPReceptionStats::OnNoMemory() {
  std::lock_guard<std::mutex> hold(mutex_);
  ++noMemory_;
}

// Needs mutex_ held. With first 65530, highest 5 and one cycle: 65541 - 65530 + 1 = 12.
int64_t RTPReceptionStats::ExpectedLocked() const {
  if (first_ < 0) return 0;
  return static_cast<int64_t>(cycles_ + highest_) - first_ + 1;
}

void RTPReceptionStats::GetReportValues(uint8_t& fractionLost, int32_t& cumulativeLost, uint32_t& extendedHighest,
                                        uint32_t& jitter) {
  std::lock_guard<std::mutex> hold(mutex_);
  fractionLost = 0;
  cumulativeLost = 0;
  extendedHighest = 0;
  jitter = 0;
  if (first_ < 0) return;
  extendedHighest = static_cast<uint32_t>(cycles_ + highest_);
  const int64_t expected = ExpectedLocked();
  const int64_t received = static_cast<int64_t>(received_);
  // Negative when duplicates outnumber losses.
  cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(expected - received, -0x800000, 0x7FFFFF));
  const int64_t expectedInterval = expected - expectedPrior_;
  const int64_t receivedInterval = received - static_cast<int64_t>(receivedPrior_);
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  const int64_t lostInterval = expectedInterval - receivedInterval;
  if (expectedInterval > 0 && lostInterval > 0) {
    // 25 lost of 100 gives 64. The result stays below 256, because the highest number advances
    // only with a packet that is also counted as received.
    fractionLost = static_cast<uint8_t>(lostInterval * 256 / expectedInterval);
  }
  // The report carries timestamp units; the statistic is in microseconds.
  const int64_t meanUs = std::max<int32_t>(stats_[2].GetMean(), 0);
  jitter = static_cast<uint32_t>(std::min<int64_t>(meanUs * clockRate_ / 1'000'000, UINT32_MAX));
}

void RTPReceptionStats::GetTimingStatistics(int32_t& mean0, int32_t& max0, int32_t& mean1, int32_t& max1,
                                            int32_t& mean2, int32_t& max2) const {
  std::lock_guard<std::mutex> hold(mutex_);
  mean0 = stats_[0].GetMean();
  max0 = stats_[0].GetMax();
  mean1 = stats_[1].GetMean();
  max1 = stats_[1].GetMax();
  mean2 = stats_[2].GetMean();
  max2 = stats_[2].GetMax();
}

// A restart resets received and expected, while the other three counters run on.
RTPReceptionCounters RTPReceptionStats::GetCounters() const {
  std::lock_guard<std::mutex> hold(mutex_);
  RTPReceptionCounters c;
  c.received = received_;
  c.expected = ExpectedLocked();
  c.malformed = malformed_;
  c.restarts = restarts_;
  c.noMemory = noMemory_;
  return c;
}
