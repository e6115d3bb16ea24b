/*
 * Puts the RTP packets of one stream back in order and gives each a presentation time. Insert
 * extends the 16-bit sequence number to 64 bits and places the packet in a ring sorted by it.
 * GetNextPacket waits until the oldest packet follows the last one that left, or until its gap has
 * outlasted the reorder window, and then maps the timestamp onto the segment's time line. Both
 * sides share their state under mutex_, and cv_ wakes the reader. A segment has to be set first:
 * without one, GetNextPacket discards the packet it takes and returns null.
 */
#include "rtp/RTPBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "log/Log.h"
#include "platform/win/Types.h"

namespace {

// A power of two, and Reserve only doubles it, so that mask_ can wrap positions with a bitwise
// and.
constexpr size_t kInitialRing = 256;
// Packets looked at for the arrival that started a gap.
constexpr size_t kHoldScan = 512;
constexpr char kInsertLabel[] = "RTPBuffer::Insert";
constexpr char kDeliverLabel[] = "RTPBuffer::GetNextPacket";
constexpr char kSegmentLabel[] = "SetNewSegmentInfo";

// Signed distance from b to a across the wrap: 2 against 65534 gives 4, and 65534 against 2 gives
// -4.
int32_t Serial16(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }
int64_t Serial32(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

RTPBuffer::RTPBuffer(std::string name, uint32_t clockRate)
    : name_(std::move(name)), clockRate_(clockRate), waitTimeoutMs_(INFINITE), now_(&rtp::NowMs) {
  // -1 marks an unused slot, which GetAverageHoldTime leaves out.
  hold_.fill(-1);
  SetRebaseLimitMs(kDefaultRebaseLimitMs);
  if (clockRate_ == 0) {
    TQLOG_ERROR(0, "RTPBuffer", "RTP clock rate is 0 (%s): no presentation times", name_.c_str());
  }
}

RTPBuffer::~RTPBuffer() { Flush(true); }

// ---- the ring -------------------------------------------------------------------------------

bool RTPBuffer::Reserve() {
  if (count_ < ring_.size()) return true;
  const size_t size = ring_.empty() ? kInitialRing : ring_.size() * 2;
  std::vector<Entry> grown;
  try {
    grown.resize(size);
  } catch (const std::bad_alloc&) {
    // The old ring is still intact here, so Insert can go on by dropping its oldest packet.
    return false;
  }
  // Unrolls the ring so that the oldest packet lands in slot 0, which is why head_ restarts at 0.
  for (size_t i = 0; i < count_; ++i) grown[i] = std::move(At(i));
  ring_.swap(grown);
  head_ = 0;
  mask_ = size - 1;
  return true;
}

// index counts from the oldest packet. The caller must have made a free slot with Reserve; packets
// from index on move up by one, so appending moves none.
void RTPBuffer::Place(size_t index, Entry&& entry) {
  bufferedBytes_ += entry.length;
  heldBytes_ += entry.held;
  for (size_t j = count_; j > index; --j) At(j) = std::move(At(j - 1));
  At(index) = std::move(entry);
  ++count_;
  // Lets GetPacketCount read the count without the mutex. Relaxed order is enough because no other
  // data is reached through it.
  countShared_.store(static_cast<int32_t>(count_), std::memory_order_relaxed);
}

// Must not be called on an empty ring: count_ is unsigned and would wrap.
RTPBuffer::Entry RTPBuffer::PopOldest() {
  Entry entry = std::move(At(0));
  head_ = (head_ + 1) & mask_;
  --count_;
  countShared_.store(static_cast<int32_t>(count_), std::memory_order_relaxed);
  bufferedBytes_ -= entry.length;
  heldBytes_ -= entry.held;
  return entry;
}

// Binary search for the first index whose number is not below ext; count_ when there is none.
size_t RTPBuffer::LowerBound(int64_t ext) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (At(mid).ext < ext) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Moves the mark of the last number that left and notes the ones jumped over. From 10 to 13 it
// marks 11 and 12 as missing and clears 13, which lets Insert tell a late packet from a repeat.
// Only the latest kMissingSpan numbers are tracked.
void RTPBuffer::MarkPassed(int64_t ext) {
  if (havePassed_) {
    if (ext <= passedExt_) return;
    // Numbers skipped on the way (declared gaps, the cap, a flush) left without their packet.
    for (int64_t x = std::max(passedExt_ + 1, ext - kMissingSpan + 1); x < ext; ++x) SetMissing(x, true);
  }
  SetMissing(ext, false);
  passedExt_ = ext;
  havePassed_ = true;
}

int64_t RTPBuffer::SegmentCount(uint16_t s) const {
  // The first packet taken counts as its own number, so that a first number of 0 (no sequence
  // information) takes every packet; one that follows the first number across the wrap counts
  // on from it rather than 65536 too low.
  const int32_t after = Serial16(s, static_cast<uint16_t>(segmentFirst_));
  // With a first number of 65530, sequence number 5 lies 11 ahead and counts as 65541, while 65520
  // lies behind and stays 65520.
  if (s < segmentFirst_ && after >= 0) return segmentFirst_ + after;
  return s;
}

int64_t RTPBuffer::Extend(uint16_t s) const {
  // Picks the 64-bit number nearest to the newest one: after 65534, sequence number 1 becomes
  // 65537.
  return newestExt_ + Serial16(s, static_cast<uint16_t>(newestExt_));
}

// ---- insert ---------------------------------------------------------------------------------

bool RTPBuffer::Insert(std::unique_ptr<RTPPacket>& packet) {
  // A false result leaves the packet with the caller. After true it is in the ring, and the
  // caller's pointer holds a packet pushed out by a limit, or null.
  if (!packet) return false;
  const uint16_t s = packet->GetSequenceNumber();
  const int32_t length = packet->GetLength() > 0 ? packet->GetLength() : 0;

  bool logLate = false, logResync = false, logOverflow = false;
  uint64_t suppressed = 0;
  // The read thread stamped it when it arrived; a packet without a stamp arrives now.
  if (packet->GetReceiveTimeMs() <= 0) packet->SetReceiveTimeMs(now_());
  const int64_t arrival = packet->GetReceiveTimeMs();
  uint16_t newest16 = 0;
  uint64_t dropped = 0, overflowTotal = 0;
  std::unique_ptr<RTPPacket> handBack;

  std::unique_lock<std::mutex> lock(mutex_);
  // Counted before any check, so the bit rate also includes duplicates and packets refused as
  // late.
  bytesReceived_ += static_cast<uint64_t>(length);
  ++counters_.offered;

  int64_t e = 0;
  bool resync = false;
  // The first packet starts the 64-bit numbering. Segments appended before it could not be placed
  // yet and get their extended number now.
  if (!haveNewest_) {
    haveNewest_ = true;
    newestExt_ = s;
    e = s;
    for (Pending& p : pending_) {
      if (!p.anchored) {
        p.ext = Extend(p.seq);
        p.anchored = true;
      }
    }
  } else {
    newest16 = static_cast<uint16_t>(newestExt_);
    const int32_t d = Serial16(s, newest16);
    if (d == 0) {
      ++counters_.duplicates;
      return false;
    }
    if (d < -kLateWindow) {
      // Two consecutive packets far behind are a sender that restarted its numbering, not
      // stragglers: continue from them rather than refusing the stream for good.
      if (haveFarLate_ && s == static_cast<uint16_t>(farLateSeq_ + 1)) {
        resync = true;
        haveFarLate_ = false;
        // The unsigned step always leads forward: from 20000 to a restart at 101 it is 45637, so e
        // becomes 65637. Its low 16 bits are still 101, and it sorts after everything buffered.
        e = newestExt_ + static_cast<uint16_t>(s - newest16);
        ++counters_.resyncs;
        logResync = resyncLog_.Allow(suppressed);
      } else {
        // The first such packet is dropped and only remembered; the restart is accepted when the
        // very next number follows it.
        haveFarLate_ = true;
        farLateSeq_ = s;
        ++counters_.late;
        logLate = lateLog_.Allow(suppressed);
        lock.unlock();
        if (logLate) {
          if (suppressed == 0) {
            TQLOG_INFO(0, kInsertLabel, "packet too late now:%u before:%u", unsigned{s}, unsigned{newest16});
          } else {
            TQLOG_INFO(0, kInsertLabel, "packet too late now:%u before:%u (%llu similar lines suppressed)",
                       unsigned{s}, unsigned{newest16}, Ull(suppressed));
          }
        }
        return false;
      }
    } else {
      e = newestExt_ + d;
      if (havePassed_ && e <= passedExt_) {
        // Already delivered, dropped or flushed: a repeat must not be delivered twice.
        ++counters_.late;
        if (passedExt_ - e >= kMissingSpan || !IsMissing(e)) return false;
        // A packet the reorder window gave up on: the window was too short for this link.
        ++counters_.lateAfterGap;
        // Lateness is measured from the time the gap first showed. For a number outside the last
        // declared gap that time is unknown, and -1 is passed.
        const bool known = haveLastGap_ && e >= lastGapFirst_ && e <= lastGapLast_;
        window_.OnLate(known ? arrival - lastGapSinceMs_ : -1, arrival);
        const bool log = lateGapLog_.Allow(suppressed);
        const uint64_t total = counters_.lateAfterGap;
        const uint32_t window = window_.GetMs(arrival);
        lock.unlock();
        if (log) {
          TQLOG_INFO(0, kInsertLabel,
                     "RTP packet %u came after its gap was declared (%s): dropped as late, %llu in all; "
                     "reorder window now %u ms",
                     unsigned{s}, name_.c_str(), Ull(total), static_cast<unsigned>(window));
        }
        return false;
      }
      // A packet in the normal range forgets the far one, so two stragglers with regular traffic
      // between them do not look like a restart.
      haveFarLate_ = false;
    }
  }

  // In-order packets are appended without a search. Others are looked for from the newest end, and
  // an equal number met there is a duplicate still waiting to be delivered.
  size_t index = count_;
  if (count_ > 0 && e <= At(count_ - 1).ext) {
    while (index > 0 && At(index - 1).ext > e) --index;
    if (index > 0 && At(index - 1).ext == e) {
      ++counters_.duplicates;
      return false;
    }
  }
  if (!Reserve()) {
    // No memory for a larger ring: make room as the cap would.
    if (count_ == 0) return false;
    Entry old = PopOldest();
    MarkPassed(old.ext);
    handBack = std::move(old.packet);
    ++dropped;
    // Removing the oldest packet has shifted every position down by one.
    if (index > 0) --index;
  }
  const bool fillsHold = holding_ && e == holdExt_;
  if (index < count_) {
    // Came after a packet numbered after it: how long after is the reordering to wait for.
    ++counters_.reordered;
    // If packet 13 came at 1000 ms and 12 follows at 1040 ms, the window is told 40 ms. For the
    // number the reader is held on, the time counts from the start of that hold.
    window_.OnReordered(arrival - (fillsHold ? holdSinceMs_ : At(index).packet->GetReceiveTimeMs()), arrival);
  }
  if (e > newestExt_) newestExt_ = e;
  packet->SetExtendedSequence(e);
  if (resync) packet->SetDiscontinuity(true);
  // For the wake below; the packet moves into the ring.
  const bool marker = packet->GetMarker();
  const uint32_t timestamp = packet->GetTimestamp();
  Entry entry;
  entry.ext = e;
  entry.timestamp = timestamp;
  entry.length = length;
  entry.held = HeldBytes(*packet);
  const int64_t held = entry.held;
  entry.packet = std::move(packet);
  Place(index, std::move(entry));

  // Stops at one packet, so a single packet larger than maxBytes_ is still kept.
  while (count_ > 1 && (count_ > static_cast<size_t>(maxPackets_) || heldBytes_ > maxBytes_)) {
    Entry old = PopOldest();
    // Marked as passed so that the reader does not wait for a packet that was thrown away.
    MarkPassed(old.ext);
    if (!handBack) {
      handBack = std::move(old.packet);
    }  // further ones are destroyed here: only a byte cap hit by one large packet drops several
    ++dropped;
  }
  if (dropped > 0) {
    counters_.overflowDropped += dropped;
    // The next packet delivered will carry the discontinuity mark.
    discontinuityPending_ = true;
    logOverflow = overflowLog_.Allow(suppressed);
    overflowTotal = counters_.overflowDropped;
  }
  // A frame that outgrew the reader's limit wakes it, and counts afresh from there.
  bool outgrown = false;
  if (frameLimit_ > 0) {
    // frameHeld_ sums the packets of one timestamp; a new timestamp, or a marker on the packet
    // before, starts the sum again.
    if (!haveInsertedTimestamp_ || timestamp != insertedTimestamp_ || insertedMarker_) frameHeld_ = 0;
    frameHeld_ += held;
    outgrown = frameHeld_ >= frameLimit_;
    if (outgrown) frameHeld_ = 0;
  }
  bool wake = waiters_ > 0;
  if (wake && holding_ && count_ > 0) {
    // The reader waits for the gap's packet or its deadline: nothing else changes that.
    wake = fillsHold || dropped > 0;
  } else if (wake && wakeAtFrameEnds_) {
    // A new timestamp completes the frame before only when no marker has ended it already
    // (the reader woke for that marker): the first packet of the next frame need not wake it.
    wake = marker || !haveInsertedTimestamp_ || (timestamp != insertedTimestamp_ && !insertedMarker_) ||
           dropped > 0 || outgrown;
  }
  haveInsertedTimestamp_ = true;
  insertedTimestamp_ = timestamp;
  insertedMarker_ = marker;
  lock.unlock();
  // Notified after the unlock, so the reader does not wake only to block on the mutex.
  if (wake) cv_.notify_all();

  if (logResync) {
    TQLOG_INFO(0, kInsertLabel, "RTP sequence restarted at %u after %u (%s)", unsigned{s}, unsigned{newest16},
               name_.c_str());
  }
  if (logOverflow) {
    TQLOG_ERROR(0, kInsertLabel, "RTP buffer full (%s): oldest packets dropped, %llu in all", name_.c_str(),
                Ull(overflowTotal));
  }
  packet = std::move(handBack);
  return true;
}

// ---- delivery -------------------------------------------------------------------------------

template <class Pred>
bool RTPBuffer::WaitLocked(std::unique_lock<std::mutex>& lock, Pred pred) {
  if (pred()) return true;
  const uint32_t timeout = waitTimeoutMs_;
  // A timeout of 0 only polls the condition.
  if (timeout == 0) return false;
  // Insert notifies only while waiters_ is above 0, so the count has to rise before the wait
  // releases the mutex.
  ++waiters_;
  bool ok = true;
  if (timeout == INFINITE) {
    cv_.wait(lock, pred);
  } else {
    ok = cv_.wait_for(lock, std::chrono::milliseconds(timeout), pred);
  }
  --waiters_;
  return ok;
}

// Tells whether the front packet may leave now; the ring must not be empty. On false, nowMs and
// deadlineMs say how long the gap before it may still be waited for. When that time is over, it
// declares the gap itself and returns true.
bool RTPBuffer::ReadyLocked(int64_t& nowMs, int64_t& deadlineMs) {
  const Entry& front = At(0);
  int64_t expected = 0;
  // After a discarding flush the first packet leaves at once, whatever is missing before it.
  if (resumeFresh_) return true;
  if (haveSegment_ && !sequenceFromPacket_ && !segmentDelivering_ && segmentFirst_ != 0) {
    // A new segment starts at the number its PLAY answer gave (0: no sequence information).
    const int64_t count = segmentOffsetKnown_ ? front.ext + segmentOffset_
                                              : SegmentCount(front.packet->GetSequenceNumber());
    // With a first number of 100 and a front packet 103 whose ext is 65639, ahead is 3 and the
    // packet waited for is 65636. A front at or before the first number need not wait, and one
    // beyond kLateWindow is too far ahead for reordering.
    const int64_t ahead = count - segmentFirst_;
    if (ahead <= 0 || ahead > kLateWindow) return true;
    expected = front.ext - ahead;
    // It came (before the segment was set, or outside it) and left.
    if ((havePassed_ || passedBeforeSegment_) && expected <= passedExt_) return true;
  } else if (havePassed_) {
    expected = passedExt_ + 1;
  } else {
    return true;
  }
  if (front.ext <= expected) {
    holding_ = false;
    return true;
  }
  if (!holding_ || holdExt_ != expected) {
    // The gap showed when the first packet after it arrived, which need not be the front one.
    // Once a gap; the earliest arrivals sit near the front.
    holding_ = true;
    holdExt_ = expected;
    holdSinceMs_ = front.packet->GetReceiveTimeMs();
    const size_t scan = std::min<size_t>(count_, kHoldScan);
    for (size_t i = 1; i < scan; ++i) holdSinceMs_ = std::min(holdSinceMs_, At(i).packet->GetReceiveTimeMs());
  }
  // Only a held gap reads the clock.
  nowMs = now_();
  // Nothing more comes after the end of the stream.
  const uint32_t window = endOfStream_ ? 0 : window_.GetMs(nowMs);
  // A gap seen at 1000 ms with a window of 50 ms is held at 1030 ms and declared at 1050 ms.
  deadlineMs = holdSinceMs_ + window;
  if (nowMs < deadlineMs) return false;
  DeclareGapLocked(expected, front.ext - 1, holdSinceMs_, nowMs);
  return true;
}

// Records the gap but does not move passedExt_; that happens when the packet behind it is taken
// out. The range and start time kept here let Insert measure how late a packet of this gap turns
// up.
void RTPBuffer::DeclareGapLocked(int64_t from, int64_t to, int64_t sinceMs, int64_t nowMs) {
  holding_ = false;
  ++counters_.gaps;
  // Both ends are included: 11 to 12 counts as two.
  counters_.declaredLost += static_cast<uint64_t>(to - from + 1);
  haveLastGap_ = true;
  lastGapFirst_ = from;
  lastGapLast_ = to;
  lastGapSinceMs_ = sinceMs;
  for (int64_t x = std::max(from, to - kMissingSpan + 1); x <= to; ++x) SetMissing(x, true);
  uint64_t suppressed = 0;
  if (gapLog_.Allow(nowMs, suppressed)) {
    // Written by the reader once the lock is gone.
    pendingGap_ = {true, static_cast<uint16_t>(from), to - from + 1, nowMs - sinceMs, suppressed};
  }
}

void RTPBuffer::LogGap(const GapNote& gap) const {
  // The last number is cut back to 16 bits, so a gap of 3 starting at 65535 is logged as ending at
  // 1.
  TQLOG_INFO(0, kDeliverLabel, "RTP packets %u to %u lost (%s): gap declared after %lld ms (%llu more gaps)",
             unsigned{gap.first}, static_cast<unsigned>(static_cast<uint16_t>(gap.first + gap.count - 1)),
             name_.c_str(), static_cast<long long>(gap.heldMs), Ull(gap.suppressed));
}

// Waits until the front packet may leave. Returns false when stopped or when the timeout runs out,
// also while a gap is still being held.
bool RTPBuffer::WaitDeliverableLocked(std::unique_lock<std::mutex>& lock) {
  // The in-order stream: the oldest follows the last one delivered.
  if (count_ > 0 && !stopped_ && havePassed_ && segmentDelivering_ && At(0).ext == passedExt_ + 1) {
    holding_ = false;
    return true;
  }
  using Clock = std::chrono::steady_clock;
  const uint32_t timeout = waitTimeoutMs_;
  bool haveEnd = false;
  Clock::time_point end{};
  for (;;) {
    if (stopped_) return false;
    int64_t waitMs = -1;  // until woken
    if (count_ > 0) {
      int64_t now = 0, deadline = 0;
      if (ReadyLocked(now, deadline)) return true;
      waitMs = std::max<int64_t>(deadline - now, 1);
    }
    if (timeout == 0) return false;
    const bool bounded = timeout != INFINITE;
    Clock::time_point until{};
    if (bounded || waitMs >= 0) {
      const Clock::time_point t = Clock::now();
      if (bounded) {
        // The end is fixed at the first wait, so wakes that bring nothing deliverable do not
        // prolong the timeout.
        if (!haveEnd) {
          haveEnd = true;
          end = t + std::chrono::milliseconds(timeout);
        } else if (t >= end) {
          return false;
        }
      }
      // Sleeps until the gap's deadline or the end of the timeout, whichever comes first.
      until = waitMs >= 0 ? t + std::chrono::milliseconds(waitMs) : end;
      if (bounded && end < until) until = end;
    }
    ++waiters_;
    if (!bounded && waitMs < 0) {
      cv_.wait(lock);
    } else {
      // No predicate is needed: after any wake, even a spurious one, the loop checks everything
      // again.
      cv_.wait_until(lock, until);
    }
    --waiters_;
    ++counters_.readerWakes;
  }
}

int64_t RTPBuffer::PresentationTimeLocked(uint32_t t, bool segmentSwitched, bool& rebased, bool& wrapped) {
  // Serial 32-bit steps: timestamps that go back a little (B-frames) give earlier times, the
  // 2^32 wrap keeps counting, and a jump past the limit (a restarted sender) is rebased.
  const int64_t previous = haveLastX_ ? lastX_ : segmentStartX_;
  const int64_t step = Serial32(t, static_cast<uint32_t>(previous));
  const int64_t x = previous + step;
  if (!segmentSwitched && rebaseLimitTicks_ > 0 && (step > rebaseLimitTicks_ || step < -rebaseLimitTicks_)) {
    // Moving the start by the same step keeps the time where it was. With start 0, previous 90000
    // and a step of 900000, x is 990000, and 990000 - 900000 is 90000 again. A packet that begins
    // an appended segment is exempt, since that segment's offset accounts for its jump.
    segmentStartX_ += step;
    rebased = true;
    ++counters_.rebases;
  }
  wrapped = (x >> 32) > (previous >> 32);
  const int64_t base = rtp::TicksToHns(x - segmentStartX_, clockRate_);
  int64_t result = base;
  if (currentOffset_ > 0) {
    // The current offset applies only if the result lies past the last time given out. With base
    // 50 and offset 20, a last time of 25 gives 30, while a last time of 35 falls back to
    // previousOffset_.
    result = base - currentOffset_ > lastPresentationTime_ ? base - currentOffset_ : base - previousOffset_;
  }
  haveLastX_ = true;
  lastX_ = x;
  lastPresentationTime_ = result;
  return result;
}

// Null stands for end of stream, a stop, a timeout or a missing segment. Packets numbered before
// the segment are dropped and the loop tries the next one, taking the lock anew each time because
// log lines are written without it.
std::unique_ptr<RTPPacket> RTPBuffer::GetNextPacket() {
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (EndOfStreamLocked()) {
      lock.unlock();
      TQLOG_INFO(0, kDeliverLabel, "End of stream reached");
      return nullptr;
    }
    // The wait for the gate and the wait for a packet each have the full timeout, so a call can
    // last twice waitTimeoutMs_.
    if (!WaitLocked(lock, [this] { return gateOpen_ || stopped_; }) || stopped_) return nullptr;
    if (!WaitDeliverableLocked(lock)) return nullptr;
    GapNote gap;
    if (pendingGap_.log) gap = std::exchange(pendingGap_, GapNote{});

    Entry entry = PopOldest();
    resumeFresh_ = false;
    // Comes before the segment checks, so a packet discarded below also counts as passed and a
    // repeat of it is refused.
    MarkPassed(entry.ext);
    if (!haveSegment_) {
      ++counters_.outsideSegment;
      uint64_t suppressed = 0;
      const bool log = missingLog_.Allow(suppressed);
      lock.unlock();
      entry.packet.reset();
      if (gap.log) LogGap(gap);
      if (log) TQLOG_ERROR(0, kDeliverLabel, "RTP segment info missing");
      return nullptr;
    }
    RTPPacket& packet = *entry.packet;
    if (!segmentOffsetKnown_) {
      segmentOffsetKnown_ = true;
      if (sequenceFromPacket_) {
        // No sequence number from the PLAY answer: the segment begins with this packet.
        segmentFirst_ = packet.GetSequenceNumber();
        sequenceFromPacket_ = false;
      }
      // Ties the 64-bit numbers to the segment's own count. With first number 65530, a packet 5
      // with ext 131077 counts as 65541, which makes the offset -65536; later packets need only
      // the addition.
      segmentOffset_ = SegmentCount(packet.GetSequenceNumber()) - entry.ext;
    }
    if (entry.ext + segmentOffset_ < segmentFirst_) {
      ++counters_.outsideSegment;
      // The packet just discarded may have been the last one, so the end is tested again before
      // the lock goes.
      const bool eos = EndOfStreamLocked();
      lock.unlock();
      entry.packet.reset();
      if (gap.log) LogGap(gap);
      if (eos) {
        TQLOG_INFO(0, kDeliverLabel, "End of stream reached");
        return nullptr;
      }
      continue;
    }

    if (timeFromPacket_) {
      // No RTP time from the PLAY answer: the first packet of the segment is presentation time 0.
      segmentStartX_ = entry.timestamp;
      segmentStartRtp_ = entry.timestamp;
      haveLastX_ = false;
      timeFromPacket_ = false;
    }
    segmentDelivering_ = true;
    // Clamped to the int32 range, because a negative value would read as an unused slot.
    hold_[holdWrites_ % kHoldRingSize] = static_cast<int32_t>(
        std::min<uint32_t>(packet.GetAgeMs(), static_cast<uint32_t>(std::numeric_limits<int32_t>::max())));
    ++holdWrites_;
    bool switched = false;
    // One packet can reach several appended segments at once; each moves the offsets on, and the
    // last one reached applies.
    while (!pending_.empty() && pending_.front().anchored && entry.ext >= pending_.front().ext) {
      previousOffset_ = currentOffset_;
      currentOffset_ = pending_.front().offset;
      pending_.pop_front();
      switched = true;
    }
    bool rebased = false, wrapped = false;
    packet.SetPresentationTime(PresentationTimeLocked(entry.timestamp, switched, rebased, wrapped));
    if (discontinuityPending_ || rebased) {
      packet.SetDiscontinuity(true);
      discontinuityPending_ = false;
    }
    ++delivered_;
    uint64_t suppressed = 0;
    const bool logRebase = rebased && rebaseLog_.Allow(suppressed);
    lock.unlock();

    if (gap.log) LogGap(gap);
    if (wrapped) TQLOG_INFO(0, kDeliverLabel, "RTP clock around detected (%s)", name_.c_str());
    if (logRebase) {
      TQLOG_INFO(0, kDeliverLabel, "RTP timestamp jump at sequence number %u (%s): time line rebased",
                 unsigned{packet.GetSequenceNumber()}, name_.c_str());
    }
    // The packet is a member of entry, which a plain return would not move.
    return std::move(entry.packet);
  }
}

// ---- segments -------------------------------------------------------------------------------

bool RTPBuffer::RangeStart(double seconds, int64_t& start) {
  // The bound of 1e9 seconds keeps the product at 1e16, well inside 64 bits; 2.5 seconds become
  // 25'000'000. A bad value yields a start of 0 and false.
  const bool bad = !std::isfinite(seconds) || std::fabs(seconds) > 1e9;
  start = static_cast<int64_t>((bad ? 0.0 : seconds) * 10'000'000.0);
  return !bad;
}

// Resets the time line and the delivery state but leaves the ring and newestExt_ alone. Packets
// already buffered are therefore measured against the new segment's first number.
void RTPBuffer::StartSegmentLocked(uint16_t firstSequenceNumber, uint32_t rtpTime, int64_t rangeStart) {
  haveSegment_ = true;
  segmentFirst_ = firstSequenceNumber;
  segmentOffsetKnown_ = false;
  segmentStartX_ = rtpTime;
  segmentStartTime_ = rangeStart;
  sequenceFromPacket_ = false;
  timeFromPacket_ = false;
  segmentStartRtp_ = rtpTime;
  haveLastX_ = false;
  lastX_ = 0;
  lastPresentationTime_ = 0;
  currentOffset_ = 0;
  previousOffset_ = 0;
  pending_.clear();
  hold_.fill(-1);
  holdWrites_ = 0;
  delivered_ = 0;
  // A new segment may repeat numbers that have left before it.
  passedBeforeSegment_ = havePassed_;
  havePassed_ = false;
  segmentDelivering_ = false;
  holding_ = false;
  resumeFresh_ = false;
}

int32_t RTPBuffer::SetNewSegmentInfo(uint16_t firstSequenceNumber, uint64_t rtpTime, double rangeStartSeconds,
                                     bool append) {
  int64_t r = 0;
  const bool badRange = !RangeStart(rangeStartSeconds, r);
  const uint32_t t = static_cast<uint32_t>(rtpTime);
  bool wrapped = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!append) {
      StartSegmentLocked(firstSequenceNumber, t, r);
    } else {
      // An appended segment only takes effect once GetNextPacket reaches its first number.
      Pending p;
      p.seq = firstSequenceNumber;
      if (haveNewest_) {
        p.ext = Extend(firstSequenceNumber);
        p.anchored = true;
      }
      const int64_t reference = haveLastX_ ? lastX_ : segmentStartX_;
      const int64_t x = reference + Serial32(t, static_cast<uint32_t>(reference));
      wrapped = (x >> 32) > (segmentStartX_ >> 32);
      // The offset is how far the RTP clock runs ahead of the range. If the first segment starts
      // at RTP 0 and range 0, and the new one at 1350000 ticks of 90 kHz (15 s) and range 10 s, it
      // is 5 s, and 15 - 5 gives 10 s.
      p.offset = (segmentStartTime_ - r) + rtp::TicksToHns(x - segmentStartX_, clockRate_);
      pending_.push_back(p);
    }
  }
  if (badRange) TQLOG_ERROR(0, kSegmentLabel, "Invalid range start ignored (%s)", name_.c_str());
  if (wrapped) TQLOG_INFO(0, kSegmentLabel, "Wrap-around detected when calculating RTP clock offset");
  return 0;
}

