/*
 * Holds a reported error either as a resource id or as finished text, and yields a string only
 * when GetText is called.
 */
#include "session/ErrorCommand.h"

#include <utility>

#include "session/Rc.h"

ErrorCommand::ErrorCommand(int32_t category, HRESULT code, int32_t messageId, int32_t titleId)
    : CommandItem(kErrorCommandKind, kIdPriority),
      category(category),
      code(code),
      titleId(titleId),
      messageId(messageId) {}

ErrorCommand::ErrorCommand(int32_t category, HRESULT code, std::string text, int32_t titleId)
    : CommandItem(kErrorCommandKind, kTextPriority),
      category(category),
      code(code),
      titleId(titleId),
      messageId(kNoMessageId),
      text(std::move(text)) {}

ErrorCommand::~ErrorCommand() = default;

std::string ErrorCommand::GetText(const Rc* resources) const {
  // Ids of 0 or below, such as kNoMessageId, use text, which stays empty in a command built from
  // an id.
  if (messageId > 0 && resources) return resources->GetString(messageId);
  return text;
}
