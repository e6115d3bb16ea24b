#pragma once
// Holds the host's event listener (one per filter) and delivers (code, text) events to it.
//
// Thread-safe: session threads dispatch at any time, also while the host replaces or clears its
// listener. Dispatch takes a counted reference under the lock and calls the listener outside it,
// so a listener released meanwhile stays alive until its call returns, and a listener may call
// back into the broker.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/HResult.h"
#include "session/TqEvents.h"

class Rc;

class EventBroker {
 public:
  // resources (not owned) give the texts of message and title ids; logContext numbers the log lines.
  explicit EventBroker(const Rc* resources, int32_t logContext = 0);
  virtual ~EventBroker();
  EventBroker(const EventBroker&) = delete;
  EventBroker& operator=(const EventBroker&) = delete;

  // Replaces the listener (referenced) and releases the previous one; null only releases. 0.
  virtual HRESULT SetListener(ITqEventListener* listener);

  // To the listener; without one the text and the title's text are logged as an error, except
  // for the informational codes. A failing or throwing listener costs one log line.
  void Dispatch(HRESULT code, std::string_view text, int32_t titleId);
  // The same for a message the filter's own OnEvent received; null is the empty text.
  void Dispatch(HRESULT code, BSTR message, int32_t titleId);
  // The text is the resource string messageId.
  void DispatchById(HRESULT code, int32_t messageId, int32_t titleId);

 private:
  const Rc* resources_;
  int32_t logContext_;
  std::mutex lock_;  // guards listener_ only; never held while the listener is called
  ComPtr<ITqEventListener> listener_;
};

// The filter's reporting helpers. ReportEvent: the text is the resource string of messageId
// when it is above 0, else empty. ReportEventText: the text as given.
void ReportEvent(EventBroker& broker, HRESULT code, int32_t messageId, int32_t titleId);
void ReportEventText(EventBroker& broker, HRESULT code, std::string_view text, int32_t titleId);
