/*
 * Pairs each language id with its table and registers them all; lookups find none of these texts
 * until RegisterModuleStringTables has been called.
 */
#include "resources/StringTables.h"

#include <mutex>

std::span<const StringResourceTable> ModuleStringTables() {
  // Static, because the returned span only points at the array.
  static const StringResourceTable kTables[] = {
      {1033, StringTableEnglish()},
      {4, StringTableChineseSimplified()},
      {1028, StringTableChineseTaiwan()},
      {7, StringTableGerman()},
      {10, StringTableSpanish()},
      {12, StringTableFrench()},
      {16, StringTableItalian()},
      {1041, StringTableJapanese()},
      {18, StringTableKorean()},
      {1046, StringTablePortugueseBrazil()},
      {25, StringTableRussian()},
  };
  return kTables;
}

void RegisterModuleStringTables() {
  static std::once_flag once;
  // Later calls do nothing, so they do not bring back a table removed with UnregisterStringTable.
  std::call_once(once, [] {
    for (const StringResourceTable& table : ModuleStringTables()) RegisterStringTable(table.languageId, table.entries);
  });
}
