/*
 * Finds headers in the raw text of an RTSP message and turns their values into typed results, and
 * writes npt times for the other direction. The path runs from the end of the header block,
 * through a line by line lookup by name, to the parser for that header's value. The parsers share
 * the same small steps: split at separators outside quotes, cut each piece into name and value,
 * then convert numbers strictly, so that trailing junk fails instead of being ignored. Nothing is
 * kept between calls. Header lookups return views into the caller's message, which must outlive
 * them, while the parsed structures hold copies of their text.
 */
#include "rtsp/RTSPHeaders.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace rtsp {
namespace {

// ASCII only and independent of the locale: bytes above 127 pass unchanged, also where char is
// signed.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Calls f(value) for each header line called `name`; f returns false to stop.
template <typename F>
void VisitHeaders(std::string_view message, std::string_view name, F&& f) {
  // The search starts after the first newline, so the request or status line is never taken for a
  // header; a text without a newline has no headers.
  size_t lineEnd = message.find('\n');
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 1;
    lineEnd = message.find('\n', start);
    std::string_view line =
        message.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return;  // the blank line: the body is not searched
    // The size test comes first because it guards the index. The colon must directly follow the
    // name, so looking for "Session" does not match "Session-Id: 5".
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithNoCase(line, name)) {
      if (!f(Trim(line.substr(name.size() + 1)))) return;
    }
  }
}

// One "name[=value]" parameter of a ';'-separated list; quotes are kept out of the value.
struct Param {
  std::string_view name;
  std::string_view value;
  bool hasValue = false;
};

