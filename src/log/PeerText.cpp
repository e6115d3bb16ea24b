/*
 * Splits text into UTF-8 characters and stray bytes, marking those that must not be passed on raw.
 * CleanPeerText walks the text with NextTextUnit, copying or replacing each unit and moving on by
 * its length; neither keeps state between calls.
 */
#include "log/PeerText.h"

#include <cstdint>

namespace {

bool IsControl(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

TextUnit NextTextUnit(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, IsControl(lead)};
  size_t n = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    min = 0x10000;
  } else {
    return {1, true};
  }
  // A sequence cut short by the end gives up its lead byte alone, so the caller's next unit starts
  // one byte on.
  if (at + n > text.size()) return {1, true};
  // Keeps the lead's payload bits: for n = 3 the mask is 0x0F, so E2 80 AE gives 2, then 0x80,
  // then 0x202E.
  char32_t code = lead & (0xFFu >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[at + k]);
    if ((c & 0xC0) != 0x80) return {1, true};
    code = code << 6 | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are no characters.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {1, true};
  return {n, IsControl(code)};
}

std::string CleanPeerText(std::string_view text, std::string_view replacement, bool keepLineBreaks) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const TextUnit unit = NextTextUnit(text, at);
    const char c = text[at];
    if (!unit.control || (keepLineBreaks && (c == '\r' || c == '\n' || c == '\t'))) {
      out.append(text.substr(at, unit.length));
    } else {
      out.append(replacement);
    }
    at += unit.length;
  }
  return out;
}