// Returns whether a new segment was started. With append, a segment already set and one value
// absent, nothing changes.
bool RTPBuffer::SetSegmentFromFirstPacket(std::optional<uint16_t> firstSequenceNumber,
                                          std::optional<uint32_t> rtpTime, double rangeStartSeconds, bool append) {
  if (firstSequenceNumber && rtpTime) {
    SetNewSegmentInfo(*firstSequenceNumber, *rtpTime, rangeStartSeconds, append);
    return !append;
  }
  int64_t r = 0;
  const bool badRange = !RangeStart(rangeStartSeconds, r);
  bool started = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!append || !haveSegment_) {
      StartSegmentLocked(firstSequenceNumber.value_or(0), rtpTime.value_or(0), r);
      // Set after StartSegmentLocked, which clears both flags. GetNextPacket then takes the absent
      // values from the first packet it removes.
      sequenceFromPacket_ = !firstSequenceNumber;
      timeFromPacket_ = !rtpTime;
      started = true;
    }
  }
  if (badRange) TQLOG_ERROR(0, kSegmentLabel, "Invalid range start ignored (%s)", name_.c_str());
  return started;
}

bool RTPBuffer::GetSegmentStartRtpTime(uint32_t& rtpTime) const {
  std::lock_guard<std::mutex> hold(mutex_);
  // With the time left to the first packet, there is none to report until that packet has been
  // delivered.
  if (!haveSegment_ || timeFromPacket_) return false;
  rtpTime = segmentStartRtp_;
  return true;
}

