// Stream timing and buffer control of a session: the hooks the session calls when a run starts
// and when its timed checks come due. The offsets, the synchronisation on the play range or on
// RTCP, latency and drift compensation and the buffer thresholds come with the media sources
// and the RTCP data; until then the checks only keep their one timed command alive.
#include "session/RTSPSession.h"

#include <optional>

#include "log/Log.h"
#include "session/Redact.h"

void RTSPSession::ResetTiming(bool flag) { divergenceEnabled_ = flag; }

void RTSPSession::OnPlayStarted() {
  playStartTime_ = 0;
  if (const ComPtr<IReferenceClock> clock = ReferenceClock()) {
    REFERENCE_TIME now = 0;
    if (SUCCEEDED(clock->GetTime(&now))) playStartTime_ = now;
  }
}

// The play segment of each stream comes from the PLAY answer; the finer alignment on the sender's
// clock (RTCP) comes with the RTCP data. RFC 2326 makes RTP-Info and its seq and rtptime
// optional: what the answer does not give, the stream's first delivered packet does.
HRESULT RTSPSession::SynchronizeRTPSource(ISessionSource& source, int32_t subsession, int64_t start, int64_t) {
  const SubSessionDesc* desc = sdp_ ? sdp_->GetSubsession(static_cast<uint32_t>(subsession)) : nullptr;
  if (!handler_ || !desc) return S_OK;
  // The RTP-Info url names the stream by its control; an empty control is the whole presentation.
  PlaySegment segment;
  const bool found = handler_->GetPlaySegment(desc->control, segment);
  if (found && segment.hasSequence && segment.hasRtpTime) {
    // A run with start -1 continues the current stream (resume after a pause).
    source.StartSegment(static_cast<uint16_t>(segment.sequence), segment.rtpTime, segment.rangeStart, start == -1);
    return S_OK;
  }
  if (!found) {
    char safe[256];
    TQLOG_ERROR(logContext_, "RTSPSession::SynchronizeRTPSource", "Failed to find RTP segment info for track: %s",
                LogSafe(RedactAddress(desc->control).c_str(), safe, sizeof safe));
  }
  std::optional<uint16_t> sequence;
  std::optional<uint32_t> rtpTime;
  if (segment.hasSequence) sequence = static_cast<uint16_t>(segment.sequence);
  if (segment.hasRtpTime) rtpTime = segment.rtpTime;
  // A run with start -1 continues the current stream (resume after the buffer control paused it).
  source.StartSegmentAtFirstPacket(sequence, rtpTime, segment.rangeStart, start == -1);
  return S_OK;
}

HRESULT RTSPSession::SynchronizeMulticastSource(ISessionSource&, int64_t&) { return S_OK; }

HRESULT RTSPSession::CheckBuffers() {
  return PostTimed(std::make_unique<CheckBufferCommand>(GetTime() + kBufferCheckPeriodMs));
}

HRESULT RTSPSession::ControlClockDrift() {
  return PostTimed(std::make_unique<ClockDriftCommand>(GetTime() + kClockDriftPeriodMs));
}
