#pragma once
// The packets of one RTP stream between the read thread and the pin thread: kept in sequence
// order, late and duplicate packets refused, delivered oldest first with a presentation time in
// 100-ns units that stays continuous across play segments and RTP clock wrap-around.
//
// Sequence numbers are ordered with 16-bit serial arithmetic against the newest packet and
// extended to 64 bits; a packet refused as late never moves the extended counter. The buffer is
// bounded: at its cap it drops the oldest packets and marks the next delivered one as a
// discontinuity. The byte cap counts the memory the packets hold (their capacity and the packet
// object), not their lengths, so that small packets in large blocks cannot exceed it. All state
// is guarded by one lock, which is never held while logging or while any other object's lock is
// taken.
//
// Reordering is not loss: a packet that follows the one delivered last goes at once, but a gap
// before the oldest buffered packet holds delivery until the missing packet comes or the reorder
// window (ReorderWindow) runs out since the first packet after the gap arrived; the gap is then
// declared, and a packet of it that still comes is refused as late, counted and logged. End of
// stream declares a held gap at once; after a discarding flush the next packet goes without
// waiting; a new segment waits for its first sequence number as for a gap.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/HResult.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPSupport.h"
#include "rtp/ReorderWindow.h"

struct RTPBufferCounters {
  uint64_t offered = 0;          // packets given to Insert
  uint64_t duplicates = 0;       // refused: that sequence number is buffered
  uint64_t late = 0;             // refused: too far behind the newest, or behind what has left
  uint64_t overflowDropped = 0;  // oldest packets dropped at the cap
  uint64_t outsideSegment = 0;   // dropped at delivery: before the play segment, or no segment
  uint64_t resyncs = 0;          // restarts of the sender's sequence numbers taken up
  uint64_t rebases = 0;          // time line rebased after a timestamp jump
  uint64_t reordered = 0;        // taken after a packet numbered after them, before their gap was declared
  uint64_t gaps = 0;             // gaps declared when the reorder window ran out (or at end of stream)
  uint64_t declaredLost = 0;     // sequence numbers in those gaps
  uint64_t lateAfterGap = 0;     // of the late: packets whose number had left without them (a gap)
  uint64_t readerWakes = 0;      // waits of a reader that ended (woken, deadline or time-out)
};

class RTPBuffer {
 public:
  // A packet more than this many sequence numbers behind the newest is late.
  static constexpr int32_t kLateWindow = 500;
  static constexpr int32_t kDefaultMaxPackets = 32768;
  // What 40 MB of full-size packets (1400 bytes, twice the 20 MB high mark) hold as they are
  // held (HeldBytes): buffers of 1500 bytes and the packet objects.
  static constexpr int64_t kDefaultMaxBytes = int64_t{48} << 20;
  // What a buffered packet counts against the byte cap.
  static int64_t HeldBytes(const RTPPacket& packet) {
    return int64_t{packet.GetCapacity()} + static_cast<int64_t>(sizeof(RTPPacket));
  }
  static constexpr uint32_t kDefaultRebaseLimitMs = 10000;
  static constexpr int kHoldRingSize = 40;

  // `name` is the media mode's text used in log lines. A clock rate of 0 is logged; such a
  // stream gets presentation time 0 for every packet.
  RTPBuffer(std::string name, uint32_t clockRate);
  ~RTPBuffer();
  RTPBuffer(const RTPBuffer&) = delete;
  RTPBuffer& operator=(const RTPBuffer&) = delete;

  // Takes a parsed packet. True when the buffer took it; `packet` is then empty, or holds an
  // older packet the cap pushed out, which the caller gives back to its pool like a refused one.
  // False when it is refused (late or duplicate): `packet` is left with the caller.
  bool Insert(std::unique_ptr<RTPPacket>& packet);

  // Blocks (each of its two waits bounded by the wait time-out) for the oldest packet of the
  // play segment, and gives it to the caller with its presentation time. None at end of stream,
  // after a flush, on a time-out, or when no segment has been set.
  std::unique_ptr<RTPPacket> GetNextPacket();