// ---- state ----------------------------------------------------------------------------------

void RTPBuffer::Flush(bool discard) {
  // Declared outside the locked block, so the packets are freed after the mutex is released.
  std::vector<std::unique_ptr<RTPPacket>> doomed;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Stays set until ClearEndOfStream; until then GetNextPacket returns null.
    stopped_ = true;
    holding_ = false;
    // What was missing before the flush is no longer awaited.
    if (discard) resumeFresh_ = true;
    if (discard && count_ > 0) {
      doomed.reserve(count_);
      while (count_ > 0) {
        Entry entry = PopOldest();
        MarkPassed(entry.ext);
        doomed.push_back(std::move(entry.packet));
      }
    }
  }
  cv_.notify_all();
}

void RTPBuffer::SetEndOfStream() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    endOfStream_ = true;
    // With packets left the reader goes on to drain them, and the wake below lets it give up on a
    // held gap.
    if (count_ == 0) stopped_ = true;
  }
  cv_.notify_all();
}

void RTPBuffer::ClearEndOfStream() {
  std::lock_guard<std::mutex> hold(mutex_);
  endOfStream_ = false;
  stopped_ = false;
}

bool RTPBuffer::IsEndOfStream() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return EndOfStreamLocked();
}

bool RTPBuffer::IsStreaming() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return !stopped_;
}

