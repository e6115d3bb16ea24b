#pragma once
// An error found by a protocol layer, posted to its session's queue. The session forwards it to
// the host's listener once its thread runs, or turns it into the result and text of Connect or
// Setup before that (RTSPSession::CollectError).
#include <cstdint>
#include <string>

#include "platform/com/HResult.h"
#include "session/CommandItem.h"

class Rc;

class ErrorCommand : public CommandItem {
 public:
  static constexpr int32_t kIdPriority = 20;
  static constexpr int32_t kTextPriority = 30;
  static constexpr int32_t kNoMessageId = -1;

  // The text is the resource string messageId, looked up when the error is reported.
  ErrorCommand(int32_t category, HRESULT code, int32_t messageId, int32_t titleId);
  // The text is given as is (already formatted, or taken from a server's answer).
  ErrorCommand(int32_t category, HRESULT code, std::string text, int32_t titleId);
  ~ErrorCommand() override;

  // The resource string of the message id when there is one and resources are given; otherwise
  // the stored text.
  std::string GetText(const Rc* resources) const;

  int32_t category;  // chosen by the poster; no receiver reads it
  HRESULT code;
  int32_t titleId;  // travels with the command; no receiver reads it
  int32_t messageId;
  std::string text;
};