  // append false: a new play segment starting at firstSequenceNumber, whose packet with
  // timestamp rtpTime (its low 32 bits) has presentation time 0. append true: a segment that
  // continues the current packet stream from firstSequenceNumber; its times keep counting in the
  // first segment's time line. A non-finite or huge range start counts as 0. Returns 0.
  int32_t SetNewSegmentInfo(uint16_t firstSequenceNumber, uint64_t rtpTime, double rangeStartSeconds, bool append);
  // A play segment the PLAY answer gave only in part (RTP-Info without seq or rtptime, or no
  // RTP-Info at all). append false: a new segment whose first delivered packet stands in for
  // what is missing: without a first sequence number that packet is the segment's first (none
  // before it is dropped), without rtpTime its timestamp has presentation time 0. append true:
  // a PLAY that continues the current packet stream without saying where; the current segment
  // and its time line stay, so times go on from the packets' timestamps (with no segment yet,
  // a new one starts as for append false). With both values given it is SetNewSegmentInfo.
  // True when a new segment started.
  bool SetSegmentFromFirstPacket(std::optional<uint16_t> firstSequenceNumber, std::optional<uint32_t> rtpTime,
                                 double rangeStartSeconds, bool append);
  // The RTP time of presentation time 0 of the current segment as it was set (not moved by a
  // rebase); false before a segment, or while it waits for its first packet to give it.
  bool GetSegmentStartRtpTime(uint32_t& rtpTime) const;

  // Stops delivery until ClearEndOfStream; with discard the buffered packets are destroyed.
  void Flush(bool discard);
  // Buffered packets are still delivered; then IsEndOfStream is true.
  void SetEndOfStream();
  void ClearEndOfStream();
  bool IsEndOfStream() const;
  bool IsStreaming() const;
  void PauseDelivery();
  void ResumeDelivery();
  // Milliseconds for each blocking wait; INFINITE (the default) waits without limit.
  void SetWaitTimeout(uint32_t ms);

  int32_t GetPacketCount() const;
  // Bytes and time span (100 ns) of the buffered packets of the segment. Never waits.
  // E_FAIL when the span is negative.
  HRESULT GetBufferedData(int64_t& bytes, int64_t& duration) const;
  // Bits per second received since the previous call; 0 on the first. Within a millisecond of
  // the previous call, the previous figure.
  int32_t GetBitrate();
  int32_t GetBitrate(int64_t nowUs);
  // Mean time (100 ns) the last 40 delivered packets spent between receipt and delivery.
  int64_t GetAverageHoldTime() const;
  uint64_t GetDeliveredCount() const;

  // The cap; the oldest packets go when either is exceeded (one packet always stays). maxBytes
  // counts HeldBytes.
  void SetLimits(int32_t maxPackets, int64_t maxBytes);
  // What the buffered packets hold (HeldBytes), against the byte cap.
  int64_t GetHeldBytes() const;
  // A timestamp step larger than this (either way) rebases the time line and marks a
  // discontinuity, except at the packet where an appended segment begins. 0 turns it off.
  void SetRebaseLimitMs(uint32_t ms);
  // On: a waiting reader is woken only when a frame may be complete (a packet with the marker
  // bit, a new timestamp after a packet without it, or packets dropped), not for every packet,
  // so a frame of many packets costs one thread hand-off. For readers that assemble frames from
  // several packets.
  void SetWakeAtFrameEnds(bool on);
  // With wake at frame ends: once the packets of the frame being received hold this many bytes
  // (HeldBytes, since its first packet or the last such wake), the reader is woken before the
  // frame ends, so that it can drop a frame too large for it as it comes rather than the
  // buffer filling with it. A reader sets its sample size; 0 (the default) turns it off.
  void SetFrameLimit(int64_t bytes);
  // The bounds of the reorder window (ReorderWindow::SetBounds); what was measured starts afresh.
  // An upper bound of 0 declares every gap at once.
  void SetReorderWindow(uint32_t minMs, uint32_t maxMs);
  // The window a gap would be held for now.
  uint32_t GetReorderWindowMs() const;
  // The millisecond clock of the gap deadlines, and the arrival time of a packet that carries
  // none (GetReceiveTimeMs 0). Tests put in their own; the packets' receive times must follow it.
  using ClockMs = int64_t (*)();
  void SetClock(ClockMs clock);
  // Readers blocked in GetNextPacket now.
  int32_t GetWaiterCount() const;
  RTPBufferCounters GetCounters() const;

