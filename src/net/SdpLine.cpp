/*
 * Cuts SDP text into lines and picks words, numbers, parameters, hex and Base64 out of them. Text
 * results are views into the caller's text, which must outlive them. Consume and the Scan
 * functions take the remaining text by reference and move its start forward, so a line is read by
 * chaining them. A number scan that fails takes nothing but leading blanks.
 */
#include "net/SdpLine.h"

#include <charconv>

namespace sdp {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(c) || c == '+' || c == '/';
}

void SkipBlanks(std::string_view& s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
}

}  // namespace

LineReader::LineReader(std::string_view text) : text_(text.substr(0, text.find('\0'))) {
  if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

std::optional<std::string_view> LineReader::Next() {
  if (pos_ >= text_.size()) return std::nullopt;
  size_t end = text_.find_first_of("\r\n", pos_);
  if (end == std::string_view::npos) end = text_.size();
  std::string_view line = text_.substr(pos_, end - pos_);
  // Skipping the whole run makes CR LF one line end and drops blank lines. A text that begins with
  // a line break still yields one empty line, which IsValidLine accepts.
  pos_ = text_.find_first_not_of("\r\n", end);
  if (pos_ == std::string_view::npos) pos_ = text_.size();
  return line;
}

bool IsValidLine(std::string_view line) {
  return line.empty() || (line.size() >= 2 && line[1] == '=' && line[0] >= 'a' && line[0] <= 'z');
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view TrimBlanks(std::string_view s) {
  SkipBlanks(s);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool Consume(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

std::string_view ScanToken(std::string_view& s) {
  SkipBlanks(s);
  size_t n = 0;
  while (n < s.size() && !IsBlank(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

std::optional<int64_t> ScanInt(std::string_view& s) {
  SkipBlanks(s);
  std::string_view t = s;
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !IsDigit(t.front())) return std::nullopt;
  uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  // Refusing magnitudes above INT64_MAX makes the negation below free of overflow; the one value
  // lost is INT64_MIN.
  if (ec != std::errc() || magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // Counted from s, not t, so the sign is taken too: "-12,5" gives -12 and leaves ",5".
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  int64_t v = static_cast<int64_t>(magnitude);
  return negative ? -v : v;
}

std::optional<double> ScanDouble(std::string_view& s) {
  SkipBlanks(s);
  std::string_view t = s;
  if (!t.empty() && t.front() == '+') {  // from_chars takes no "+"
    t.remove_prefix(1);
    // Without this "+-1" would pass as -1, since from_chars accepts the minus.
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  double v = 0.0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (ec != std::errc()) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return v;
}

std::vector<uint8_t> DecodeHex(std::string_view hex, bool* oddDigit) {
  std::vector<uint8_t> out;
  size_t n = 0;
  while (n < hex.size() && HexValue(hex[n]) >= 0) ++n;
  out.reserve(n / 2);
  // "4D0" gives the single byte 0x4D, and the lone 0 sets oddDigit.
  for (size_t i = 0; i + 1 < n; i += 2) {
    out.push_back(static_cast<uint8_t>(HexValue(hex[i]) << 4 | HexValue(hex[i + 1])));
  }
  if (oddDigit != nullptr) *oddDigit = (n % 2) != 0;
  return out;
}

std::optional<std::string_view> FindParam(std::string_view params, std::string_view name) {
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view item = params.substr(0, semi);
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    // Cut at the first "=", so the "=" padding of a Base64 value stays in the value. Items without
    // "=" are skipped, and the first match wins.
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = TrimBlanks(item.substr(0, eq));
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      char a = key[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return TrimBlanks(item.substr(eq + 1));
  }
  return std::nullopt;
}

bool IsBase64Text(std::string_view s) {
  size_t n = s.size();
  size_t pad = 0;
  while (pad < 2 && n > 0 && s[n - 1] == '=') {
    --n;
    ++pad;
  }
  // Padding is optional but must fill a group of four when present: "QUI" and "QUI=" pass, "QQ="
  // does not. Empty text passes as well, which callers have to allow for.
  if (pad > 0 && (n + pad) % 4 != 0) return false;
  if (n % 4 == 1) return false;  // a lone final character holds no byte
  for (size_t i = 0; i < n; ++i) {
    if (!IsBase64Char(s[i])) return false;
  }
  return true;
}

}  // namespace sdp
