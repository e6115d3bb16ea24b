#include "session/Rc.h"

#include <optional>
#include <utility>
#include <vector>

#include "platform/win/StringResource.h"
#include "resources/StringTables.h"

namespace {

constexpr int kReplacementPairsId = 1;
constexpr int kMaxResourceId = 0xFFFF;

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// "key=value;key2=value2": items that are not exactly one non-empty key and a value are skipped.
std::vector<std::pair<std::string, std::string>> ReplacementPairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::string_view item : Split(text, ';')) {
    std::vector<std::string_view> parts = Split(item, '=');
    if (parts.size() == 2 && !parts[0].empty()) pairs.emplace_back(parts[0], parts[1]);
  }
  return pairs;
}

// Scans on past each inserted value, so a value that contains its key cannot loop.
void ReplaceAll(std::string& text, std::string_view key, std::string_view value) {
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

}  // namespace

Rc::Rc() { RegisterModuleStringTables(); }

std::string Rc::Format(int id, std::initializer_list<std::string_view> args) const { return Fill(GetString(id), args); }

std::string Rc::Fill(std::string text, std::initializer_list<std::string_view> args) {
  const std::string_view* next = args.begin();
  for (size_t at = text.find('%'); at != std::string::npos && at + 1 < text.size(); at = text.find('%', at)) {
    const char conversion = text[at + 1];
    if (conversion == '%') {
      text.erase(at, 1);
      ++at;
    } else if ((conversion == 's' || conversion == 'i' || conversion == 'd') && next != args.end()) {
      text.replace(at, 2, *next);
      at += next->size();
      ++next;
    } else {
      ++at;
    }
  }
  return text;
}

Rc::~Rc() = default;

void Rc::SelectLanguage(uint16_t languageId) { language_.store(languageId, std::memory_order_relaxed); }

std::string Rc::Load(int id) const {
  if (id <= 0 || id > kMaxResourceId) return {};
  const auto resourceId = static_cast<uint32_t>(id);
  std::optional<std::string> text;
  if (const uint16_t language = Language(); language != 0) text = LoadStringForLanguage(language, resourceId);
  if (!text) text = LoadStringDefault(resourceId);
  return text ? std::move(*text) : std::string();
}

std::string Rc::GetString(int id) const {
  const auto pairs = ReplacementPairs(Load(kReplacementPairsId));
  std::string text = Load(id);
  for (const auto& [key, value] : pairs) ReplaceAll(text, key, value);
  return text;
}

uint16_t Rc::LanguageIdFromCode(std::string_view text) {
  std::string_view code, region;
  if (text.size() == 6 && text[3] == '-') {
    code = text.substr(0, 3);
    region = text.substr(4, 2);
  } else if (text.size() == 3) {
    code = text;
  } else {
    return 0;
  }

  struct Entry {
    std::string_view code;
    uint16_t languageId;
  };
  static constexpr Entry kCodes[] = {
      {"CHI", 4},  {"CHZ", 1028}, {"ENG", 9},  {"FRE", 12}, {"GER", 7},  {"ITA", 16},
      {"JPN", 1041}, {"SPA", 10}, {"KOR", 18}, {"RUS", 25}, {"SWE", 29},
  };
  if (EqualsNoCase(code, "POR")) return EqualsNoCase(region, "BR") ? 1046 : 22;
  for (const Entry& e : kCodes) {
    if (EqualsNoCase(code, e.code)) return e.languageId;
  }
  return 0;
}
