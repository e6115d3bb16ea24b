#pragma once
// The graph's default reference clock: the monotonic clock in 100-ns units.
#include "platform/com/CUnknown.h"
#include "platform/dshow/Interfaces.h"

class CSystemClock final : public CUnknown, public IReferenceClock {
 public:
  CSystemClock();
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;
  STDMETHOD(GetTime)(REFERENCE_TIME* time) override;
};