// Splits at `sep` outside double quotes.
std::vector<std::string_view> SplitOutsideQuotes(std::string_view s, char sep) {
  // The result holds at least one piece, even for empty input, which is why callers take front()
  // without a check. Empty pieces are kept, and an unclosed quote makes the rest one piece.
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') quoted = !quoted;
    else if (s[i] == sep && !quoted) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

Param SplitParam(std::string_view part) {
  Param p;
  part = Trim(part);
  size_t eq = part.find('=');
  p.name = Trim(part.substr(0, eq));
  if (eq != std::string_view::npos) {
    p.hasValue = true;
    std::string_view v = Trim(part.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    p.value = v;
  }
  return p;
}

// Takes "5000-5001" or a lone "5000", which leaves second at its default. Port 0 or a malformed
// half rejects the whole range.
std::optional<PortRange> ParsePortRange(std::string_view v) {
  PortRange r;
  size_t dash = v.find('-');
  auto first = ParseDecimal(v.substr(0, dash), 65535);
  if (!first || *first == 0) return std::nullopt;
  r.first = static_cast<int32_t>(*first);
  if (dash != std::string_view::npos) {
    auto second = ParseDecimal(v.substr(dash + 1), 65535);
    if (!second || *second == 0) return std::nullopt;
    r.second = static_cast<int32_t>(*second);
  }
  return r;
}

std::optional<ChannelPair> ParseChannels(std::string_view v) {
  size_t dash = v.find('-');
  auto rtp = ParseDecimal(v.substr(0, dash), 255);
  if (!rtp) return std::nullopt;
  // A lone channel implies the next one for RTCP: "4" gives 4 and 5. A lone "255" would give 256,
  // which no longer fits one byte, and is rejected below.
  uint64_t rtcp = *rtp + 1;
  if (dash != std::string_view::npos) {
    auto second = ParseDecimal(v.substr(dash + 1), 255);
    if (!second) return std::nullopt;
    rtcp = *second;
  }
  if (rtcp > 255) return std::nullopt;
  return ChannelPair{static_cast<int32_t>(*rtp), static_cast<int32_t>(rtcp)};
}

std::optional<uint32_t> ParseHex32(std::string_view v) {
  // Eight hex digits fill 32 bits. A "0x" prefix is refused, as from_chars stops at the x.
  if (v.empty() || v.size() > 8) return std::nullopt;
  uint32_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 16);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// npt-time: "now", seconds with an optional fraction, or h:mm:ss[.frac].
std::optional<double> ParseNptTime(std::string_view t) {
  auto seconds = [](std::string_view s) -> std::optional<double> {
    size_t dot = s.find('.');
    std::string_view whole = s.substr(0, dot);
    // The digits are checked before the conversion because from_chars for doubles would also take
    // a minus sign, "inf" or "nan".
    if (whole.empty() || !std::all_of(whole.begin(), whole.end(), IsDigit)) return std::nullopt;
    if (dot != std::string_view::npos) {
      std::string_view frac = s.substr(dot + 1);
      if (!std::all_of(frac.begin(), frac.end(), IsDigit)) return std::nullopt;
    }
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
  };
  size_t c1 = t.find(':');
  if (c1 == std::string_view::npos) return seconds(t);
  size_t c2 = t.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  auto h = ParseDecimal(t.substr(0, c1), 1u << 30);
  auto m = ParseDecimal(t.substr(c1 + 1, c2 - c1 - 1), 59);
  auto s = seconds(t.substr(c2 + 1));
  // Minutes need exactly two digits and at most 59; seconds have no such bound. "1:02:03.5" gives
  // 3600 + 120 + 3.5 = 3723.5, while "1:2:03" is refused.
  if (!h || !m || !s || c2 - c1 - 1 != 2) return std::nullopt;
  return static_cast<double>(*h) * 3600.0 + static_cast<double>(*m) * 60.0 + *s;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Returns the index just past the blank line, or npos while it has not arrived; bare LF and CRLF
// may be mixed. The match begins at the newline that ends the last header line, so a caller
// resuming with more data must step back two bytes: "A\r\n\r" resumed at 4 would miss the end, at
// 2 it finds it.
size_t FindHeaderEnd(std::string_view text, size_t from) {
  for (size_t i = text.find('\n', from); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// The first match wins. A header present with an empty value gives an empty view, which differs
// from no result.
std::optional<std::string_view> FindHeader(std::string_view message, std::string_view name) {
  std::optional<std::string_view> found;
  VisitHeaders(message, name, [&](std::string_view v) {
    found = v;
    return false;
  });
  return found;
}

std::vector<std::string_view> FindHeaders(std::string_view message, std::string_view name) {
  std::vector<std::string_view> found;
  VisitHeaders(message, name, [&](std::string_view v) {
    found.push_back(v);
    return true;
  });
  return found;
}

// The whole text must be digits; signs, blanks and trailing characters fail, as does a value that
// overflows 64 bits or exceeds max.
std::optional<uint64_t> ParseDecimal(std::string_view digits, uint64_t max) {
  if (digits.empty() || !IsDigit(digits.front())) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (ec != std::errc() || p != digits.data() + digits.size() || v > max) return std::nullopt;
  return v;
}

TransportInfo ParseTransport(std::string_view value) {
  TransportInfo t;
  // Only the first of several comma-separated transports is read.
  std::string_view first = SplitOutsideQuotes(value, ',').front();
  std::vector<std::string_view> parts = SplitOutsideQuotes(first, ';');
  t.protocol = std::string(Trim(parts.front()));
  for (size_t i = 1; i < parts.size(); ++i) {
    Param p = SplitParam(parts[i]);
    if (EqualsNoCase(p.name, "unicast")) t.unicast = true;
    else if (EqualsNoCase(p.name, "multicast")) t.multicast = true;
    else if (EqualsNoCase(p.name, "interleaved")) {
      // Set even when the channels do not parse, so a caller can tell a malformed parameter from
      // an absent one.
      t.hasInterleaved = true;
      t.interleaved = ParseChannels(p.value);
    } else if (EqualsNoCase(p.name, "server_port")) t.serverPort = ParsePortRange(p.value);
    else if (EqualsNoCase(p.name, "client_port")) t.clientPort = ParsePortRange(p.value);
    else if (EqualsNoCase(p.name, "port")) t.port = ParsePortRange(p.value);
    else if (EqualsNoCase(p.name, "source")) t.source = std::string(p.value);
    else if (EqualsNoCase(p.name, "destination")) t.destination = std::string(p.value);
    else if (EqualsNoCase(p.name, "ssrc")) t.ssrc = ParseHex32(p.value);
  }
  return t;
}

std::optional<SessionInfo> ParseSession(std::string_view value) {
  // The id ends at the first ";", quotes or not: it is echoed as it stands.
  const size_t semicolon = value.find(';');
  SessionInfo s;
  std::string_view id = Trim(value.substr(0, semicolon));
  if (id.empty()) return std::nullopt;
  // Blanks and control characters inside the id reject the header, since the id is later written
  // into requests, where a stray CR would break the line.
  for (char c : id)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
  s.id = std::string(id);
  if (semicolon == std::string_view::npos) return s;
  for (std::string_view part : SplitOutsideQuotes(value.substr(semicolon + 1), ';')) {
    Param p = SplitParam(part);
    if (EqualsNoCase(p.name, "timeout")) {
      // A malformed or too large timeout is skipped and the session still counts, leaving the
      // default keep-alive interval to apply.
      if (auto v = ParseDecimal(p.value, UINT32_MAX)) s.timeoutSec = static_cast<uint32_t>(*v);
    }
  }
  return s;
}

int32_t KeepAliveIntervalMs(std::optional<uint32_t> timeoutSec) {
  if (!timeoutSec) return kDefaultKeepAliveMs;
  // Half the timeout less one second: 60 s gives 29000 ms. The sum is done in 64 bits because a
  // large timeout times 1000 overflows 32. Timeouts below 4 s would give less than 1000, even
  // negative values, and are raised to it; those above 7202 s are held at one hour.
  int64_t ms = static_cast<int64_t>(*timeoutSec) * 1000 / 2 - 1000;
  return static_cast<int32_t>(std::clamp<int64_t>(ms, 1000, 3600000));
}

std::vector<RtpInfoEntry> ParseRtpInfo(std::string_view value) {
  std::vector<RtpInfoEntry> entries;
  for (std::string_view entry : SplitOutsideQuotes(value, ',')) {
    RtpInfoEntry e;
    // Set by any known parameter, even one whose number fails to parse, so such an entry is kept
    // without that number. Empty pieces, as after a trailing comma, are dropped.
    bool any = false;
    for (std::string_view part : SplitOutsideQuotes(entry, ';')) {
      Param p = SplitParam(part);
      if (EqualsNoCase(p.name, "url")) {
        e.url = std::string(p.value);
        any = true;
      } else if (EqualsNoCase(p.name, "seq")) {
        if (auto v = ParseDecimal(p.value, UINT32_MAX)) e.seq = static_cast<uint32_t>(*v);
        any = true;
      } else if (EqualsNoCase(p.name, "rtptime")) {
        if (auto v = ParseDecimal(p.value, UINT32_MAX)) e.rtptime = static_cast<uint32_t>(*v);
        any = true;
      }
    }
    if (any) entries.push_back(std::move(e));
  }
  return entries;
}

// "npt=10-20" fills both ends, "npt=10-" leaves end at its default, "npt=-20" leaves start at its
// default, and "npt=-" is refused. "now" is accepted only as the start and marks the range live.
// Whether start lies before end is not checked.
std::optional<NptRange> ParseRange(std::string_view value) {
  std::string_view unit = Trim(SplitOutsideQuotes(value, ';').front());
  Param p = SplitParam(unit);
  if (!EqualsNoCase(p.name, "npt") || !p.hasValue) return std::nullopt;
  size_t dash = p.value.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view from = Trim(p.value.substr(0, dash));
  std::string_view to = Trim(p.value.substr(dash + 1));
  NptRange r;
  if (EqualsNoCase(from, "now")) {
    r.live = true;
  } else if (!from.empty()) {
    auto s = ParseNptTime(from);
    if (!s) return std::nullopt;
    r.start = *s;
  } else if (to.empty()) {
    return std::nullopt;
  }
  if (!to.empty()) {
    auto e = ParseNptTime(to);
    if (!e) return std::nullopt;
    r.end = *e;
  }
  return r;
}

std::string FormatNpt(double seconds) {
  // The largest double has 309 digits before the point, so 400 bytes hold any value with its sign
  // and three decimals. to_chars writes a point whatever the locale: 12.5 becomes "12.500".
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 3);
  if (ec != std::errc()) return "0.000";
  return std::string(buf, p);
}

}  // namespace rtsp
