/*
 * Turns the first bytes of an HTTP/1.x response into a status line and a list of fields, and looks
 * fields up by name afterwards. A parse first searches for the empty line that ends the head,
 * within the size cap, and reads no field until that line is there. Nothing is kept between calls,
 * so on kNeedMore the caller appends bytes and parses again from the start. Names keep their
 * spelling; lookups fold ASCII case.
 */
#include "platform/inet/HttpHead.h"

namespace inet {

namespace {

// ASCII only and independent of the locale, so a comparison gives the same answer in every
// process.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == t) return true;
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The end of the head: the index just past the empty line, or npos.
size_t FindHeadEnd(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t lf = bytes.find('\n', at);
    if (lf == std::string_view::npos) return std::string_view::npos;
    std::string_view line = bytes.substr(at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An empty line at the very start ends nothing; ParseHttpHead then refuses the input, by its
    // prefix check or as a bad status line.
    if (line.empty() && at > 0) return lf + 1;
    at = lf + 1;
  }
  return std::string_view::npos;
}

bool ParseStatusLine(std::string_view line, HttpHead& head) {
  // HTTP/1.x SP 3DIGIT SP reason (the reason may be empty, its blank too)
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' || line[8] != ' ')
    return false;
  head.minorVersion = line[7] - '0';
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  head.status = status;
  // "HTTP/1.1 200" (12 characters) and "HTTP/1.1 200 " (13) both give an empty reason; text counts
  // from index 13 on.
  head.reason = std::string(line.size() > 13 ? Trim(line.substr(13)) : std::string_view());
  return true;
}

}  // namespace

std::vector<std::string> HttpHead::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& field : fields)
    if (EqualsNoCase(field.first, name)) out.push_back(field.second);
  return out;
}

std::string HttpHead::Value(std::string_view name) const {
  for (const auto& field : fields)
    if (EqualsNoCase(field.first, name)) return field.second;
  return {};
}

HeadResult ParseHttpHead(std::string_view bytes, HttpHead& head, size_t& headLength) {
  // Both outputs are reset first. After a refusal head may hold the fields read so far, but
  // headLength is still 0.
  head = HttpHead();
  headLength = 0;
  const size_t end = FindHeadEnd(bytes.substr(0, std::min(bytes.size(), kMaxHeadBytes)));
  if (end == std::string_view::npos) {
    if (bytes.size() >= kMaxHeadBytes) return HeadResult::kTooLarge;
    // A status line that cannot become one is refused at once, not after 64 KiB.
    const std::string_view prefix = bytes.substr(0, std::min<size_t>(bytes.size(), 7));
    // Compares only as much as has come: "HTT" may still grow into a status line and waits, "HTX"
    // fails now.
    if (std::string_view("HTTP/1.").substr(0, prefix.size()) != prefix) return HeadResult::kMalformed;
    return HeadResult::kNeedMore;
  }
  const std::string_view text = bytes.substr(0, end);
  if (text.find('\0') != std::string_view::npos) return HeadResult::kMalformed;
  size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    const size_t lf = text.find('\n', at);
    // lf is always found here, because text ends with the newline FindHeadEnd stopped at.
    std::string_view line = text.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (!ParseStatusLine(line, head)) return HeadResult::kMalformed;
      first = false;
      continue;
    }
    if (line.empty()) break;
    if (IsBlank(line.front())) return HeadResult::kMalformed;  // a folded line
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadResult::kMalformed;
    const std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (!IsTchar(c)) return HeadResult::kMalformed;
    if (head.fields.size() >= kMaxFields) return HeadResult::kTooLarge;
    head.fields.emplace_back(std::string(name), std::string(Trim(line.substr(colon + 1))));
  }
  headLength = end;
  return HeadResult::kComplete;
}

}  // namespace inet
