#include "platform/registry/RegFile.h"

#include <algorithm>
#include <optional>

#include "platform/registry/Registry.h"

namespace {

// Independent of the locale: bytes outside A to Z, including those of UTF-8 sequences, come back
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && RegNameEquals(text.substr(0, prefix.size()), prefix);
}

// `path` lies below `ancestor`.
bool IsBelow(std::string_view path, std::string_view ancestor) {
  // The separator must stand right after the ancestor, so "R\AB" is not below "R\A". The size test
  // asks for at least one character after it and also keeps the index in range.
  return path.size() > ancestor.size() + 1 && path[ancestor.size()] == '\\' &&
         RegNameEquals(path.substr(0, ancestor.size()), ancestor);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Hex number of 1 to 8 digits making up all of `text`.
std::optional<DWORD> ParseHex32(std::string_view text) {
  // Eight digits fill a DWORD exactly, so the shifts below cannot push a digit out. "1f" goes from
  // 1 to 0x1f, which is 31.
  if (text.empty() || text.size() > 8) return std::nullopt;
  DWORD value = 0;
  for (char c : text) {
    int d = HexDigit(c);
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<DWORD>(d);
  }
  return value;
}

// A quoted string at the start of `text` with the .reg escapes \\ and \"; a backslash before any
// other character stands for itself. Advances `text` past the closing quote.
std::optional<std::string> ParseQuoted(std::string_view& text) {
  // On failure, here or at a missing closing quote, `text` is left as it was; it moves only once
  // the whole string has been read.
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    // A backslash counts as an escape only with a second character to look at, so C:\\dir gives
    // C:\dir, while \n stays a backslash and an n.
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
      out += text[++i];
    } else if (c == '"') {
      text.remove_prefix(i + 1);
      return out;
    } else {
      out += c;
    }
  }
  return std::nullopt;
}

// Comma-separated bytes of one or two hex digits; a trailing comma is allowed.
std::optional<std::vector<uint8_t>> ParseHexBytes(std::string_view text) {
  std::vector<uint8_t> bytes;
  // Blank text gives an empty list, not a failure, so "hex:" is a value with no bytes. In "25,00,"
  // the text is used up after the last comma and the loop ends; in "25,,00" the empty token fails
  // the whole value.
  text = Trim(text);
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view token = Trim(text.substr(0, comma));
    // ParseHex32 would take up to eight digits, so the limit of two is what keeps the cast to a
    // byte from losing any.
    if (token.empty() || token.size() > 2) return std::nullopt;
    std::optional<DWORD> byte = ParseHex32(token);
    if (!byte) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*byte));
    if (comma == std::string_view::npos) break;
    text = Trim(text.substr(comma + 1));
  }
  return bytes;
}

struct ParsedData {
  DWORD type;
  std::vector<uint8_t> data;
};

// The first characters select the form: a quote for a string, "dword:" for a number, "hex" for raw
// bytes with an optional type. Anything else gives nullopt, and the caller then skips the value.
std::optional<ParsedData> ParseData(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '"') {
    std::optional<std::string> s = ParseQuoted(text);
    // Text after the closing quote rejects the value as a whole.
    if (!s || !Trim(text).empty()) return std::nullopt;
    std::vector<uint8_t> data(s->begin(), s->end());
    // The terminator is part of the stored data although the file does not show it;
    // SerializeRegFile drops it again.
    data.push_back(0);
    return ParsedData{REG_SZ, std::move(data)};
  }
  if (StartsWithNoCase(text, "dword:")) {
    std::optional<DWORD> v = ParseHex32(Trim(text.substr(6)));
    if (!v) return std::nullopt;
    std::vector<uint8_t> data(4);
    // Lowest byte first, whatever the host's byte order: dword:0000000a is stored as 0a 00 00 00.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<uint8_t>(*v >> (8 * i));
    return ParsedData{REG_DWORD, std::move(data)};
  }
  if (StartsWithNoCase(text, "hex")) {
    text.remove_prefix(3);
    DWORD type = REG_BINARY;
    if (!text.empty() && text.front() == '(') {
      size_t close = text.find(')');
      if (close == std::string_view::npos) return std::nullopt;
      // The type number is itself hexadecimal, so hex(b) means type 11. Empty parentheses fail in
      // ParseHex32.
      std::optional<DWORD> t = ParseHex32(text.substr(1, close - 1));
      if (!t) return std::nullopt;
      type = *t;
      text.remove_prefix(close + 1);
    }
    if (text.empty() || text.front() != ':') return std::nullopt;
    std::optional<std::vector<uint8_t>> bytes = ParseHexBytes(text.substr(1));
    if (!bytes) return std::nullopt;
    return ParsedData{type, std::move(*bytes)};
  }
  return std::nullopt;
}

