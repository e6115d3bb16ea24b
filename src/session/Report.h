#pragma once
#include <cstdint>
#include <string>

#include "platform/com/HResult.h"
#include "session/CommandItem.h"

// A command that reports an outcome to a thread: a worker's completion command, for example,
// whose result tells its owner why the worker ended (0 when it stopped normally).
class Report : public CommandItem {
 public:
  Report(int32_t code, int32_t priority) : CommandItem(kReportKind, priority), code(code) {}

  int32_t code;
  HRESULT result = 0;
  int32_t value = 0;
  std::wstring text;
  std::wstring detail;
};
