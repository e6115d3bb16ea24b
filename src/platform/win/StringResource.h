#pragma once
// String-table resources of the module: tables of UTF-8 texts keyed by language id and resource
// id. The tables are registered explicitly by whoever owns them (the module's tables through
// RegisterModuleStringTables in resources/), never by static constructors, so lookups do not
// depend on the order in which translation units are initialised or on which objects the linker
// keeps. On Windows the module's tables are its string-table resources (LoadString's); tables
// registered here come before them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The table used when the user-interface language has none of its own.
constexpr uint16_t LANG_ID_DEFAULT = 1033;

// The default loading reads at most this many narrow characters (bytes), as a 2048-byte buffer
// with its terminator would hold.
constexpr size_t kMaxDefaultStringChars = 2047;

struct StringResourceEntry {
  uint32_t id;
  std::string_view text;
};

// Replaces any table of the same language. The texts are copied, so the entries need not outlive
// the call.
void RegisterStringTable(uint16_t languageId, std::span<const StringResourceEntry> entries);
void UnregisterStringTable(uint16_t languageId);

// The entry of exactly that language's table; nothing when the table or the entry is missing or
// the entry is empty.
std::optional<std::string> LoadStringForLanguage(uint16_t languageId, uint32_t id);

// The language of the user interface: the first of LC_ALL, LC_MESSAGES and LANG that is set and
// not empty, mapped by LanguageIdFromLocale. On Windows the user's interface language, mapped
// the same way onto the eleven tables.
uint16_t UserInterfaceLanguage();

#ifndef _WIN32
// "de_DE.UTF-8" -> 7, "zh_TW" -> 1028, "zh_CN" or "zh" -> 4, "pt_BR" or "pt" -> 1046;
// English, "C", "POSIX" and languages outside the eleven of the tables -> LANG_ID_DEFAULT.
uint16_t LanguageIdFromLocale(std::string_view locale);
#endif

// The entry in the user-interface language, else in the default table; cut to
// kMaxDefaultStringChars bytes on a character boundary.
std::optional<std::string> LoadStringDefault(uint32_t id);

// The longest prefix of text of at most maxBytes bytes that does not end inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t maxBytes);
