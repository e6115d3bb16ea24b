#pragma once
// Environment and string-table overrides for the resource tests; each restores what it changed.
#include <cstdlib>
#include <optional>
#include <span>
#include <string>

#include "platform/win/StringResource.h"
#include "resources/StringTables.h"

// Sets the three locale variables (nullptr unsets) and restores them afterwards.
class LocaleEnv {
 public:
  LocaleEnv(const char* lcAll, const char* lcMessages, const char* lang) {
    const char* values[] = {lcAll, lcMessages, lang};
    for (int i = 0; i < 3; ++i) {
      if (const char* old = std::getenv(kNames[i])) saved_[i] = old;
      if (values[i]) {
        setenv(kNames[i], values[i], 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  ~LocaleEnv() {
    for (int i = 0; i < 3; ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }
  LocaleEnv(const LocaleEnv&) = delete;
  LocaleEnv& operator=(const LocaleEnv&) = delete;

 private:
  static constexpr const char* kNames[3] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::optional<std::string> saved_[3];
};

// Puts a test table in place of a language's table; afterwards the module's own table (or none)
// is back.
class ScopedStringTable {
 public:
  ScopedStringTable(uint16_t languageId, std::span<const StringResourceEntry> entries) : languageId_(languageId) {
    RegisterModuleStringTables();  // first, so that it cannot overwrite the test table later
    RegisterStringTable(languageId, entries);
  }
  ~ScopedStringTable() {
    UnregisterStringTable(languageId_);
    for (const StringResourceTable& t : ModuleStringTables()) {
      if (t.languageId == languageId_) RegisterStringTable(t.languageId, t.entries);
    }
  }
  ScopedStringTable(const ScopedStringTable&) = delete;
  ScopedStringTable& operator=(const ScopedStringTable&) = delete;

 private:
  uint16_t languageId_;
};
