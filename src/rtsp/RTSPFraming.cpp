/*
 * Looks at the head of a buffered RTSP control stream and tells what stands there and how many
 * bytes it takes, leaving the buffer itself alone. ScanMessage separates the cases by their first
 * bytes and passes a recognised start line to ScanMessageBody, which finds the blank line and adds
 * the Content-Length. A head that fits a known form but is cut short gives kNeedMore, so the
 * caller appends bytes and calls again with the returned resumeAt. No state is kept between calls.
 */
#include "rtsp/RTSPFraming.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "rtsp/RTSPHeaders.h"

namespace rtsp {
namespace {

enum class Match { kNo, kMaybe, kYes };

bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// Compares only as many bytes as both sides have, so a short buffer that agrees so far counts as a
// match. Callers must check the size before they rely on the whole word.
bool PrefixOf(std::span<const uint8_t> bytes, const char* word, size_t wordLen) {
  size_t n = std::min(bytes.size(), wordLen);
  return std::memcmp(bytes.data(), word, n) == 0;
}

// "METHOD SP URI SP RTSP/d.d CRLF", checked as far as the bytes go. lineEnd is set past the LF.
Match MatchRequestLine(std::span<const uint8_t> b, size_t maxLine, size_t& lineEnd) {
  // Running out at n means kMaybe only when the buffer ended there. When maxLine cut it, more
  // bytes would not help and the line is refused.
  const size_t n = std::min(b.size(), maxLine);
  size_t i = 0;
  if (!IsUpper(b[0])) return Match::kNo;
  while (i < n && i <= 32 && (IsUpper(b[i]) || IsDigit(b[i]) || b[i] == '_' || b[i] == '-')) ++i;
  // A method has at most 32 characters: a 33rd one leaves i at 33, which fails here or in the next
  // test.
  if (i == n) return n == b.size() && i <= 32 ? Match::kMaybe : Match::kNo;
  if (b[i] != ' ' || i > 32) return Match::kNo;
  size_t uriStart = ++i;
  while (i < n && b[i] > 0x20 && b[i] < 0x7F) ++i;
  if (i == n) return n == b.size() ? Match::kMaybe : Match::kNo;
  if (b[i] != ' ' || i == uriStart) return Match::kNo;
  ++i;
  static constexpr char kVersion[] = "RTSP/";
  for (size_t k = 0; k < 5; ++k, ++i) {
    if (i == n) return n == b.size() ? Match::kMaybe : Match::kNo;
    if (b[i] != static_cast<uint8_t>(kVersion[k])) return Match::kNo;
  }
  // digits "." digits, then CR LF (or a bare LF)
  int part = 0;
  // Restarts after the dot, so both parts need one to three digits: "1.0" passes, "1." followed by
  // CR does not.
  size_t digits = 0;
  for (; i < n; ++i) {
    uint8_t c = b[i];
    if (IsDigit(c) && digits < 3) {
      ++digits;
    } else if (c == '.' && part == 0 && digits > 0) {
      part = 1;
      digits = 0;
    } else if (part == 1 && digits > 0 && (c == '\r' || c == '\n')) {
      if (c == '\r') {
        if (i + 1 == n) return n == b.size() ? Match::kMaybe : Match::kNo;
        if (b[i + 1] != '\n') return Match::kNo;
        ++i;
      }
      lineEnd = i + 1;
      return Match::kYes;
    } else {
      return Match::kNo;
    }
  }
  return n == b.size() ? Match::kMaybe : Match::kNo;
}

ScanResult Error(FramingError e) {
  ScanResult r;
  r.kind = ItemKind::kError;
  r.error = e;
  return r;
}

// A response or request whose start line is known: header block, then Content-Length body.
ScanResult ScanMessageBody(std::span<const uint8_t> b, ItemKind kind, const FramingLimits& limits, size_t resume) {
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  size_t end = FindHeaderEnd(text, std::min(resume, text.size()));
  ScanResult r;
  if (end == std::string_view::npos) {
    if (text.size() > limits.maxHeaderBytes) return Error(FramingError::kHeaderTooLarge);
    // The terminator may be split between two reads, so the last two bytes are searched again:
    // with 100 bytes buffered the next search starts at 98.
    r.resumeAt = text.size() >= 2 ? text.size() - 2 : 0;
    return r;
  }
  if (end > limits.maxHeaderBytes) return Error(FramingError::kHeaderTooLarge);
  size_t body = 0;
  if (auto cl = FindHeader(text.substr(0, end), "Content-Length")) {
    // Checked before parsing, so that a sign or a letter is reported as malformed and not as a
    // body that is too large.
    if (cl->empty() || !std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Error(FramingError::kBadContentLength);
    auto v = ParseDecimal(*cl, limits.maxBodyBytes);
    if (!v) return Error(FramingError::kBodyTooLarge);
    body = static_cast<size_t>(*v);
  }
  // For a header block of 50 bytes ending in CR LF, resumeAt becomes 47, the LF that ends the last
  // header line.
  if (text.size() - end < body) {
    // Resume at the terminator's LF so the header end is found at once next time.
    r.resumeAt = end - (text[end - 2] == '\r' ? 3 : 2);
    return r;
  }
  r.kind = kind;
  r.headerLength = end;
  r.length = end + body;
  return r;
}

}  // namespace

ScanResult ScanMessage(std::span<const uint8_t> b, const FramingLimits& limits, int32_t echoLength, size_t resume) {
  ScanResult r;
  if (b.empty()) return r;
  if (b[0] == '$') {
    if (b.size() < 4) return r;
    r.kind = ItemKind::kFrame;
    r.length = 4;
    r.channel = b[1];
    // The length is big-endian: 0x05 0xB4 gives 1460. The payload need not be buffered yet.
    r.frameLength = static_cast<uint16_t>((b[2] << 8) | b[3]);
    return r;
  }
  static constexpr uint8_t kEcho[4] = {0x81, 0xC9, 0x00, 0x07};
  if (b[0] == kEcho[0] && echoLength > 4 && echoLength <= 65535 &&
      std::memcmp(b.data(), kEcho, std::min<size_t>(b.size(), 4)) == 0) {
    if (b.size() < 4) return r;
    r.kind = ItemKind::kSkip;
    r.length = static_cast<size_t>(echoLength);
    return r;
  }
  // A lone "R" matches and waits, while "RE" already differs and goes on to the request line
  // check.
  if (PrefixOf(b, "RTSP", 4) || PrefixOf(b, "rtsp", 4)) {
    if (b.size() < 4) return r;
    return ScanMessageBody(b, ItemKind::kResponse, limits, resume);
  }
  size_t lineEnd = 0;
  switch (MatchRequestLine(b, limits.maxLineBytes, lineEnd)) {
    case Match::kMaybe:
      return r;
    case Match::kYes:
      // The search starts no later than needed to see a blank line right after the request line,
      // hence at that line's LF.
      return ScanMessageBody(b, ItemKind::kRequest, limits, std::max(resume, lineEnd - 1));
    case Match::kNo:
      break;
  }
  // Not a message start: drop up to the next "$" or the next line start.
  size_t j = 1;
  while (j < b.size() && b[j] != '$' && b[j - 1] != '\n') ++j;
  // j began at 1, so at least one byte goes and the caller moves on. For "abc\nRTSP" the length is
  // 4.
  r.kind = ItemKind::kSkip;
  r.length = j;
  return r;
}

const char* FramingErrorText(FramingError error) {
  switch (error) {
    case FramingError::kNone:
      return "none";
    case FramingError::kHeaderTooLarge:
      return "header block too large";
    case FramingError::kBodyTooLarge:
      return "body too large";
    case FramingError::kBadContentLength:
      return "invalid Content-Length";
  }
  return "?";
}

}  // namespace rtsp
