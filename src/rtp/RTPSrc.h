#pragma once
// The codec-independent part of a media source: the stream's packet buffer and reception
// statistics, the receive path the read thread feeds, activation, the delivery gate, flush,
// close and end of stream, presentation times from RTP time and play segments, the NTP offset,
// and the media-type machinery a payload format fills.
//
// A payload format derives from RTPSrc and supplies GetCodec, GetCompleteMediaData (taking
// packets with NextPacket and giving each back with FreePacket), GetMediaTypeCount and
// FillMediaType, and where it has them GetConfigData and CheckMediaType.
//
// Loss is handled here for every payload format alike (the loss policy, MediaSrcSettings.h): a
// format assembles each unit with what arrived of it, cut where its format allows a cut, and
// hands AdmitUnit whether the unit is a key unit (decodable on its own), whether it is damaged
// and whether data was lost before it; AdmitUnit says whether it goes out and marks it.
//
// Threads: the read thread calls AddPacket, AllocPacket and OnMalformedPacket; the pin thread
// the frame and media-type operations, Flush and ClearEndOfStream; the session thread the
// segment, gate, offset and statistics operations and Close; the RTCP thread GetReportValues,
// GetLockedSsrc and SetEndOfStream. The buffer, the statistics and the pool lock themselves;
// flags and offsets are atomics.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "net/SubSessionDesc.h"
#include "rtp/MediaSrcSettings.h"
#include "rtp/IMediaSrc.h"
#include "rtp/ISenderReports.h"
#include "rtp/PacketPool.h"
#include "rtp/RTPBuffer.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPReceptionStats.h"
#include "rtp/RTPSupport.h"

// Which packets of the stream are taken. Any host that reaches the port could otherwise inject
// media or a sequence jump with one datagram, and any process on the server's host could take
// the stream over from another port of it.
struct SenderFilter {
  // Take one sender: the first SSRC seen, from the address and port it came from (over UDP).
  // Another SSRC from that address and port is taken once it sends relockRun packets in a row
  // with consecutive sequence numbers and none from the locked one in between (a camera that
  // restarted with a new SSRC). Packets from any other address or port are dropped while the
  // locked sender is heard; once it has been silent for relockSilenceMs, a sender elsewhere is
  // taken by the same rule (a camera that restarted on another port).
  bool lockSsrc = true;
  uint32_t relockRun = 8;
  uint32_t relockSilenceMs = 2000;
  // Only packets of this payload type; kPayloadTypeNone takes any.
  uint32_t payloadType = kPayloadTypeNone;
};

struct RTPSrcCounters {
  uint64_t inactiveDropped = 0;   // arrived while the source was not active
  uint64_t foreignSender = 0;     // from another SSRC, address or port than the locked one
  uint64_t wrongPayloadType = 0;  // of another payload type than the negotiated one
  uint64_t senderChanges = 0;     // re-locks to a new SSRC
  uint64_t oversizeFrames = 0;    // frames dropped because they did not fit the sample buffer
  uint64_t concealedUnits = 0;    // delivered damaged, for the decoder to conceal (conceal)
  uint64_t skippedUnits = 0;      // dropped as damaged or depending on a damaged one (skip to key)
  uint64_t trimmed = 0;           // copied out of a buffer much larger than themselves when buffered
};

class RTPSrc : public IMediaSrc {
 public:
  // New packets start at this size; readers grow one for a larger datagram.
  static constexpr int32_t kMinPacketSize = RTPPacket::kDefaultCapacity;
  // Packets over which the largest recent length sets the size of pooled packets.
  static constexpr uint32_t kSizeWindow = 256;
  static constexpr uint32_t kNtpPollMs = 50;

  // reports may be null (no RTCP): GetNtpTimeOffset then fails at once. A clock rate of 0
  // gives every packet presentation time 0; the factory refuses such streams.
  RTPSrc(int32_t mediaMode, uint32_t clockRate, ISenderReports* reports);
  ~RTPSrc() override;
  RTPSrc(const RTPSrc&) = delete;
  RTPSrc& operator=(const RTPSrc&) = delete;

  // ISessionSource
  int32_t GetMediaMode() override { return mediaMode_; }
  void PauseDelivery() override;
  void ResumeDelivery() override;
  // Ends delivery for good: flushes with discard, which wakes a waiting pin with no frame and
  // cuts a GetNtpTimeOffset wait short, and opens the gate. ClearEndOfStream is ignored from
  // then on.
  void Close() override;

