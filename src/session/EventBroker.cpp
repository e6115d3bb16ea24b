/*
 * Passes event codes with their texts to the host's listener, or to the log when none is set.
 * Messages given as BSTRs or resource ids are first turned into UTF-8, and every path ends in the
 * string_view Dispatch, which cleans the text. Session threads and the host share the listener
 * pointer, so it is copied or swapped under the lock and used outside it.
 */
#include "session/EventBroker.h"

#include <utility>

#include "log/Log.h"
#include "log/PeerText.h"
#include "platform/com/WideString.h"
#include "session/Rc.h"

namespace {
constexpr const char* kLabel = "report error";
// Texts may come from servers: enough for any message, and escaped so no one forges a line.
constexpr size_t kSafeTextChars = 1500;
}  // namespace

EventBroker::EventBroker(const Rc* resources, int32_t logContext) : resources_(resources), logContext_(logContext) {}

EventBroker::~EventBroker() = default;

HRESULT EventBroker::SetListener(ITqEventListener* listener) {
  ComPtr<ITqEventListener> next(listener);
  {
    std::lock_guard guard(lock_);
    std::swap(listener_, next);
  }
  // The previous listener is released outside the lock: its destructor may call back.
  next.Reset();
  return 0;
}

void EventBroker::Dispatch(HRESULT code, std::string_view rawText, int32_t titleId) {
  // Texts may carry a server's words (a reason phrase): no control of theirs reaches the host.
  const std::string cleaned = CleanPeerText(rawText, kReplacementCharacter, true);
  const std::string_view text = cleaned;
  ComPtr<ITqEventListener> listener;
  {
    std::lock_guard guard(lock_);
    listener = listener_;
  }
  if (listener) {
    Bstr message = Bstr::FromUtf8(text);
    // An exception from the listener stops here instead of unwinding into the thread that
    // dispatched the event.
    try {
      const HRESULT hr = listener->OnEvent(code, message.Get());
      if (FAILED(hr)) TQLOG_ERROR(logContext_, kLabel, "fail reporting to listener, hr=%#x", static_cast<unsigned>(hr));
    } catch (...) {
      TQLOG_ERROR(logContext_, kLabel, "fail reporting to listener");
    }
    return;
  }
  if (IsInformationalEvent(code)) return;
  // The title is looked up only for the log; a listener receives just code and text.
  const std::string title = resources_ ? resources_->GetString(titleId) : std::string();
  // LogSafe is given a C string, and a view promises no terminator, hence the copy.
  const std::string body(text);
  char safeText[kSafeTextChars + 1];
  char safeTitle[kSafeTextChars + 1];
  TQLOG_ERROR(logContext_, kLabel, "%s, %s", LogSafe(body.c_str(), safeText, sizeof safeText, kSafeTextChars),
              LogSafe(title.c_str(), safeTitle, sizeof safeTitle, kSafeTextChars));
}

void EventBroker::Dispatch(HRESULT code, BSTR message, int32_t titleId) {
  // The length comes from the BSTR itself, so an embedded NUL does not cut the text.
  const std::string text = message ? WideToUtf8(std::wstring_view(message, SysStringLen(message))) : std::string();
  Dispatch(code, std::string_view(text), titleId);
}

void EventBroker::DispatchById(HRESULT code, int32_t messageId, int32_t titleId) {
  // Without resources the text is empty, but the code is still dispatched.
  const std::string text = resources_ ? resources_->GetString(messageId) : std::string();
  Dispatch(code, std::string_view(text), titleId);
}

void ReportEvent(EventBroker& broker, HRESULT code, int32_t messageId, int32_t titleId) {
  if (messageId > 0) {
    broker.DispatchById(code, messageId, titleId);
  } else {
    broker.Dispatch(code, std::string_view(), titleId);
  }
}

void ReportEventText(EventBroker& broker, HRESULT code, std::string_view text, int32_t titleId) {
  broker.Dispatch(code, text, titleId);
}
