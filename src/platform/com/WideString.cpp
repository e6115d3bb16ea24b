/*
 * Converts between UTF-8 and wide text with one code point per wchar_t, replacing what is
 * malformed instead of failing. Both directions share one test for valid code points, so neither
 * emits a surrogate or a value past the Unicode limit.
 */
#include "platform/com/WideString.h"

#include <algorithm>
#include <cstdint>

namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }
}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<uint8_t>(text[i]);
    int extra;
    char32_t c;
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1, c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2, c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3, c = b0 & 0x07;
    } else {
      // A stray continuation byte, or a lead such as C0, C1 or F5 that no valid sequence uses,
      // costs one replacement.
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= text.size() || (static_cast<uint8_t>(text[j]) & 0xC0) != 0x80) break;
      // Each byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
      c = (c << 6) | (static_cast<uint8_t>(text[j]) & 0x3F);
    }
    const bool complete = j == i + 1 + static_cast<size_t>(extra);
    // Overlong forms are refused by their minimum value.
    const char32_t minimum = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    out.push_back(static_cast<wchar_t>(complete && c >= minimum && IsScalar(c) ? c : kReplacement));
    // After a broken sequence, decoding resumes at the byte that broke it: E2 82 41 gives U+FFFD
    // and then 'A'.
    i = complete ? j : std::max(j, i + 1);
  }
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    char32_t c = static_cast<char32_t>(w);
    // Replaced before the length is chosen, so U+FFFD takes the three-byte branch: EF BF BD.
    if (!IsScalar(c)) c = kReplacement;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}