// The inverse of ParseQuoted. Line breaks pass through unchanged, so callers must keep them out of
// the text.
std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Tells whether a REG_SZ survives the quoted form. The emptiness test must come first, because
// back() needs an element; the final NUL is left out of the scan since the parser adds it back.
bool QuotableString(const std::vector<uint8_t>& data) {
  if (data.empty() || data.back() != 0) return false;
  return std::none_of(data.begin(), data.end() - 1,
                      [](uint8_t b) { return b == 0 || b == '\r' || b == '\n'; });
}

constexpr char kDigits[] = "0123456789abcdef";

// Lower-case hex of at least minDigits digits.
std::string ToHex(DWORD value, int minDigits) {
  std::string out;
  // Digits come out lowest first, hence the insertion at the front. With a minimum of 1, zero
  // still gives "0"; with 8, ten gives "0000000a".
  for (int i = 0; value != 0 || i < minDigits; ++i, value >>= 4) out.insert(out.begin(), kDigits[value & 15]);
  return out;
}

void AppendHex(std::string& out, std::string_view prefix, const std::vector<uint8_t>& data) {
  size_t column = prefix.size();
  out += prefix;
  for (size_t i = 0; i < data.size(); ++i) {
    // A byte takes up to three columns with its comma. A continuation line starts at column 2 and
    // so holds 25 bytes: after them the column is 77, and 77 + 3 exceeds 78. The break falls
    // before a byte that is still to come, so no backslash is left at the end of the value.
    if (column + 3 > 78) {  // wrap as regedit does, continuing with a backslash
      out += "\\\n  ";
      column = 2;
    }
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
    column += 2;
    if (i + 1 < data.size()) {
      out += ',';
      ++column;
    }
  }
}

}  // namespace

bool RegNameEquals(std::string_view a, std::string_view b) {
  // Equal sizes are required before the loop, which indexes both strings with one counter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool RegIsValidPath(std::string_view path) {
  if (path.empty() || path.find_first_of("\r\n") != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    // The first test catches a leading or doubled backslash, the second a trailing one: in "A\"
    // the search resumes at 2, the size of the path.
    if (end == start || start == path.size()) return false;  // empty component
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string RegLimitText(RegLimit limit, const RegLimits& limits) {
  switch (limit) {
    case RegLimit::kTooManyKeys:
      return "more than " + std::to_string(limits.maxKeys) + " keys";
    case RegLimit::kTooDeep:
      return "a key more than " + std::to_string(limits.maxDepth) + " levels deep";
    case RegLimit::kNone:
      break;
  }
  return {};
}

size_t RegPathDepth(std::string_view path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '\\')); }