  // IMediaSrc
  void Activate() override;
  void Deactivate() override;
  void ClearEndOfStream() override;
  void Flush(bool discard) override;
  int64_t GetDuration() override;
  int64_t GetRenderTimeOffset() override;
  int64_t GetRecordingTimeOffset() override;
  HRESULT GetNtpTimeOffset(int64_t& offset, uint32_t timeoutMs) override;
  void SetWaitTimeout(uint32_t ms) override;
  bool GetConfigData(std::span<uint8_t> buffer, size_t& size) override;
  // Index checks around FillMediaType: E_INVALIDARG for a negative index, VFW_S_NO_MORE_ITEMS
  // from GetMediaTypeCount() on; the type is written only when filling succeeded.
  HRESULT GetMediaType(CMediaType& mediaType, int32_t index) override;
  // S_OK when major type, subtype and format type equal those of an offered alternative.
  HRESULT CheckMediaType(const CMediaType& mediaType) override;
  HRESULT SetCaptureFlags(uint32_t flags) override;
  // 1:1 and S_FALSE; a payload format that carries the ratio replaces it.
  HRESULT GetPixelAspect(uint16_t& x, uint16_t& y) override;

  // ---- receive side (read thread) ----
  // Drops the packet unless the source is active and the sender filter takes it; feeds the
  // statistics; the buffer keeps it, or it goes back to the pool (refused as late or duplicate,
  // or the oldest pushed out at the buffer's cap). A packet in a buffer more than twice its
  // length (and the standard size) is first copied into a spare of its size, and the large
  // buffer goes back to the pool for the next read.
  void AddPacket(std::unique_ptr<RTPPacket> packet);
  // A packet of this stream whose header did not parse.
  void OnMalformedPacket();
  // From the pool (a standard packet, or the largest spare while recent packets were larger),
  // else a new one of the largest recent size; none when memory ran out.
  std::unique_ptr<RTPPacket> AllocPacket();
  // Any thread; null is ignored. Back to the pool (shrunk to the size class first when a large
  // datagram grew it), or destroyed without a pool.
  void FreePacket(std::unique_ptr<RTPPacket> packet);
  // Null detaches. The source shares the pool, so a packet given back during the read
  // thread's destruction still has somewhere to go.
  void SetPacketPool(std::shared_ptr<PacketPool> pool);
  // Before the read thread starts.
  void SetSenderFilter(const SenderFilter& filter);
  // The reorder window's bounds and the loss policy; before packets flow.
  void ApplySettings(const MediaSrcSettings& settings);
  void SetLossPolicy(LossPolicy policy) { lossPolicy_.store(policy, std::memory_order_relaxed); }
  LossPolicy GetLossPolicy() const { return lossPolicy_.load(std::memory_order_relaxed); }

  // ---- play segments and timing (session) ----
  // adjustment (100 ns) moves rtpTime by adjustment x clock rate / 10^7 first. Then the buffer's
  // segment; a new segment (append false) also forgets the NTP offset.
  void StartSegment(uint16_t sequence, uint32_t rtpTime, double rangeStart, bool append) override {
    SetNewSegmentInfo(sequence, rtpTime, rangeStart, append);
  }
  void SetNewSegmentInfo(uint16_t firstSequenceNumber, uint64_t rtpTime, double rangeStartSeconds, bool append,
                         int64_t adjustment = 0);
  // The buffer's SetSegmentFromFirstPacket; a new segment also forgets the NTP offset, which
  // then waits for the segment's start RTP time (from its first packet when the PLAY answer
  // gave none).
  void StartSegmentAtFirstPacket(std::optional<uint16_t> sequence, std::optional<uint32_t> rtpTime,
                                 double rangeStart, bool append) override;
  // Seconds. duration = (end - start) x 10^7; -1 when end is -1, or for a non-finite, huge
  // or reversed range.
  void SetMediaRange(double start, double end);
  void SetRenderTimeOffset(int64_t t);
  void SetRecordingTimeOffset(int64_t t);
  // Buffered packets are still delivered, then GetCompleteMediaData gives none (RTCP BYE).
  void SetEndOfStream();

  // ---- figures ----
  bool IsStreaming() const;
  int32_t GetPacketCount() const;
  int32_t GetBitrate();
  int64_t GetAverageHoldTime() const;
  uint64_t GetDeliveredCount() const;
  HRESULT GetBufferedData(int64_t& bytes, int64_t& duration) const;
  // Returns 1.
  int32_t GetReportValues(uint8_t& fractionLost, int32_t& cumulativeLost, uint32_t& extendedHighest,
                          uint32_t& jitter);
  HRESULT GetTimingStatistics(int32_t& mean0, int32_t& max0, int32_t& mean1, int32_t& max1, int32_t& mean2,
                              int32_t& max2) const;
  // The sender the stream is locked to; false before the first packet taken. RTCP honours a
  // BYE only from it.
  bool GetLockedSsrc(uint32_t& ssrc) const;
  RTPSrcCounters GetCounters() const;
  bool IsActive() const { return active_.load(std::memory_order_relaxed); }
  bool IsClosed() const { return closed_.load(); }
  uint32_t GetClockRate() const { return clockRate_; }
  // The capacity new packets get and the most a pooled packet keeps.
  int32_t GetPacketSize() const { return packetSize_.load(std::memory_order_relaxed); }
  RTPBuffer& GetBuffer() { return buffer_; }
  const RTPBuffer& GetBuffer() const { return buffer_; }
  RTPReceptionStats& GetStats() { return stats_; }