void RTPBuffer::PauseDelivery() {
  std::lock_guard<std::mutex> hold(mutex_);
  // A reader that is already past the gate and waiting for a packet can still return one.
  gateOpen_ = false;
}

void RTPBuffer::ResumeDelivery() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    gateOpen_ = true;
  }
  cv_.notify_all();
}

void RTPBuffer::SetWaitTimeout(uint32_t ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A wait in progress keeps the value it started with, since both wait functions copy it first.
  waitTimeoutMs_ = ms;
}

void RTPBuffer::SetLimits(int32_t maxPackets, int64_t maxBytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Never below 1. A lower limit removes packets at the next insertion, not here.
  maxPackets_ = maxPackets > 0 ? maxPackets : 1;
  maxBytes_ = maxBytes > 0 ? maxBytes : 1;
}

int64_t RTPBuffer::GetHeldBytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return heldBytes_;
}

void RTPBuffer::SetFrameLimit(int64_t bytes) {
  std::lock_guard<std::mutex> hold(mutex_);
  frameLimit_ = bytes > 0 ? bytes : 0;
}

void RTPBuffer::SetReorderWindow(uint32_t minMs, uint32_t maxMs) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    window_.SetBounds(minMs, maxMs);
  }
  // A held gap may be due now.
  cv_.notify_all();
}

