#pragma once
// IMediaSeeking for a source pin: stored start, stop and rate in media time, with hooks that
// carry a change out. The class that mixes it in supplies IUnknown (DECLARE_IUNKNOWN) and
// answers IID_IMediaSeeking with static_cast<IMediaSeeking*>(this).
#include "platform/dshow/CritSec.h"
#include "platform/dshow/Interfaces.h"

class CSourceSeeking : public IMediaSeeking {
 public:
  explicit CSourceSeeking(CCritSec* lock);
  virtual ~CSourceSeeking() = default;

  STDMETHOD(GetCapabilities)(DWORD* caps) override;
  // Leaves the capabilities asked for that are offered: S_OK all, S_FALSE some, E_FAIL none.
  STDMETHOD(CheckCapabilities)(DWORD* caps) override;
  // Media time (100-ns units) only.
  STDMETHOD(IsFormatSupported)(const GUID* format) override;
  STDMETHOD(QueryPreferredFormat)(GUID* format) override;
  STDMETHOD(GetTimeFormat)(GUID* format) override;
  STDMETHOD(IsUsingTimeFormat)(const GUID* format) override;
  STDMETHOD(SetTimeFormat)(const GUID* format) override;
  STDMETHOD(GetDuration)(LONGLONG* duration) override;
  STDMETHOD(GetStopPosition)(LONGLONG* stop) override;
  // E_NOTIMPL: the renderer knows where playback is.
  STDMETHOD(GetCurrentPosition)(LONGLONG* current) override;
  // Media time to media time only (a null format is the current one); E_INVALIDARG otherwise.
  STDMETHOD(ConvertTimeFormat)(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                               const GUID* sourceFormat) override;
  // Stores the positions the flags ask for, then calls ChangeStop (stop given) and ChangeStart
  // (start given), outside the lock. When a hook fails, the positions return to what they were
  // and its result is returned: a refused seek changes nothing.
  STDMETHOD(SetPositions)(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) override;
  STDMETHOD(GetPositions)(LONGLONG* current, LONGLONG* stop) override;
  // From 0 to the duration.
  STDMETHOD(GetAvailable)(LONGLONG* earliest, LONGLONG* latest) override;
  // Stores the rate and calls ChangeRate; E_INVALIDARG for 0, and the old rate back on failure.
  STDMETHOD(SetRate)(double rate) override;
  STDMETHOD(GetRate)(double* rate) override;
  // E_NOTIMPL: no preroll.
  STDMETHOD(GetPreroll)(LONGLONG* preroll) override;

 protected:
  virtual HRESULT ChangeStart() = 0;
  virtual HRESULT ChangeStop() = 0;
  virtual HRESULT ChangeRate() = 0;

  CCritSec* const m_pLock;
  REFERENCE_TIME m_rtDuration = -1;
  REFERENCE_TIME m_rtStart = 0;
  REFERENCE_TIME m_rtStop = 0x0FFFFFFFFFFFFFFF;
  double m_dRateSeeking = 1.0;
  DWORD m_dwSeekingCaps = 0;
};