size_t RegHive::FoldHash::operator()(std::string_view s) const {
  // FNV-1a over the lower-cased bytes.
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    h ^= static_cast<unsigned char>(Lower(c));
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

RegKeyNode* RegHive::Find(std::string_view path) {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : &keys_[it->second];
}

const RegKeyNode* RegHive::Find(std::string_view path) const {
  return const_cast<RegHive*>(this)->Find(path);
}

const std::vector<size_t>* RegHive::ChildrenOf(std::string_view parent) const {
  if (parent.find('\\') == std::string_view::npos) {
    for (const auto& [root, kids] : roots_) {
      if (RegNameEquals(root, parent)) return &kids;
    }
    return nullptr;
  }
  auto it = index_.find(parent);
  return it == index_.end() ? nullptr : &kids_[it->second];
}

// Appends a key whose parent key, unless its parent is a root, is indexed already. A root may
// have a node of its own (for its values); its children are listed with the root either way.
size_t RegHive::Append(std::string_view path) {
  const size_t at = keys_.size();
  keys_.push_back(RegKeyNode{std::string(path), {}});
  kids_.emplace_back();
  index_.emplace(keys_.back().path, at);
  const size_t sep = path.rfind('\\');
  if (sep == std::string_view::npos) return at;
  const std::string_view parent = path.substr(0, sep);
  if (parent.find('\\') == std::string_view::npos) {
    auto root = std::find_if(roots_.begin(), roots_.end(), [&](const auto& r) { return RegNameEquals(r.first, parent); });
    if (root == roots_.end()) {
      roots_.emplace_back(std::string(parent), std::vector<size_t>{});
      root = roots_.end() - 1;
    }
    root->second.push_back(at);
  } else if (auto it = index_.find(parent); it != index_.end()) {
    kids_[it->second].push_back(at);
  }
  return at;
}

RegKeyNode* RegHive::Add(std::string_view path, bool* created, RegLimit* exceeded) {
  if (created) *created = false;
  if (exceeded) *exceeded = RegLimit::kNone;
  if (RegKeyNode* existing = Find(path)) return existing;
  const size_t first = path.find('\\');
  if (RegPathDepth(path) > limits_.maxDepth) {
    if (exceeded) *exceeded = RegLimit::kTooDeep;
    return nullptr;
  }
  // The nearest ancestor that exists, looked for from below: a file lists a parent before its
  // children, so this is usually the first look, and each miss is a key to be made.
  size_t missingFrom = path.size();  // end of the highest missing ancestor
  size_t missing = 1;
  for (size_t sep = path.rfind('\\'); first != std::string_view::npos && sep != first;
       sep = path.rfind('\\', sep - 1)) {
    if (index_.find(path.substr(0, sep)) != index_.end()) break;
    missingFrom = sep;
    ++missing;
  }
  if (keys_.size() + missing > limits_.maxKeys) {
    if (exceeded) *exceeded = RegLimit::kTooManyKeys;
    return nullptr;
  }
  for (size_t sep = missingFrom; sep != path.size(); sep = std::min(path.find('\\', sep + 1), path.size())) {
    Append(path.substr(0, sep));
  }
  const size_t at = Append(path);
  if (created) *created = true;
  return &keys_[at];
}

bool RegHive::HasChildren(std::string_view path) const {
  const std::vector<size_t>* kids = ChildrenOf(path);
  return kids != nullptr && !kids->empty();
}

std::vector<std::string> RegHive::Children(std::string_view path) const {
  std::vector<std::string> names;
  const std::vector<size_t>* kids = ChildrenOf(path);
  if (kids == nullptr) return names;
  names.reserve(kids->size());
  for (size_t at : *kids) {
    const std::string& child = keys_[at].path;
    names.push_back(child.substr(child.rfind('\\') + 1));
  }
  return names;
}

void RegHive::Reindex() {
  std::vector<RegKeyNode> keys = std::move(keys_);
  keys_.clear();
  index_.clear();
  kids_.clear();
  roots_.clear();
  keys_.reserve(keys.size());
  kids_.reserve(keys.size());
  // Ancestors come before their keys, so each key's parent is indexed when it is appended.
  for (RegKeyNode& key : keys) {
    const size_t at = Append(key.path);
    keys_[at].values = std::move(key.values);
  }
}

void RegHive::RemoveTree(std::string_view path, bool keepSelf) {
  const std::string self(path);  // `path` may point into a node about to go
  const size_t before = keys_.size();
  std::erase_if(keys_, [&](const RegKeyNode& k) {
    return IsBelow(k.path, self) || (!keepSelf && RegNameEquals(k.path, self));
  });
  if (keys_.size() != before) Reindex();
  if (keepSelf) {
    if (RegKeyNode* key = Find(self)) key->values.clear();
  }
}

// An empty name finds the default value, which is stored under that name.
RegValue* RegHive::FindValue(RegKeyNode& key, std::string_view name) {
  for (RegValue& v : key.values) {
    if (RegNameEquals(v.name, name)) return &v;
  }
  return nullptr;
}

const RegValue* RegHive::FindValue(const RegKeyNode& key, std::string_view name) {
  return FindValue(const_cast<RegKeyNode&>(key), name);
}

void RegHive::SetValue(RegKeyNode& key, std::string_view name, DWORD type,
                       std::vector<uint8_t> data) {
  // An existing value keeps its place in the list as well, so rewriting it does not reorder the
  // file.
  if (RegValue* v = FindValue(key, name)) {
    v->type = type;
    v->data = std::move(data);
  } else {
    key.values.push_back(RegValue{std::string(name), type, std::move(data)});
  }
}

bool RegHive::RemoveValue(RegKeyNode& key, std::string_view name) {
  return std::erase_if(key.values, [&](const RegValue& v) { return RegNameEquals(v.name, name); }) >
         0;
}

RegHive ParseRegFile(std::string_view text, const RegLimits& limits, RegParseError* error) {
  if (error) *error = {};
  RegHive hive(limits);
  RegKeyNode* current = nullptr;
  bool firstLine = true;
  size_t pos = 0;
  size_t lineNumber = 0;
  auto nextLine = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    ++lineNumber;
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    return true;
  };
  std::string_view raw;
  while (nextLine(raw)) {
    std::string_view line = Trim(raw);
    if (firstLine) {
      firstLine = false;
      if (line.starts_with("\xEF\xBB\xBF")) line = Trim(line.substr(3));
      if (line == "REGEDIT4") continue;
    }
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      current = nullptr;  // until this header proves good, following values have no key
      if (line.back() != ']' || line.size() < 3 || line[1] == '-') continue;
      std::string_view path = line.substr(1, line.size() - 2);
      if (!RegIsValidPath(path)) continue;
      RegLimit exceeded = RegLimit::kNone;
      current = hive.Add(path, nullptr, &exceeded);
      if (exceeded != RegLimit::kNone) {
        // Part of a file is not its settings: none of it is taken.
        if (error) *error = {exceeded, lineNumber};
        return RegHive(limits);
      }
      continue;
    }
    // A value line: a name, "=" and the data. Hex data may continue over lines ending in a
    // backslash; those are consumed even under a skipped header.
    std::string name;
    std::string_view rest = line;
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else if (std::optional<std::string> quoted = ParseQuoted(rest)) {
      name = std::move(*quoted);
    } else {
      continue;
    }
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') continue;
    rest = Trim(rest.substr(1));
    std::string joined;
    if (StartsWithNoCase(rest, "hex") && rest.back() == '\\') {
      joined.assign(rest.substr(0, rest.size() - 1));
      std::string_view more;
      while (nextLine(more)) {
        more = Trim(more);
        const bool continues = !more.empty() && more.back() == '\\';
        joined.append(continues ? more.substr(0, more.size() - 1) : more);
        if (!continues) break;
      }
      rest = joined;
    }
    if (current == nullptr) continue;
    std::optional<ParsedData> parsed = ParseData(rest);
    if (!parsed) continue;
    RegHive::SetValue(*current, name, parsed->type, std::move(parsed->data));
  }
  return hive;
}

