/*
 * Checks the string tables themselves: the English texts word for word, then every translation
 * against the English table, and last the lookup of registered texts by language and id. The
 * helpers reduce a table to a map and a text to its conversions, its encoding and its word counts,
 * so that translations can be compared without knowing the language. The lookup is tested without
 * any fallback, so a text missing from one language shows up as missing.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/win/StringResource.h"
#include "resources/StringTables.h"

namespace {

// Turns a table into a map for comparison. emplace keeps the first text of a repeated id and
// reports the second, so a duplicate fails the calling test instead of vanishing in the map.
std::map<uint32_t, std::string> AsMap(std::span<const StringResourceEntry> entries) {
  std::map<uint32_t, std::string> out;
  for (const StringResourceEntry& e : entries) {
    EXPECT_TRUE(out.emplace(e.id, std::string(e.text)).second) << "id " << e.id << " appears twice";
  }
  return out;
}

// The printf conversions of a text in order ("%i", "%s", ...); "%%" is no conversion.
std::vector<std::string> Conversions(std::string_view text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 1 < text.size() && text[i + 1] == '%') {
      // Steps over the second percent sign too; otherwise "%%d" would be read as a percent sign
      // followed by the conversion "%d".
      ++i;
      continue;
    }
    // Skips flags, width, precision and length to reach the conversion letter. For "%-5ld" at i =
    // 0, end is 4 and the five characters up to "d" are kept. A space counts as a flag, so "100%
    // of" yields "% o".
    const size_t end = text.find_first_not_of("-+ #0123456789.*hlLqjzt", i + 1);
    // A percent sign with no letter after it is kept with the rest of the text, so "50%" yields
    // "%" and still differs from a text without one.
    out.emplace_back(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i + 1));
    if (end == std::string_view::npos) break;
    i = end;
  }
  return out;
}

// Checks the form of the sequences: a lead byte sets the length, and each byte after it must have
// the bits 10 on top. Empty text passes.
bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // 0xE2 shifted right by 4 is 0xE, so three bytes are expected. A continuation byte such as
    // 0x80 in the lead position matches no pattern and gives 0.
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is tested before the inner loop reads ahead, so a sequence cut off at the end of
    // the text is refused without reading past it.
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// Counts occurrences that do not overlap, with case respected. The word must not be empty, or the
// search would never move forward.
size_t Count(std::string_view text, std::string_view word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

}  // namespace

TEST(StringTables, EnglishTableIsTheMessageTable) {
  const std::map<uint32_t, std::string> expected = {
      {1, "TARQ RTP Source Filter Embedded"},
      {2, "Access denied."},
      {3, "Connection lost for the media stream. This may be due to changes made in the TARQ device."},
      {4, "Wrong Username or Password"},
      {5, "Login Failed."},
      {6, "404 - Not found"},
      {7, "Failed to connect to some media sources. Restart to try again."},
      {8, "Could not connect to any media sources."},
      {9, "HTTP Error"},
      {10, "The resource is no longer available."},
      {11, "Server returned HTTP error: %i"},
      {12, "Recording and playback of AAC-only requires version 2.0.12.0 of the TARQ AAC Audio Decoder."},
      {13, "Overlay filter not installed"},
      {14, "Please install the TARQ Overlay Mixer Filter!"},
      {15, "The server %s at %s requires a username and password."},
      {16, "Timeout while waiting on response from server."},
      {17, "Failed to get response from server."},
      {18, "Server returned RTSP error: %i"},
      {19, "Unknown RTSP error."},
      {20, "The maximum number of clients are already connected."},
      {200, "Connection Error"},
      {204, "The requested stream was not found on the server."},
      {205, "The server %s refused the connection on port %i. Check the address and the port."},
      {206, "The server name %s could not be resolved. Check the address."},
      {207, "The server does not support the transport %s (RTSP status 461)."},
      {301, "The stream is unavailable. This might be due to the TARQ device initializing."},
      {304, "Connection Error"},
      {305, "It was not possible to start playing the stream. Check if the stream can be transferred to this PC."},
      {306, "Please install the TARQ AAC Audio Decoder!"},
      {307, "AAC decoder not installed"},
      {308, "The connection was aborted due to untrusted server certificate."},
      {309, "No source for the video stream (%s): it is not played."},
      {310, "No source for the audio stream (%s): it is not played."},
      {311, "No source for the metadata stream (%s): it is not played."},
      {312, "The video stream (%s) gets no output pin and is not played."},
      {313, "The audio stream (%s) gets no output pin and is not played."},
      {314, "The metadata stream (%s) gets no output pin and is not played."},
      {315, "The HTTP proxy refused the connection: check the proxy user name and password."},
      {1033, "Basic authentication is not allowed"},
      {1034, "Tarq Login Dialog"},
      {9000, "Stream Event"},
  };
  // Comparing whole maps makes a missing, an added and a changed text all fail.
  EXPECT_EQ(AsMap(StringTableEnglish()), expected);
}

// Every language has exactly its ids, and every translation keeps what callers and readers rely
// on: the printf conversions in order, the product and component names, protocol words and numbers.
TEST(StringTables, EveryTranslationIsCompleteAndKeepsConversionsAndNames) {
  const std::set<uint16_t> languages = {1033, 4, 1028, 7, 10, 12, 16, 1041, 18, 1046, 25};
  const std::set<uint32_t> everywhere = {1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,
                                         14,  15,  16,  17,  18,  19,  20,  200, 204, 205, 206, 207, 301,
                                         304, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314, 315};
  // These are text ids; that 1033 is also the language id of the English table has no bearing
  // here.
  const std::set<uint32_t> englishAndTaiwanOnly = {1033, 1034, 9000};
  // The words overlap on purpose: a full component name also counts for "TARQ" and "AAC", so both
  // the name as a whole and any further mention are checked.
  const std::vector<std::string_view> keptWords = {"TARQ",    "Tarq", "TARQ AAC Audio Decoder", "TARQ Overlay Mixer Filter",
                                                   "2.0.12.0", "404",  "461",  "AAC",  "HTTP",  "RTSP"};

  const auto english = AsMap(StringTableEnglish());
  // Collects the languages met, to catch a repeated table at once and a missing or unexpected one
  // at the end.
  std::set<uint16_t> seen;
  for (const StringResourceTable& table : ModuleStringTables()) {
    SCOPED_TRACE("language " + std::to_string(table.languageId));
    EXPECT_TRUE(seen.insert(table.languageId).second) << "table registered twice";
    const auto texts = AsMap(table.entries);

    std::set<uint32_t> expectedIds = everywhere;
    if (table.languageId == 1033 || table.languageId == 1028) expectedIds.insert(englishAndTaiwanOnly.begin(), englishAndTaiwanOnly.end());
    std::set<uint32_t> ids;
    for (const auto& [id, text] : texts) ids.insert(id);
    EXPECT_EQ(ids, expectedIds);

    for (const auto& [id, text] : texts) {
      SCOPED_TRACE("id " + std::to_string(id));
      EXPECT_FALSE(text.empty());
      EXPECT_TRUE(IsValidUtf8(text));
      // at() throws for an id that English lacks, which ends the test rather than comparing with
      // an empty text.
      const std::string& source = english.at(id);
      // Order matters because arguments are filled in by position. In text 205 the server comes
      // before the port; a translation naming the port first would give "%i", "%s" instead of
      // "%s", "%i" and put each value in the other's place.
      EXPECT_EQ(Conversions(text), Conversions(source)) << text;
      // Compares counts, not mere presence: text 12 holds "AAC" twice, so its translations must as
      // well.
      for (std::string_view word : keptWords) EXPECT_EQ(Count(text, word), Count(source, word)) << word << " in " << text;
      // Only the product's name stands as it is; everything else is translated.
      if (table.languageId != 1033 && id != 1) {
        EXPECT_NE(text, source);
      }
    }
  }
  EXPECT_EQ(seen, languages);
}

// A lookup here answers from the given language or with nullopt; turning to another language is
// left to the caller, as the Rc tests show for 22.
TEST(StringTables, RegisteredTablesAnswerOnlyInTheirOwnLanguage) {
  RegisterModuleStringTables();
  RegisterModuleStringTables();  // a second call changes nothing
  for (const StringResourceTable& table : ModuleStringTables()) {
    for (const StringResourceEntry& e : table.entries) {
      // The result is an optional, so a text that is not found differs from every string, even an
      // empty one.
      EXPECT_EQ(LoadStringForLanguage(table.languageId, e.id), std::string(e.text)) << table.languageId << "/" << e.id;
    }
  }
  EXPECT_EQ(LoadStringForLanguage(7, 9000), std::nullopt);     // German has no 9000
  EXPECT_EQ(LoadStringForLanguage(22, 2), std::nullopt);       // no table for Portuguese (neutral)
  EXPECT_EQ(LoadStringForLanguage(1033, 21), std::nullopt);    // no such id
  EXPECT_EQ(LoadStringForLanguage(0, 2), std::nullopt);        // 0 is no table of its own
}
