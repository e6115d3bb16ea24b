#include "platform/dshow/SourceSeeking.h"

CSourceSeeking::CSourceSeeking(CCritSec* lock) : m_pLock(lock) {}

HRESULT CSourceSeeking::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  CAutoLock lock(m_pLock);
  *caps = m_dwSeekingCaps;
  return S_OK;
}

HRESULT CSourceSeeking::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  CAutoLock lock(m_pLock);
  // Kept because the mask below overwrites the request. Asking for 3 when 1 is offered leaves 1
  // and gives S_FALSE; asking for 0 gives S_OK, since the comparison comes before the test for
  // none.
  const DWORD wanted = *caps;
  *caps &= m_dwSeekingCaps;
  if (*caps == wanted) return S_OK;
  return *caps ? S_FALSE : E_FAIL;
}

HRESULT CSourceSeeking::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}

HRESULT CSourceSeeking::QueryPreferredFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}

HRESULT CSourceSeeking::GetTimeFormat(GUID* format) { return QueryPreferredFormat(format); }

HRESULT CSourceSeeking::IsUsingTimeFormat(const GUID* format) { return IsFormatSupported(format); }

HRESULT CSourceSeeking::SetTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}

HRESULT CSourceSeeking::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  CAutoLock lock(m_pLock);
  *duration = m_rtDuration;
  return S_OK;
}

HRESULT CSourceSeeking::GetStopPosition(LONGLONG* stop) {
  if (!stop) return E_POINTER;
  CAutoLock lock(m_pLock);
  *stop = m_rtStop;
  return S_OK;
}

HRESULT CSourceSeeking::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }

HRESULT CSourceSeeking::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  const DWORD startBits = currentFlags & AM_SEEKING_PositioningBitsMask;
  const DWORD stopBits = stopFlags & AM_SEEKING_PositioningBitsMask;
  if ((startBits && !current) || (stopBits && !stop)) return E_POINTER;
  if (startBits == AM_SEEKING_IncrementalPositioning) return E_INVALIDARG;
  REFERENCE_TIME oldStart, oldStop;
  {
    CAutoLock lock(m_pLock);
    oldStart = m_rtStart;
    oldStop = m_rtStop;
    if (startBits == AM_SEEKING_AbsolutePositioning) m_rtStart = *current;
    if (startBits == AM_SEEKING_RelativePositioning) m_rtStart += *current;
    if (stopBits == AM_SEEKING_AbsolutePositioning) m_rtStop = *stop;
    if (stopBits == AM_SEEKING_RelativePositioning) m_rtStop += *stop;
    // Builds on the start as updated just above, so the start must be stored first: a new start of
    // 50 with an increment of 20 gives a stop of 70.
    if (stopBits == AM_SEEKING_IncrementalPositioning) m_rtStop = m_rtStart + *stop;
  }
  HRESULT hr = S_OK;
  // Both new positions are already stored when the first hook runs, and ChangeStart is skipped
  // when ChangeStop fails.
  if (stopBits) hr = ChangeStop();
  if (SUCCEEDED(hr) && startBits) hr = ChangeStart();
  CAutoLock lock(m_pLock);
  if (FAILED(hr)) {
    m_rtStart = oldStart;
    m_rtStop = oldStop;
    return hr;
  }
  if (current && (currentFlags & AM_SEEKING_ReturnTime)) *current = m_rtStart;
  if (stop && (stopFlags & AM_SEEKING_ReturnTime)) *stop = m_rtStop;
  return hr;
}

HRESULT CSourceSeeking::GetPositions(LONGLONG* current, LONGLONG* stop) {
  CAutoLock lock(m_pLock);
  if (current) *current = m_rtStart;
  if (stop) *stop = m_rtStop;
  return S_OK;
}

HRESULT CSourceSeeking::SetRate(double rate) {
  // Negative rates pass this check and reach ChangeRate, which can refuse them.
  if (rate == 0.0) return E_INVALIDARG;
  double old;
  {
    CAutoLock lock(m_pLock);
    old = m_dRateSeeking;
    m_dRateSeeking = rate;
  }
  const HRESULT hr = ChangeRate();
  if (FAILED(hr)) {
    CAutoLock lock(m_pLock);
    m_dRateSeeking = old;
  }
  return hr;
}

HRESULT CSourceSeeking::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  CAutoLock lock(m_pLock);
  *rate = m_dRateSeeking;
  return S_OK;
}

HRESULT CSourceSeeking::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                          const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  const bool toMedia = !targetFormat || *targetFormat == TIME_FORMAT_MEDIA_TIME;
  const bool fromMedia = !sourceFormat || *sourceFormat == TIME_FORMAT_MEDIA_TIME;
  if (!toMedia || !fromMedia) return E_INVALIDARG;
  *target = source;
  return S_OK;
}

HRESULT CSourceSeeking::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  CAutoLock lock(m_pLock);
  if (earliest) *earliest = 0;
  if (latest) *latest = m_rtDuration;
  return S_OK;
}

HRESULT CSourceSeeking::GetPreroll(LONGLONG*) { return E_NOTIMPL; }
