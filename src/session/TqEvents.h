#pragma once
// The event interfaces between the filter and the host, and the event codes reported through
// them. Events are (32-bit code, message text) pairs; the texts are localized (Rc).
#include <cstdint>

#include "platform/com/Automation.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"

// Implemented by the host (and by the filter for its sessions). May be called from several
// threads: the host's during Load, the session threads afterwards. message may be null.
struct ITqEventListener : IUnknown {
  STDMETHOD(OnEvent)(LONG code, BSTR message) = 0;

 protected:
  ~ITqEventListener() = default;
};

// Implemented by the filter: the host registers its listener here; null unregisters.
struct ITqEventNotifier : IUnknown {
  STDMETHOD(SetEventListener)(ITqEventListener* listener) = 0;

 protected:
  ~ITqEventNotifier() = default;
};

TQ_DECLARE_IID(ITqEventListener, "4C7802A6-DA54-414B-A548-45E39E694B5D");
TQ_DECLARE_IID(ITqEventNotifier, "8DB5F537-C50F-4FB8-B29C-FBC18403E204");
constexpr IID IID_ITqEventListener = IidOf<ITqEventListener>::value;
constexpr IID IID_ITqEventNotifier = IidOf<ITqEventNotifier>::value;

// Event codes reported to the host.
constexpr HRESULT kEventCredentialsChanged = 9555;  // informational: read back the new credentials
constexpr HRESULT kEventReadError = MakeHResult(0x80040200u);
constexpr HRESULT kEventTimeoutAfterData = MakeHResult(0x80040201u);
constexpr HRESULT kEventNoDataReceived = MakeHResult(0x80040202u);
constexpr HRESULT kEventSomeSourcesFailed = MakeHResult(0x80040204u);
constexpr HRESULT kEventNoSourceConnected = MakeHResult(0x80040205u);
constexpr HRESULT kEventStreamNotPlayed = MakeHResult(0x80040230u);  // one stream gets no pin; the others play
constexpr HRESULT kEventConnectionFailed = MakeHResult(0x80040300u);  // also: no error was reported
constexpr HRESULT kEventPixelAspectRatio = MakeHResult(0x80040600u);  // informational
constexpr HRESULT kEventPixelAspectRatio2 = MakeHResult(0x80040601u);  // informational

// Whether an event only informs the host: without a listener such events are not logged.
constexpr bool IsInformationalEvent(HRESULT code) {
  return code == kEventCredentialsChanged || code == kEventPixelAspectRatio || code == kEventPixelAspectRatio2;
}
