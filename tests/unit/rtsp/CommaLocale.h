#pragma once
// A comma-decimal locale for the tests of locale-free number formatting: the system's
// de_DE.UTF-8, or one built with localedef into a private directory when the system has none
// (a fresh machine usually has only C and C.UTF-8).
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace rtsptest {

constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Call before any thread starts (it may set LOCPATH). True when kCommaLocale can be selected.
inline bool PrepareCommaLocale() {
  struct Private {
    std::string dir;
    ~Private() {
      std::error_code ignored;
      if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
  };
  static Private built;
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  const bool present = std::setlocale(LC_NUMERIC, kCommaLocale) != nullptr;
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (present || !built.dir.empty()) return present;
  char dir[] = "/tmp/tq-locale-XXXXXX";
  if (!mkdtemp(dir)) return false;
  built.dir = dir;
  const std::string command = "localedef -i de_DE -f UTF-8 " + built.dir + "/" + kCommaLocale + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  setenv("LOCPATH", built.dir.c_str(), 1);
  const bool made = std::setlocale(LC_NUMERIC, kCommaLocale) != nullptr;
  std::setlocale(LC_NUMERIC, saved.c_str());
  return made;
}

}  // namespace rtsptest
