// String tables on Windows: the module's string-table resources, found by language and id as
// LoadString finds them, after any table registered in the process.
#include <windows.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "platform/com/WideString.h"
#include "platform/win/StringResource.h"

namespace {

// The tables registered in the process, by language and then id. Lookups share the lock;
// registering and removing take it exclusively.
struct Registry {
  std::shared_mutex m;
  std::map<uint16_t, std::unordered_map<uint32_t, std::string>> tables;
};

Registry& TheRegistry() {
  // Built on first use, so a registration made during static initialisation finds it ready.
  static Registry registry;
  return registry;
}

// The module holding this code, whose resources are the tables.
HMODULE ThisModule() {
  HMODULE module = nullptr;
  // The address of a function in this code selects the module, whether it is the program or a DLL.
  // The reference count is left alone, so the handle must not be freed.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// Strings live in blocks of 16 (block id / 16 + 1), each a count of UTF-16 units and the units.
std::optional<std::string> LoadResourceString(uint16_t languageId, uint32_t id) {
  if (id > 0xFFFF) return std::nullopt;
  HMODULE module = ThisModule();
  // Id 1000 lies in block 1000 / 16 + 1 = 63, at position 1000 & 15 = 8.
  HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW((id >> 4) + 1), languageId);
  if (!found) return std::nullopt;
  HGLOBAL loaded = LoadResource(module, found);
  const auto* units = loaded ? static_cast<const WCHAR*>(LockResource(loaded)) : nullptr;
  const DWORD bytes = SizeofResource(module, found);
  if (!units) return std::nullopt;
  const WCHAR* end = units + bytes / sizeof(WCHAR);
  for (uint32_t i = 0; i < (id & 15); ++i) {
    if (units >= end) return std::nullopt;
    // Steps over the count and its units; an empty slot is a lone zero count and moves by one.
    units += 1 + *units;
  }
  // An empty slot counts as missing, which lets LoadStringDefault try the default language. The
  // last test keeps a count from reaching past the resource.
  if (units >= end || *units == 0 || units + 1 + *units > end) return std::nullopt;
  return WideToUtf8(std::wstring_view(units + 1, *units));
}

}  // namespace

void RegisterStringTable(uint16_t languageId, std::span<const StringResourceEntry> entries) {
  std::unordered_map<uint32_t, std::string> table;
  // The copy is built before the lock is taken, so readers wait only for the swap; of entries with
  // the same id the last one wins.
  for (const StringResourceEntry& e : entries) table[e.id] = std::string(e.text);
  Registry& r = TheRegistry();
  std::unique_lock lock(r.m);
  r.tables[languageId] = std::move(table);
}

void UnregisterStringTable(uint16_t languageId) {
  Registry& r = TheRegistry();
  std::unique_lock lock(r.m);
  r.tables.erase(languageId);
}

std::optional<std::string> LoadStringForLanguage(uint16_t languageId, uint32_t id) {
  {
    Registry& r = TheRegistry();
    std::shared_lock lock(r.m);
    auto table = r.tables.find(languageId);
    // A registered table hides the module's resources for its language entirely: an id it lacks
    // gives nothing here, without a look at the resources.
    if (table != r.tables.end()) {
      auto entry = table->second.find(id);
      if (entry == table->second.end() || entry->second.empty()) return std::nullopt;
      // Copied while the shared lock is held, since a later registration may destroy the table.
      return entry->second;
    }
  }
  return LoadResourceString(languageId, id);
}

uint16_t UserInterfaceLanguage() {
  const LANGID language = GetUserDefaultUILanguage();
  const WORD sub = SUBLANGID(language);
  // The cases give the ids under which the tables are stored, mostly without regard to region:
  // Austrian and Swiss German both become 7.
  switch (PRIMARYLANGID(language)) {
    case LANG_CHINESE:
      // Taiwan, Hong Kong and Macao write the traditional script.
      return (sub == SUBLANG_CHINESE_TRADITIONAL || sub == SUBLANG_CHINESE_HONGKONG || sub == SUBLANG_CHINESE_MACAU)
                 ? 1028
                 : 4;
    case LANG_GERMAN: return 7;
    case LANG_SPANISH: return 10;
    case LANG_FRENCH: return 12;
    case LANG_ITALIAN: return 16;
    case LANG_JAPANESE: return 1041;
    case LANG_KOREAN: return 18;
    case LANG_PORTUGUESE: return 1046;
    case LANG_RUSSIAN: return 25;
    default: return LANG_ID_DEFAULT;
  }
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
  // Past this test text[end] exists and is the first byte cut off. While it is a continuation byte
  // the cut would split a character, so it moves back: "aé" is 3 bytes, and a limit of 2 steps
  // back to 1 and leaves "a".
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string> LoadStringDefault(uint32_t id) {
  const uint16_t language = UserInterfaceLanguage();
  std::optional<std::string> text = LoadStringForLanguage(language, id);
  // The default table is tried only when the first lookup was not already in it.
  if (!text && language != LANG_ID_DEFAULT) text = LoadStringForLanguage(LANG_ID_DEFAULT, id);
  if (text && text->size() > kMaxDefaultStringChars) text->resize(CutUtf8(*text, kMaxDefaultStringChars).size());
  return text;
}
