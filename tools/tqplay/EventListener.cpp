#include "EventListener.h"

#include "Report.h"
#include "platform/com/WideString.h"
#include "session/Redact.h"

namespace tqplay {

HRESULT EventListener::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_ITqEventListener) return GetInterface(static_cast<ITqEventListener*>(this), out);
  return CUnknown::NonDelegatingQueryInterface(iid, out);
}

HRESULT EventListener::OnEvent(LONG code, BSTR message) {
  const std::string text =
      message ? PrintableText(RedactAddress(WideToUtf8(std::wstring_view(message, SysStringLen(message))))) : "";
  if (FAILED(static_cast<HRESULT>(code))) {
    std::lock_guard hold(lock_);
    lastFailure_ = {static_cast<int32_t>(code), text};
    if (watching_ && ending_.code == 0 && EndsSession(static_cast<int32_t>(code))) ending_ = lastFailure_;
  }
  console_->Line(FormatEventLine(static_cast<int32_t>(code), text));
  return S_OK;
}

EventRecord EventListener::LastFailure() const {
  std::lock_guard hold(lock_);
  return lastFailure_;
}

void EventListener::ClearLastFailure() {
  std::lock_guard hold(lock_);
  lastFailure_ = {};
}

void EventListener::WatchForEnd() {
  std::lock_guard hold(lock_);
  watching_ = true;
  ending_ = {};
}

EventRecord EventListener::EndingEvent() const {
  std::lock_guard hold(lock_);
  return ending_;
}

bool EventListener::EndsSession(int32_t code) {
  return code == kEventReadError || code == kEventTimeoutAfterData || code == kEventNoDataReceived;
}

}  // namespace tqplay