  const std::string& GetName() const { return name_; }
  uint32_t GetClockRate() const { return clockRate_; }

 private:
  struct Entry {
    int64_t ext = 0;
    uint32_t timestamp = 0;
    int32_t length = 0;
    // HeldBytes, kept here: a packet long buffered is out of the cache, and the lock must not
    // wait for it.
    int64_t held = 0;
    std::unique_ptr<RTPPacket> packet;
  };
  struct Pending {
    int64_t ext = 0;  // first extended sequence number of the segment, once anchored
    uint16_t seq = 0;
    bool anchored = false;
    int64_t offset = 0;  // 100 ns
  };

  Entry& At(size_t i) { return ring_[(head_ + i) & mask_]; }
  const Entry& At(size_t i) const { return ring_[(head_ + i) & mask_]; }
  bool Reserve();
  void Place(size_t index, Entry&& entry);
  Entry PopOldest();
  size_t LowerBound(int64_t ext) const;
  void MarkPassed(int64_t ext);
  int64_t Extend(uint16_t s) const;
  int64_t SegmentCount(uint16_t firstTaken) const;
  bool EndOfStreamLocked() const { return endOfStream_ && count_ == 0; }
  template <class Pred>
  bool WaitLocked(std::unique_lock<std::mutex>& lock, Pred pred);
  // Until the oldest packet may go (it follows the last one delivered, or its gap is declared);
  // false on a time-out or the stop event.
  bool WaitDeliverableLocked(std::unique_lock<std::mutex>& lock);
  // Whether the oldest packet may go now; when a gap holds it, `deadlineMs` is when it is
  // declared and `nowMs` the time it was looked at.
  bool ReadyLocked(int64_t& nowMs, int64_t& deadlineMs);
  void DeclareGapLocked(int64_t from, int64_t to, int64_t sinceMs, int64_t nowMs);
  struct GapNote {
    bool log = false;
    uint16_t first = 0;
    int64_t count = 0;
    int64_t heldMs = 0;
    uint64_t suppressed = 0;
  };
  void LogGap(const GapNote& gap) const;
  // Sequence numbers that left without their packet, for telling a late packet from a repeat.
  static constexpr int64_t kMissingSpan = 1024;
  void SetMissing(int64_t ext, bool missing) {
    const uint64_t bit = uint64_t{1} << (ext & 63);
    uint64_t& word = missing_[static_cast<size_t>((ext >> 6) & (kMissingSpan / 64 - 1))];
    word = missing ? (word | bit) : (word & ~bit);
  }
  bool IsMissing(int64_t ext) const {
    return (missing_[static_cast<size_t>((ext >> 6) & (kMissingSpan / 64 - 1))] >> (ext & 63)) & 1;
  }
  int64_t PresentationTimeLocked(uint32_t t, bool segmentSwitched, bool& rebased, bool& wrapped);
  void StartSegmentLocked(uint16_t firstSequenceNumber, uint32_t rtpTime, int64_t rangeStart);
  static bool RangeStart(double seconds, int64_t& start);

  const std::string name_;
  const uint32_t clockRate_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int32_t waiters_ = 0;
  bool stopped_ = false;  // the stop event: every wait returns none
  bool gateOpen_ = true;
  bool endOfStream_ = false;
  uint32_t waitTimeoutMs_;

