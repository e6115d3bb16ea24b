#pragma once
// What the session does with a stream's media source. Declared apart from the session's other
// seams so that the media sources, which sit below the session, can implement it.
#include <cstdint>
#include <optional>

class ISessionSource {
 public:
  virtual ~ISessionSource() = default;
  virtual int32_t GetMediaMode() = 0;
  // 0 MPEG-4 Visual, 1 H.264, 2 G.711/G.726, 3 AAC, 4 Motion JPEG, 5 metadata.
  virtual int32_t GetCodec() = 0;
  // The delivery gate: no frame is handed to the pin while a run is being set up.
  virtual void PauseDelivery() = 0;
  virtual void ResumeDelivery() = 0;
  // Ends delivery for good: a waiting pin wakes, buffered packets go.
  virtual void Close() = 0;
  // The play segment that a PLAY answer announced: the first sequence number and its RTP time,
  // and where in the presentation it starts (seconds). append: a PLAY that continues the current
  // stream (start -1), whose times go on in the current time line. Sources without timing ignore it.
  virtual void StartSegment(uint16_t /*sequence*/, uint32_t /*rtpTime*/, double /*rangeStart*/, bool /*append*/) {}
  // The PLAY answer gave no sequence number or no RTP time for the stream (no RTP-Info entry, or
  // one without seq or rtptime): the first packet delivered gives what is missing, its sequence
  // number the segment's first and its timestamp presentation time 0. append: a PLAY that
  // continues the current stream (start -1); the current segment and its time line stay.
  virtual void StartSegmentAtFirstPacket(std::optional<uint16_t> /*sequence*/, std::optional<uint32_t> /*rtpTime*/,
                                         double /*rangeStart*/, bool /*append*/) {}
};
