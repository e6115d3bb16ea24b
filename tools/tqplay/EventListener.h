#pragma once
// The host's listener on the filter: every event becomes a readable line, and the last failure
// is kept for the message tqplay ends with.
#include <cstdint>
#include <mutex>
#include <string>

#include "Console.h"
#include "platform/com/CUnknown.h"
#include "session/TqEvents.h"

namespace tqplay {

struct EventRecord {
  int32_t code = 0;
  std::string text;
};

class EventListener final : public CUnknown, public ITqEventListener {
 public:
  explicit EventListener(Console* console) : CUnknown(nullptr), console_(console) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  // On the host's thread during Load, on session threads afterwards.
  STDMETHOD(OnEvent)(LONG code, BSTR message) override;

  // The last event with a failure code; code 0 when none came.
  EventRecord LastFailure() const;
  void ClearLastFailure();

  // From now on the first event that ends a session (the connection lost, a time-out) is kept:
  // it decides how tqplay ends.
  void WatchForEnd();
  // That event; code 0 when none came.
  EventRecord EndingEvent() const;

  // Whether a session that reports this code has ended.
  static bool EndsSession(int32_t code);

 private:
  Console* console_;
  mutable std::mutex lock_;
  EventRecord lastFailure_;
  bool watching_ = false;
  EventRecord ending_;
};

}  // namespace tqplay
