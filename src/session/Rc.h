#pragma once
// The resource strings of one filter in the language its "language" property selects.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

class Rc {
 public:
  Rc();
  virtual ~Rc();
  Rc(const Rc&) = delete;
  Rc& operator=(const Rc&) = delete;

  // 0 selects the default loading (the user-interface language).
  void SelectLanguage(uint16_t languageId);
  uint16_t Language() const { return language_.load(std::memory_order_relaxed); }

  // The text of resource id in the selected language, else from the default loading, with the
  // replacement pairs of string 1 applied; empty when no table has the id.
  std::string GetString(int id) const;

  // GetString(id) with its "%s", "%i" and "%d" filled in order from args. The arguments are
  // inserted as they are, never read as formats: a host name with a "%" in it stays that text.
  std::string Format(int id, std::initializer_list<std::string_view> args) const;
  static std::string Fill(std::string text, std::initializer_list<std::string_view> args);

  // "GER", "ger-ch", "POR-BR", ...: the language id of a three-letter code with an optional
  // two-letter region; 0 for anything else.
  static uint16_t LanguageIdFromCode(std::string_view code);

 private:
  std::string Load(int id) const;

  // Read by every session thread, written by the property setter.
  std::atomic<uint16_t> language_{0};
};
