#include "rtp/RTPSrc.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <utility>

#include "log/Log.h"

namespace {

constexpr char kReceiveLabel[] = "RTPSrc::AddPacket";
constexpr char kFrameLabel[] = "RTPSrc::GetCompleteMediaData";
constexpr char kNtpLabel[] = "RTPSrc::GetNtpTimeOffset";
constexpr int64_t kHnsPerSecond = 10'000'000;

// 100-ns units to RTP ticks, truncating toward zero like t * rate / 10^7, in modular 64-bit
// arithmetic: RTP time is modular, and the plain product overflows for large offsets.
uint64_t HnsToTicks(int64_t t, uint32_t clockRate) {
  const uint64_t whole = static_cast<uint64_t>(t / kHnsPerSecond) * clockRate;
  // The remainder stays below 10^7, so its product with a 32-bit rate fits 64 bits. For t =
  // -15,000,000 at 90000 Hz the whole part is -90000 and this part -45000, together -135000 modulo
  // 2^64.
  const int64_t part = (t % kHnsPerSecond) * static_cast<int64_t>(clockRate) / kHnsPerSecond;
  return whole + static_cast<uint64_t>(part);
}

}  // namespace

RTPSrc::RTPSrc(int32_t mediaMode, uint32_t clockRate, ISenderReports* reports)
    : mediaMode_(mediaMode),
      clockRate_(clockRate),
      reports_(reports),
      buffer_(MediaModeName(mediaMode), clockRate),
      stats_(clockRate) {}

RTPSrc::~RTPSrc() { buffer_.Flush(true); }

// ---- gate, flush, close ---------------------------------------------------------------------

void RTPSrc::PauseDelivery() { buffer_.PauseDelivery(); }

void RTPSrc::ResumeDelivery() { buffer_.ResumeDelivery(); }

void RTPSrc::Close() {
  // Set before the flush, so that a GetNtpTimeOffset wait woken by it finds the source closed, and
  // a ClearEndOfStream running at the same time sees the flag in its second check.
  closed_.store(true);
  // Flushed before the gate opens: a pin waiting behind the gate wakes to nothing rather than
  // to one more buffered frame. The flush alone already wakes every wait.
  Flush(true);
  ResumeDelivery();
}

void RTPSrc::Activate() { active_.store(true, std::memory_order_relaxed); }

// Packets already buffered stay and can still be delivered; only those that reach AddPacket from
// now on are dropped.
void RTPSrc::Deactivate() { active_.store(false, std::memory_order_relaxed); }

void RTPSrc::ClearEndOfStream() {
  if (closed_.load()) return;
  buffer_.ClearEndOfStream();
  // A Close between the check and the clear would be undone by it: the close wins.
  if (closed_.load()) buffer_.Flush(true);
}

void RTPSrc::Flush(bool discard) {
  // The buffer comes first because GetNtpTimeOffset looks at its streaming state again after the
  // wake. Woken earlier, it could still find the old state and wait another round.
  buffer_.Flush(discard);
  WakeNtpWait();
}

void RTPSrc::SetEndOfStream() { buffer_.SetEndOfStream(); }

void RTPSrc::SetWaitTimeout(uint32_t ms) { buffer_.SetWaitTimeout(ms); }

// ---- plain values ---------------------------------------------------------------------------

int64_t RTPSrc::GetDuration() { return duration_.load(std::memory_order_relaxed); }

int64_t RTPSrc::GetRenderTimeOffset() { return renderOffset_.load(std::memory_order_relaxed); }

int64_t RTPSrc::GetRecordingTimeOffset() { return recordingOffset_.load(std::memory_order_relaxed); }

void RTPSrc::SetRenderTimeOffset(int64_t t) { renderOffset_.store(t, std::memory_order_relaxed); }

void RTPSrc::SetRecordingTimeOffset(int64_t t) { recordingOffset_.store(t, std::memory_order_relaxed); }