// Writes keys and values in stored order, so reading a file and writing it back keeps its
// sequence.
std::string SerializeRegFile(const RegHive& hive) {
  std::string out = "REGEDIT4\n";
  for (const RegKeyNode& key : hive.Keys()) {
    out += "\n[";
    out += key.path;
    out += "]\n";
    for (const RegValue& v : key.values) {
      // Built by appends: g++ 12 warns falsely (-Wrestrict) on "\"" + std::string at -O2.
      std::string prefix;
      if (v.name.empty()) {
        prefix = "@=";
      } else {
        prefix += '"';
        prefix += Escape(v.name);
        prefix += "\"=";
      }
      if (v.type == REG_SZ && QuotableString(v.data)) {
        out += prefix;
        out += '"';
        out += Escape(std::string_view(reinterpret_cast<const char*>(v.data.data()),
                                       v.data.size() - 1));
        out += '"';
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // Reached only with exactly four bytes; a REG_DWORD of another size goes out as hex(4)
        // below and keeps its bytes.
        DWORD value = static_cast<DWORD>(v.data[0]) | static_cast<DWORD>(v.data[1]) << 8 |
                      static_cast<DWORD>(v.data[2]) << 16 | static_cast<DWORD>(v.data[3]) << 24;
        out += prefix;
        out += "dword:";
        out += ToHex(value, 8);
      } else if (v.type == REG_BINARY) {
        AppendHex(out, prefix + "hex:", v.data);
      } else {
        AppendHex(out, prefix + "hex(" + ToHex(v.type, 1) + "):", v.data);
      }
      out += '\n';
    }
  }
  return out;
}