 protected:
  // The next packet of the play segment, with its presentation time; blocks (bounded by the
  // wait time-out). None at end of stream, after a flush or close, or on a time-out.
  std::unique_ptr<RTPPacket> NextPacket() { return buffer_.GetNextPacket(); }
  // Pin thread. Data was lost or dropped: the next delivered frame carries the discontinuity.
  void MarkLost() { lost_ = true; }
  // Whether the next frame is a discontinuity (data lost, or the buffer marked the packet);
  // clears the mark.
  bool TakeLost(const RTPPacket* packet = nullptr);
  // A frame of `needed` bytes did not fit the sample buffer: counted, logged once a burst,
  // marked lost.
  void DropOversizeFrame(size_t needed, size_t capacity);
  // Pin thread. The loss policy on one assembled unit: key, it decodes on its own when whole;
  // damaged, part of it is missing; lossBefore, data was lost since the unit delivered last.
  // True when the unit goes out, with `discontinuity` as its mark; false when it is dropped
  // (the next one delivered is then marked).
  bool AdmitUnit(bool key, bool damaged, bool lossBefore, bool& discontinuity);

  virtual int32_t GetMediaTypeCount() = 0;
  // Fills alternative index (0 <= index < GetMediaTypeCount()).
  virtual HRESULT FillMediaType(int32_t index, CMediaType& mediaType) = 0;
  // S_OK when the type's major type is `major`, else S_FALSE (the video sources accept any
  // video type).
  static HRESULT CheckMajorType(const CMediaType& mediaType, const GUID& major);

 private:
  bool AcceptSender(const RTPPacket& packet);
  void NoteSize(int32_t length);
  void TrimForBuffer(std::unique_ptr<RTPPacket>& packet);
  void WakeNtpWait();
  // Whether the segment's start RTP time is known; takes it from the buffer once the first
  // packet of a segment that waited for it has been delivered.
  bool SegmentStartKnown();

  const int32_t mediaMode_;
  const uint32_t clockRate_;
  ISenderReports* const reports_;
  RTPBuffer buffer_;
  RTPReceptionStats stats_;

  std::atomic<bool> active_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> duration_{-1};
  std::atomic<int64_t> renderOffset_{0};
  std::atomic<int64_t> recordingOffset_{0};

  mutable std::mutex poolLock_;
  std::shared_ptr<PacketPool> pool_;
  std::atomic<int32_t> packetSize_{kMinPacketSize};

  // The segment start and the NTP offset; the pin thread computes the offset while the
  // session thread may start a new segment.
  mutable std::mutex ntpLock_;
  std::condition_variable ntpWake_;
  uint64_t ntpWakeCount_ = 0;
  uint64_t segmentStartRtp_ = UINT64_MAX;
  bool segmentStartFromPacket_ = false;  // segmentStartRtp_ is the buffer's, once its first packet came
  bool ntpValid_ = false;
  int64_t ntpOffset_ = -1;

  // Read thread only.
  SenderFilter filter_;
  bool haveLastTimestamp_ = false;
  uint32_t lastTimestamp_ = 0;
  RTPSender lockedSender_;
  int64_t lockedHeardMs_ = 0;  // receive time of the last packet from the locked address and port
  bool haveCandidate_ = false;
  RTPSender candidateSender_;
  uint32_t candidateSsrc_ = 0;
  uint16_t candidateSeq_ = 0;
  uint32_t candidateRun_ = 0;
  int32_t windowMax_ = 0;
  uint32_t windowCount_ = 0;
  static constexpr uint64_t kNoSsrc = UINT64_MAX;
  std::atomic<uint64_t> lockedSsrc_{kNoSsrc};

  // Pin thread only.
  bool lost_ = false;
  bool awaitingKey_ = false;  // skip to key: units are dropped until a whole key unit
  std::atomic<LossPolicy> lossPolicy_{LossPolicy::kConceal};

  std::atomic<uint64_t> inactiveDropped_{0};
  std::atomic<uint64_t> foreignSender_{0};
  std::atomic<uint64_t> wrongPayloadType_{0};
  std::atomic<uint64_t> senderChanges_{0};
  std::atomic<uint64_t> oversizeFrames_{0};
  std::atomic<uint64_t> concealedUnits_{0};
  std::atomic<uint64_t> skippedUnits_{0};
  std::atomic<uint64_t> trimmed_{0};
  rtp::LogRateLimit senderLog_;
  rtp::LogRateLimit oversizeLog_;
};