void RTPSrc::SetMediaRange(double start, double end) {
  int64_t duration = -1;
  // The limits are checked before the cast, since converting a NaN or an out-of-range double to an
  // integer is undefined. At most 2 x 10^9 seconds remain, or 2 x 10^16 units, which fits. A range
  // of 2.5 to 10 gives 75,000,000.
  const bool usable = std::isfinite(start) && std::isfinite(end) && std::fabs(start) <= 1e9 &&
                      std::fabs(end) <= 1e9 && end >= start;
  if (end != -1.0 && usable) duration = static_cast<int64_t>((end - start) * static_cast<double>(kHnsPerSecond));
  duration_.store(duration, std::memory_order_relaxed);
}

bool RTPSrc::GetConfigData(std::span<uint8_t>, size_t& size) {
  size = 0;
  return false;
}

HRESULT RTPSrc::SetCaptureFlags(uint32_t) { return S_OK; }

HRESULT RTPSrc::GetPixelAspect(uint16_t& x, uint16_t& y) {
  x = 1;
  y = 1;
  return S_FALSE;
}

// ---- media types ----------------------------------------------------------------------------

HRESULT RTPSrc::GetMediaType(CMediaType& mediaType, int32_t index) {
  if (index < 0) return E_INVALIDARG;
  if (index >= GetMediaTypeCount()) return VFW_S_NO_MORE_ITEMS;
  CMediaType filled;
  const HRESULT hr = FillMediaType(index, filled);
  if (FAILED(hr)) return hr;
  mediaType = std::move(filled);
  return S_OK;
}

HRESULT RTPSrc::CheckMediaType(const CMediaType& mediaType) {
  const int32_t count = GetMediaTypeCount();
  for (int32_t i = 0; i < count; ++i) {
    CMediaType offered;
    // An alternative that cannot be filled is passed over, so the ones after it can still match.
    if (FAILED(FillMediaType(i, offered))) continue;
    if (offered.majortype == mediaType.majortype && offered.subtype == mediaType.subtype &&
        offered.formattype == mediaType.formattype) {
      return S_OK;
    }
  }
  // S_FALSE is a success code: callers have to compare with S_OK, because SUCCEEDED would take a
  // refused type as accepted.
  return S_FALSE;
}

HRESULT RTPSrc::CheckMajorType(const CMediaType& mediaType, const GUID& major) {
  return mediaType.majortype == major ? S_OK : S_FALSE;
}

// ---- packets --------------------------------------------------------------------------------

void RTPSrc::SetPacketPool(std::shared_ptr<PacketPool> pool) {
  std::shared_ptr<PacketPool> old;
  {
    std::lock_guard<std::mutex> hold(poolLock_);
    old = std::exchange(pool_, std::move(pool));
  }
  // The old pool goes (with its spare packets) when its last holder lets go, outside the lock.
}