uint32_t RTPBuffer::GetReorderWindowMs() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return window_.GetMs(now_());
}

void RTPBuffer::SetClock(ClockMs clock) {
  std::lock_guard<std::mutex> hold(mutex_);
  now_ = clock ? clock : &rtp::NowMs;
}

void RTPBuffer::SetWakeAtFrameEnds(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  wakeAtFrameEnds_ = on;
}

int32_t RTPBuffer::GetWaiterCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}

void RTPBuffer::SetRebaseLimitMs(uint32_t ms) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Widened before multiplying: 2000 ms at 90 kHz is 180000 ticks. A result of 0 turns rebasing
  // off in PresentationTimeLocked.
  rebaseLimitTicks_ = static_cast<int64_t>(ms) * clockRate_ / 1000;
}

// ---- figures --------------------------------------------------------------------------------

int32_t RTPBuffer::GetPacketCount() const { return countShared_.load(std::memory_order_relaxed); }

HRESULT RTPBuffer::GetBufferedData(int64_t& bytes, int64_t& duration) const {
  bytes = 0;
  duration = 0;
  std::lock_guard<std::mutex> hold(mutex_);
  if (count_ == 0) return S_OK;
  // A packet counts unless it lies in [first - 100, first] of the segment's count; sorted by
  // extended number, those form one short run.
  size_t from = 0, to = 0;
  // A segment that takes its first number from the first packet delivered counts them all.
  if (haveSegment_ && !sequenceFromPacket_) {
    const int64_t offset = segmentOffsetKnown_ ? segmentOffset_
                                               : SegmentCount(At(0).packet->GetSequenceNumber()) - At(0).ext;
    // With a first number of 1000 and offset 0, the packets from 900 to 1000 are left out.
    from = LowerBound(segmentFirst_ - 100 - offset);
    to = LowerBound(segmentFirst_ - offset + 1);
  }
  int64_t excluded = 0;
  for (size_t i = from; i < to; ++i) excluded += At(i).length;
  // The duration starts at the oldest packet that counts: the front if anything lies before the
  // excluded run, else the first one after it.
  const size_t oldest = from > 0 ? 0 : to;
  if (oldest >= count_) return S_OK;
  bytes = bufferedBytes_ - excluded;

  const Entry& newest = At(count_ - 1);
  duration = rtp::TicksToHns(Serial32(newest.timestamp, At(oldest).timestamp), clockRate_);
  // Searched from the back for the latest appended segment the newest packet has reached, whose
  // offset is then taken off the duration.
  for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
    if (it->anchored && it->ext <= newest.ext) {
      duration -= it->offset;
      break;
    }
  }
  // Timestamps that run backwards give a negative duration and E_FAIL, with both outputs already
  // set.
  return duration < 0 ? E_FAIL : S_OK;
}

