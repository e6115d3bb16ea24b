// Stream timing and buffer control of a session: the hooks the session calls when a run starts
// and when its timed checks come due. The offsets, the synchronisation on the play range or on
// RTCP, latency and drift compensation and the buffer thresholds come with the media sources
// and the RTCP data; until then the checks only keep their one timed command alive.
#include "session/RTSPSession.h"

void RTSPSession::ResetTiming(bool flag) { divergenceEnabled_ = flag; }

void RTSPSession::OnPlayStarted() {
  playStartTime_ = 0;
  if (const ComPtr<IReferenceClock> clock = ReferenceClock()) {
    REFERENCE_TIME now = 0;
    if (SUCCEEDED(clock->GetTime(&now))) playStartTime_ = now;
  }
}

HRESULT RTSPSession::SynchronizeRTPSource(ISessionSource&, int32_t, int64_t, int64_t) { return S_OK; }

HRESULT RTSPSession::SynchronizeMulticastSource(ISessionSource&, int64_t&) { return S_OK; }

HRESULT RTSPSession::CheckBuffers() {
  return PostTimed(std::make_unique<CheckBufferCommand>(GetTime() + kBufferCheckPeriodMs));
}

HRESULT RTSPSession::ControlClockDrift() {
  return PostTimed(std::make_unique<ClockDriftCommand>(GetTime() + kClockDriftPeriodMs));
}