std::unique_ptr<RTPPacket> RTPSrc::AllocPacket() {
  std::shared_ptr<PacketPool> pool;
  {
    std::lock_guard<std::mutex> hold(poolLock_);
    pool = pool_;
  }
  // Sized for the largest recent packet, so that a large datagram needs no new buffer; a small
  // one read into it moves into a packet of its own size when it is buffered (AddPacket).
  const int32_t size = packetSize_.load(std::memory_order_relaxed);
  if (pool) {
    if (std::unique_ptr<RTPPacket> packet = pool->TakeForRead(size)) return packet;
  }
  try {
    auto packet = std::make_unique<RTPPacket>(size);
    if (packet->GetCapacity() > 0) return packet;
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

void RTPSrc::FreePacket(std::unique_ptr<RTPPacket> packet) {
  if (!packet) return;
  std::shared_ptr<PacketPool> pool;
  {
    std::lock_guard<std::mutex> hold(poolLock_);
    pool = pool_;
  }
  if (!pool) return;  // destroyed here
  // A packet a large datagram grew does not keep its memory once the stream's packets are
  // small again, so buffered small packets never hold large blocks.
  const int32_t size = packetSize_.load(std::memory_order_relaxed);
  if (packet->GetCapacity() > size) packet->ShrinkCapacity(size);
  pool->GiveBack(std::move(packet));
}

void RTPSrc::SetSenderFilter(const SenderFilter& filter) {
  filter_ = filter;
  // With a run of 1 the first packet of another sender takes over the lock at once.
  if (filter_.relockRun == 0) filter_.relockRun = 1;
}

void RTPSrc::ApplySettings(const MediaSrcSettings& settings) {
  buffer_.SetReorderWindow(settings.reorderMinMs, settings.reorderMaxMs);
  SetLossPolicy(settings.lossPolicy);
}

void RTPSrc::TrimForBuffer(std::unique_ptr<RTPPacket>& packet) {
  const int32_t length = packet->GetLength();
  const int32_t capacity = packet->GetCapacity();
  // A packet may keep twice its length (or the standard size): the buffer is bounded by what
  // its packets hold, which must not be one large block per small packet.
  if (capacity <= std::max(kMinPacketSize, length) || capacity / 2 <= length) return;
  std::shared_ptr<PacketPool> pool;
  {
    std::lock_guard<std::mutex> hold(poolLock_);
    pool = pool_;
  }
  std::unique_ptr<RTPPacket> fitting = pool ? pool->TakeFitting(length) : nullptr;
  if (!fitting) {
    // The pool refills as the pin gives packets back; this is the case before it has.
    try {
      fitting = std::make_unique<RTPPacket>(std::max(kMinPacketSize, length));
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  if (!fitting->CopyFrom(*packet)) {
    FreePacket(std::move(fitting));
    return;
  }
  trimmed_.fetch_add(1, std::memory_order_relaxed);
  std::swap(packet, fitting);
  // The large buffer goes back as it is, for the next read: the reader lent it at its size
  // (in one interleaved connection it may be another stream's size than this one's).
  if (pool) pool->GiveBack(std::move(fitting));
}

void RTPSrc::NoteSize(int32_t length) {
  if (length > windowMax_) windowMax_ = length;
  // The size rises at once but falls only at the end of a window. After a single packet of 9000
  // bytes among packets of 1400, it stays 9000 until a whole window of 256 packets has passed
  // without a large one; then it becomes the larger of 1400 and kMinPacketSize.
  if (length > packetSize_.load(std::memory_order_relaxed)) packetSize_.store(length, std::memory_order_relaxed);
  if (++windowCount_ >= kSizeWindow) {
    packetSize_.store(std::max(kMinPacketSize, windowMax_), std::memory_order_relaxed);
    windowMax_ = 0;
    windowCount_ = 0;
  }
}

bool RTPSrc::AcceptSender(const RTPPacket& packet) {
  if (filter_.payloadType != kPayloadTypeNone && packet.GetPayloadType() != filter_.payloadType) {
    wrongPayloadType_.fetch_add(1, std::memory_order_relaxed);
    uint64_t suppressed = 0;
    if (senderLog_.Allow(suppressed)) {
      TQLOG_INFO(0, kReceiveLabel, "RTP packet of payload type %u dropped (%s expects %u; %llu more held back)",
                 unsigned{packet.GetPayloadType()}, buffer_.GetName().c_str(), unsigned{filter_.payloadType},
                 static_cast<unsigned long long>(suppressed));
    }
    return false;
  }
  if (!filter_.lockSsrc) return true;
  const uint32_t ssrc = packet.GetSsrc();
  const RTPSender& from = packet.GetSender();
  const int64_t now = packet.GetReceiveTimeMs();
  const uint64_t locked = lockedSsrc_.load(std::memory_order_relaxed);
  if (locked == kNoSsrc) {
    lockedSsrc_.store(ssrc, std::memory_order_relaxed);
    lockedSender_ = from;
    lockedHeardMs_ = now;
    return true;
  }
  const bool lockedSender = from == lockedSender_;
  if (lockedSender) {
    lockedHeardMs_ = now;
    if (ssrc == locked) {
      haveCandidate_ = false;
      return true;
    }
  }
  // Elsewhere while the locked sender is heard: another process, whatever its SSRC.
  const bool heard = now - lockedHeardMs_ < static_cast<int64_t>(filter_.relockSilenceMs);
  if (lockedSender || !heard) {
    const uint16_t seq = packet.GetSequenceNumber();
    if (haveCandidate_ && ssrc == candidateSsrc_ && from == candidateSender_ &&
        seq == static_cast<uint16_t>(candidateSeq_ + 1)) {
      ++candidateRun_;
    } else {
      haveCandidate_ = true;
      candidateSsrc_ = ssrc;
      candidateSender_ = from;
      candidateRun_ = 1;
    }
    candidateSeq_ = seq;
    if (candidateRun_ >= filter_.relockRun) {
      haveCandidate_ = false;
      lockedSsrc_.store(ssrc, std::memory_order_relaxed);
      lockedSender_ = from;
      lockedHeardMs_ = now;
      senderChanges_.fetch_add(1, std::memory_order_relaxed);
      if (lockedSender) {
        TQLOG_INFO(0, kReceiveLabel, "RTP sender of the %s stream changed from 0x%08X to 0x%08X",
                   buffer_.GetName().c_str(), static_cast<unsigned>(locked), static_cast<unsigned>(ssrc));
      } else {
        TQLOG_INFO(0, kReceiveLabel,
                   "RTP sender of the %s stream changed from 0x%08X to 0x%08X at port %u, the old one silent",
                   buffer_.GetName().c_str(), static_cast<unsigned>(locked), static_cast<unsigned>(ssrc),
                   unsigned{from.port});
      }
      return true;
    }
  }
  foreignSender_.fetch_add(1, std::memory_order_relaxed);
  uint64_t suppressed = 0;
  if (senderLog_.Allow(suppressed)) {
    if (lockedSender) {
      TQLOG_INFO(0, kReceiveLabel,
                 "RTP packet of sender 0x%08X dropped (%s is locked to 0x%08X; %llu more held back)",
                 static_cast<unsigned>(ssrc), buffer_.GetName().c_str(), static_cast<unsigned>(locked),
                 static_cast<unsigned long long>(suppressed));
    } else {
      TQLOG_INFO(0, kReceiveLabel,
                 "RTP packet of sender 0x%08X from port %u dropped (%s is locked to 0x%08X from port %u; %llu more "
                 "held back)",
                 static_cast<unsigned>(ssrc), unsigned{from.port}, buffer_.GetName().c_str(),
                 static_cast<unsigned>(locked), unsigned{lockedSender_.port},
                 static_cast<unsigned long long>(suppressed));
    }
  }
  return false;
}

void RTPSrc::AddPacket(std::unique_ptr<RTPPacket> packet) {
  if (!packet) return;
  if (!active_.load(std::memory_order_relaxed)) {
    inactiveDropped_.fetch_add(1, std::memory_order_relaxed);
    FreePacket(std::move(packet));
    return;
  }
  if (!AcceptSender(*packet)) {
    FreePacket(std::move(packet));
    return;
  }
  NoteSize(packet->GetLength());
  const uint32_t timestamp = packet->GetTimestamp();
  const uint16_t seq = packet->GetSequenceNumber();
  // Once per RTP timestamp, that is once per frame.
  if (!haveLastTimestamp_ || timestamp != lastTimestamp_) {
    haveLastTimestamp_ = true;
    lastTimestamp_ = timestamp;
    stats_.OnTimestamp(timestamp, seq);
  }
  stats_.OnPacket(seq);
  TrimForBuffer(packet);
  // Refused, the packet stays here; taken, this holds what the cap pushed out, if anything.
  buffer_.Insert(packet);
  FreePacket(std::move(packet));
}

void RTPSrc::OnMalformedPacket() { stats_.OnMalformedPacket(); }

// ---- frames ---------------------------------------------------------------------------------

bool RTPSrc::TakeLost(const RTPPacket* packet) {
  const bool lost = lost_ || (packet && packet->GetDiscontinuity());
  // Reading uses up the mark, so call this once for a frame: a second call would report just the
  // packet's own flag.
  lost_ = false;
  return lost;
}

void RTPSrc::DropOversizeFrame(size_t needed, size_t capacity) {
  lost_ = true;
  oversizeFrames_.fetch_add(1, std::memory_order_relaxed);
  uint64_t suppressed = 0;
  if (oversizeLog_.Allow(suppressed)) {
    TQLOG_ERROR(0, kFrameLabel,
                "%s frame of %zu bytes does not fit the sample buffer of %zu bytes: dropped (%llu more)",
                buffer_.GetName().c_str(), needed, capacity, static_cast<unsigned long long>(suppressed));
  }
}

bool RTPSrc::AdmitUnit(bool key, bool damaged, bool lossBefore, bool& discontinuity) {
  const bool lost = TakeLost() || lossBefore || damaged;
  if (GetLossPolicy() == LossPolicy::kConceal) {
    if (damaged) concealedUnits_.fetch_add(1, std::memory_order_relaxed);
    discontinuity = lost;
    return true;
  }
  // What follows a loss may refer to what was lost: nothing goes out before a whole key unit.
  if (lost) awaitingKey_ = true;
  if (awaitingKey_) {
    if (!key || damaged) {
      skippedUnits_.fetch_add(1, std::memory_order_relaxed);
      lost_ = true;
      return false;
    }
    awaitingKey_ = false;
  }
  discontinuity = lost;
  return true;
}

// ---- segments and NTP -----------------------------------------------------------------------

void RTPSrc::SetNewSegmentInfo(uint16_t firstSequenceNumber, uint64_t rtpTime, double rangeStartSeconds,
                               bool append, int64_t adjustment) {
  // A negative adjustment moves the start back through modular addition. GetNtpTimeOffset later
  // uses the low 32 bits only, so a wrap of the sum does no harm there.
  if (adjustment != 0) rtpTime += HnsToTicks(adjustment, clockRate_);
  buffer_.SetNewSegmentInfo(firstSequenceNumber, rtpTime, rangeStartSeconds, append);
  // An appended segment keeps the start and the offset already computed from it.
  if (append) return;
  std::lock_guard<std::mutex> hold(ntpLock_);
  segmentStartRtp_ = rtpTime;
  segmentStartFromPacket_ = false;
  ntpValid_ = false;
  ntpOffset_ = -1;
}

void RTPSrc::StartSegmentAtFirstPacket(std::optional<uint16_t> sequence, std::optional<uint32_t> rtpTime,
                                       double rangeStart, bool append) {
  // The buffer gets the segment before the flag below is set. The other way round,
  // SegmentStartKnown could fetch the start of the previous segment and keep it for the new one.
  // When the buffer answers false, start and offset stay as they are.
  if (!buffer_.SetSegmentFromFirstPacket(sequence, rtpTime, rangeStart, append)) return;
  std::lock_guard<std::mutex> hold(ntpLock_);
  segmentStartRtp_ = rtpTime.value_or(0);
  segmentStartFromPacket_ = !rtpTime;
  ntpValid_ = false;
  ntpOffset_ = -1;
}

void RTPSrc::WakeNtpWait() {
  {
    std::lock_guard<std::mutex> hold(ntpLock_);
    // Counted under the lock the waiter holds while it tests its condition, so the wake cannot
    // fall between that test and its sleep. A counter also needs no reset by the waiter.
    ++ntpWakeCount_;
  }
  ntpWake_.notify_all();
}

bool RTPSrc::SegmentStartKnown() {
  std::lock_guard<std::mutex> hold(ntpLock_);
  if (!segmentStartFromPacket_) return true;
  // The buffer has it once the segment's first packet was delivered (its lock nests inside).
  uint32_t start = 0;
  // This fixes the lock order: ntpLock_ first, then the buffer's lock. Code that holds the
  // buffer's lock must not ask for ntpLock_, or the two could deadlock.
  if (!buffer_.GetSegmentStartRtpTime(start)) return false;
  segmentStartRtp_ = start;
  segmentStartFromPacket_ = false;
  return true;
}

HRESULT RTPSrc::GetNtpTimeOffset(int64_t& offset, uint32_t timeoutMs) {
  {
    std::lock_guard<std::mutex> hold(ntpLock_);
    // A computed offset is returned without a new report until a new segment clears it.
    if (ntpValid_) {
      offset = ntpOffset_;
      return S_OK;
    }
  }
  if (!reports_ || clockRate_ == 0) return E_FAIL;
  uint32_t remaining = timeoutMs;
  uint32_t rtpTime = 0;
  int64_t ntpTime = 0;
  for (;;) {
    // A flush or close ends the wait: the pin must be able to stop.
    if (closed_.load() || !buffer_.IsStreaming()) return E_FAIL;
    if (SegmentStartKnown() && reports_->GetLatestSenderReport(mediaMode_, rtpTime, ntpTime)) break;
    // The check comes after a try, so a time-out of 0 still gets one. Time is spent in whole
    // steps: 120 ms allows three tries with two waits of 50 ms, and a wait cut short costs a full
    // step too.
    if (remaining < kNtpPollMs) return E_FAIL;
    remaining -= kNtpPollMs;
    std::unique_lock<std::mutex> lock(ntpLock_);
    const uint64_t seen = ntpWakeCount_;
    // WakeNtpWait is called from Flush alone, so a new sender report does not end this wait; it is
    // found on the next round, at most about 50 ms later.
    ntpWake_.wait_for(lock, std::chrono::milliseconds(kNtpPollMs), [&] { return ntpWakeCount_ != seen; });
  }
  bool wrapped = false;
  {
    std::lock_guard<std::mutex> hold(ntpLock_);
    // A new segment that waits for its first packet came in meanwhile.
    if (!ntpValid_ && segmentStartFromPacket_) return E_FAIL;
    // Tested again because the lock was free during the wait and another call may have stored the
    // offset already.
    if (!ntpValid_) {
      const uint32_t start = static_cast<uint32_t>(segmentStartRtp_);
      // Serial 32-bit distance: a report just before or after the 2^32 wrap of the segment
      // start is a few ticks away, not 13 hours.
      const int64_t ticks = static_cast<int32_t>(rtpTime - start);
      wrapped = rtpTime < start && ticks > 0;
      ntpOffset_ = ntpTime - rtp::TicksToHns(ticks, clockRate_);
      ntpValid_ = true;
    }
    offset = ntpOffset_;
  }
  if (wrapped) TQLOG_INFO(0, kNtpLabel, "RTP clock around detected from RTP start to RTCP packet time");
  return S_OK;
}

// ---- figures --------------------------------------------------------------------------------

bool RTPSrc::IsStreaming() const { return buffer_.IsStreaming(); }

int32_t RTPSrc::GetPacketCount() const { return buffer_.GetPacketCount(); }

int32_t RTPSrc::GetBitrate() { return buffer_.GetBitrate(); }

int64_t RTPSrc::GetAverageHoldTime() const { return buffer_.GetAverageHoldTime(); }

uint64_t RTPSrc::GetDeliveredCount() const { return buffer_.GetDeliveredCount(); }

HRESULT RTPSrc::GetBufferedData(int64_t& bytes, int64_t& duration) const {
  return buffer_.GetBufferedData(bytes, duration);
}

int32_t RTPSrc::GetReportValues(uint8_t& fractionLost, int32_t& cumulativeLost, uint32_t& extendedHighest,
                                uint32_t& jitter) {
  // Each call ends the interval for the lost fraction, so an extra caller would take losses out of
  // the next receiver report.
  stats_.GetReportValues(fractionLost, cumulativeLost, extendedHighest, jitter);
  return 1;
}

HRESULT RTPSrc::GetTimingStatistics(int32_t& mean0, int32_t& max0, int32_t& mean1, int32_t& max1, int32_t& mean2,
                                    int32_t& max2) const {
  stats_.GetTimingStatistics(mean0, max0, mean1, max1, mean2, max2);
  return S_OK;
}

bool RTPSrc::GetLockedSsrc(uint32_t& ssrc) const {
  const uint64_t locked = lockedSsrc_.load(std::memory_order_relaxed);
  // Without lockSsrc in the filter no sender is ever stored, and this stays false however many
  // packets were taken.
  if (locked == kNoSsrc) return false;
  ssrc = static_cast<uint32_t>(locked);
  return true;
}

RTPSrcCounters RTPSrc::GetCounters() const {
  RTPSrcCounters c;
  c.inactiveDropped = inactiveDropped_.load(std::memory_order_relaxed);
  c.foreignSender = foreignSender_.load(std::memory_order_relaxed);
  c.wrongPayloadType = wrongPayloadType_.load(std::memory_order_relaxed);
  c.senderChanges = senderChanges_.load(std::memory_order_relaxed);
  c.oversizeFrames = oversizeFrames_.load(std::memory_order_relaxed);
  c.concealedUnits = concealedUnits_.load(std::memory_order_relaxed);
  c.skippedUnits = skippedUnits_.load(std::memory_order_relaxed);
  c.trimmed = trimmed_.load(std::memory_order_relaxed);
  return c;
}