int32_t RTPBuffer::GetBitrate() { return GetBitrate(rtp::NowUs()); }

int32_t RTPBuffer::GetBitrate(int64_t nowUs) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The first call only sets the starting point, so it reports 0.
  if (!rateStarted_) {
    rateStarted_ = true;
    rateLastUs_ = nowUs;
    rateLastBytes_ = bytesReceived_;
    lastRate_ = 0;
    return 0;
  }
  const int64_t elapsedMs = (nowUs - rateLastUs_) / 1000;
  // Less than a millisecond repeats the last rate and keeps the starting point, which also avoids
  // a division by zero.
  if (elapsedMs < 1) return lastRate_;
  const uint64_t bits = (bytesReceived_ - rateLastBytes_) * 8;
  // 125000 bytes in 1000 ms give 1000000 bits, 1000 per ms and so 1000000 per second. Dividing
  // first makes the rate a multiple of 1000.
  const uint64_t rate = bits / static_cast<uint64_t>(elapsedMs) * 1000;
  lastRate_ = rate > uint64_t{INT32_MAX} ? INT32_MAX : static_cast<int32_t>(rate);
  rateLastUs_ = nowUs;
  rateLastBytes_ = bytesReceived_;
  return lastRate_;
}

int64_t RTPBuffer::GetAverageHoldTime() const {
  std::lock_guard<std::mutex> hold(mutex_);
  int64_t sum = 0, n = 0;
  for (int32_t ms : hold_) {
    if (ms >= 0) {
      sum += ms;
      ++n;
    }
  }
  // The mean is cut to whole milliseconds before it becomes 100 ns units: 3 and 4 ms give 30'000.
  return n == 0 ? 0 : sum / n * 10'000;
}

uint64_t RTPBuffer::GetDeliveredCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Counts from the start of the current segment, as StartSegmentLocked sets it back to 0.
  return delivered_;
}

RTPBufferCounters RTPBuffer::GetCounters() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Copied under the lock, so the figures belong to one moment.
  return counters_;
}
