/*
 * Serves time as a count of 100-ns ticks from steady_clock, whose starting point is unspecified,
 * so it is differences between readings that carry meaning. The conversion drops the remainder:
 * 1250 ns becomes 12.
 */
#include "platform/dshow/SystemClock.h"

#include <chrono>

CSystemClock::CSystemClock() : CUnknown(nullptr) {}

HRESULT CSystemClock::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (iid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), out);
  return CUnknown::NonDelegatingQueryInterface(iid, out);
}

HRESULT CSystemClock::GetTime(REFERENCE_TIME* time) {
  if (!time) return E_POINTER;
  using Units = std::chrono::duration<REFERENCE_TIME, std::ratio<1, 10000000>>;
  *time = std::chrono::duration_cast<Units>(std::chrono::steady_clock::now().time_since_epoch()).count();
  return S_OK;
}