  // Oldest at head_, newest at head_ + count_ - 1; the size is a power of two.
  std::vector<Entry> ring_;
  size_t head_ = 0;
  size_t mask_ = 0;
  size_t count_ = 0;
  std::atomic<int32_t> countShared_{0};
  int64_t bufferedBytes_ = 0;  // lengths, for the figures
  int64_t heldBytes_ = 0;      // HeldBytes, for the cap
  int32_t maxPackets_ = kDefaultMaxPackets;
  int64_t maxBytes_ = kDefaultMaxBytes;

  // Insert side, in 64-bit extended sequence numbers.
  bool haveNewest_ = false;
  int64_t newestExt_ = 0;
  bool havePassed_ = false;
  int64_t passedExt_ = 0;  // highest that has left: delivered, dropped or flushed
  bool passedBeforeSegment_ = false;  // passedExt_ is from before the current segment
  bool segmentDelivering_ = false;    // a packet of the current segment was delivered
  bool haveFarLate_ = false;
  uint16_t farLateSeq_ = 0;  // last packet refused as far behind
  bool discontinuityPending_ = false;
  std::array<uint64_t, kMissingSpan / 64> missing_{};

  // The reorder window.
  ClockMs now_;
  mutable ReorderWindow window_;  // rolls its periods when read
  bool holding_ = false;      // delivery waits for holdExt_
  int64_t holdExt_ = 0;
  int64_t holdSinceMs_ = 0;   // arrival of the first packet after the gap
  bool resumeFresh_ = false;  // after a discarding flush: nothing before the next packet is awaited
  bool haveLastGap_ = false;  // the gap declared last, for the lateness of its packets
  int64_t lastGapFirst_ = 0;
  int64_t lastGapLast_ = 0;
  int64_t lastGapSinceMs_ = 0;
  GapNote pendingGap_;  // a line for the reader to write once the lock is gone

  // Segment and delivery side.
  bool haveSegment_ = false;
  int64_t segmentFirst_ = -1;
  bool segmentOffsetKnown_ = false;
  int64_t segmentOffset_ = 0;  // from the extended number to the segment's count
  int64_t segmentStartX_ = 0;  // extended RTP time of presentation time 0
  int64_t segmentStartTime_ = 0;
  // The segment takes its first sequence number / its start RTP time from the first packet
  // delivered (the PLAY answer did not give it).
  bool sequenceFromPacket_ = false;
  bool timeFromPacket_ = false;
  uint32_t segmentStartRtp_ = 0;  // as set or taken, for GetSegmentStartRtpTime
  bool haveLastX_ = false;
  int64_t lastX_ = 0;
  int64_t lastPresentationTime_ = 0;
  int64_t currentOffset_ = 0;
  int64_t previousOffset_ = 0;
  std::deque<Pending> pending_;
  int64_t rebaseLimitTicks_ = 0;
  bool wakeAtFrameEnds_ = false;
  bool haveInsertedTimestamp_ = false;
  uint32_t insertedTimestamp_ = 0;  // of the packet inserted last
  bool insertedMarker_ = false;     // the packet inserted last had the marker bit
  int64_t frameLimit_ = 0;
  int64_t frameHeld_ = 0;  // of the frame being received, since its start or the last wake for it

  // Figures.
  uint64_t bytesReceived_ = 0;
  bool rateStarted_ = false;
  int64_t rateLastUs_ = 0;
  uint64_t rateLastBytes_ = 0;
  int32_t lastRate_ = 0;
  std::array<int32_t, kHoldRingSize> hold_{};
  uint64_t holdWrites_ = 0;
  uint64_t delivered_ = 0;
  RTPBufferCounters counters_;

  rtp::LogRateLimit lateLog_;
  rtp::LogRateLimit resyncLog_;
  rtp::LogRateLimit overflowLog_;
  rtp::LogRateLimit missingLog_;
  rtp::LogRateLimit rebaseLog_;
  rtp::LogRateLimit gapLog_;
  rtp::LogRateLimit lateGapLog_;
};
