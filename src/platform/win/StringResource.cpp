/*
 * Keeps string tables per language in memory and looks texts up by id. The default lookup derives
 * a language from the locale variables, tries its table, then falls back to the default language
 * and limits the length. Lookups share a reader lock while registering and unregistering take it
 * exclusively, and texts are returned as copies, so they outlive their table.
 */
#include "platform/win/StringResource.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace {

struct Registry {
  std::shared_mutex m;
  std::map<uint16_t, std::unordered_map<uint32_t, std::string>> tables;
};

// Built on first use, so registering from anywhere never races static initialisation.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Handles ASCII only, so the result does not depend on the C locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

}  // namespace

void RegisterStringTable(uint16_t languageId, std::span<const StringResourceEntry> entries) {
  // Built before locking to keep the exclusive section short. A repeated id keeps its last text,
  // and the finished table replaces any earlier one for the language instead of merging with it.
  std::unordered_map<uint32_t, std::string> table;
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
  Registry& r = TheRegistry();
  std::shared_lock lock(r.m);
  auto table = r.tables.find(languageId);
  if (table == r.tables.end()) return std::nullopt;
  auto entry = table->second.find(id);
  // An empty text counts as missing, which lets the default lookup fall back to the other
  // language.
  if (entry == table->second.end() || entry->second.empty()) return std::nullopt;
  return entry->second;
}

uint16_t LanguageIdFromLocale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  locale = locale.substr(0, locale.find_first_of(".@"));
  const size_t sep = locale.find_first_of("_-");
  const std::string language = LowerCopy(locale.substr(0, sep));
  const std::string territory = sep == std::string_view::npos ? std::string() : LowerCopy(locale.substr(sep + 1));

  if (language == "zh") {
    // Taiwan, Hong Kong and Macao write the traditional script.
    return (territory == "tw" || territory == "hk" || territory == "mo") ? 1028 : 4;
  }
  static const std::map<std::string, uint16_t, std::less<>> kLanguages = {
      {"de", 7}, {"es", 10}, {"fr", 12}, {"it", 16},   {"ja", 1041},
      {"ko", 18}, {"pt", 1046}, {"ru", 25}, {"en", 1033},
  };
  auto it = kLanguages.find(language);
  // Names such as "C" or "POSIX" match no entry and get the default language.
  return it == kLanguages.end() ? LANG_ID_DEFAULT : it->second;
}

uint16_t UserInterfaceLanguage() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    // The first non-empty variable decides, even when its language is unknown; later ones are not
    // tried.
    if (value != nullptr && *value != '\0') return LanguageIdFromLocale(value);
  }
  return LANG_ID_DEFAULT;
}

std::string_view CutUtf8(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[end] is the first byte left out. For "aé", bytes 61 C3 A9, and a limit of 2, it is A9, so
  // end steps back to 1 and "a" remains.
  size_t end = maxBytes;
  // Step back over continuation bytes to the lead byte of the character that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string> LoadStringDefault(uint32_t id) {
  const uint16_t language = UserInterfaceLanguage();
  std::optional<std::string> text = LoadStringForLanguage(language, id);
  if (!text && language != LANG_ID_DEFAULT) text = LoadStringForLanguage(LANG_ID_DEFAULT, id);
  // The limit is compared with the size in bytes, so fewer characters fit when the text is not
  // ASCII.
  if (text && text->size() > kMaxDefaultStringChars) text->resize(CutUtf8(*text, kMaxDefaultStringChars).size());
  return text;
}
