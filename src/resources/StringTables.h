#pragma once
// The module's message tables in its eleven languages.
#include <cstdint>
#include <span>

#include "platform/win/StringResource.h"

struct StringResourceTable {
  uint16_t languageId;
  std::span<const StringResourceEntry> entries;
};

// One function per language file, so that every table is reached from ModuleStringTables and
// none is dropped when the library is linked statically.
std::span<const StringResourceEntry> StringTableEnglish();            // 1033
std::span<const StringResourceEntry> StringTableChineseSimplified();  // 4
std::span<const StringResourceEntry> StringTableChineseTaiwan();      // 1028
std::span<const StringResourceEntry> StringTableGerman();             // 7
std::span<const StringResourceEntry> StringTableSpanish();            // 10
std::span<const StringResourceEntry> StringTableFrench();             // 12
std::span<const StringResourceEntry> StringTableItalian();            // 16
std::span<const StringResourceEntry> StringTableJapanese();           // 1041
std::span<const StringResourceEntry> StringTableKorean();             // 18
std::span<const StringResourceEntry> StringTablePortugueseBrazil();   // 1046
std::span<const StringResourceEntry> StringTableRussian();            // 25

// Every table of the module, English first.
std::span<const StringResourceTable> ModuleStringTables();

// Registers every table with the string-resource registry; the first call does it, later calls
// return at once. Rc calls it before its first lookup.
void RegisterModuleStringTables();
