/*
 * Checks the string tables below the language selection: mapping a locale name to a language id,
 * loading by locale with a fallback to the default table, exact lookup in one language, and
 * cutting UTF-8 text. Default loading and exact lookup differ on purpose, since only the first
 * falls back and limits the length. Tests that need special entries put a temporary table in place
 * of the German one.
 */
#include <gtest/gtest.h>

#include <string>

#include "ResourceTestSupport.h"
#include "platform/win/StringResource.h"

TEST(StringResource, LanguageIdFromLocale) {
  // The part before the underscore decides, in either case. The territory matters for Chinese,
  // where TW and HK give 1028 and the others 4; pt_PT gets the same id as pt_BR. Encoding suffixes
  // are ignored, and languages not known here give 1033.
  const struct {
    const char* locale;
    uint16_t id;
  } cases[] = {
      {"de_DE.UTF-8", 7}, {"de", 7},          {"zh_TW", 1028},       {"zh_TW.UTF-8", 1028}, {"zh_HK", 1028},
      {"zh_CN", 4},       {"zh", 4},          {"zh_SG.GB2312", 4},   {"pt_BR", 1046},       {"pt", 1046},
      {"pt_PT", 1046},    {"es_ES", 10},      {"fr_CA.UTF-8", 12},   {"it_IT", 16},         {"ja_JP.eucJP", 1041},
      {"ko_KR", 18},      {"ru_RU.KOI8-R", 25}, {"en_US.UTF-8", 1033}, {"C", 1033},          {"POSIX", 1033},
      {"C.UTF-8", 1033},  {"sv_SE", 1033},    {"sr_RS@latin", 1033}, {"", 1033},            {"DE_de", 7},
  };
  for (const auto& c : cases) EXPECT_EQ(LanguageIdFromLocale(c.locale), c.id) << c.locale;
}

TEST(StringResource, DefaultLoadingFollowsTheFirstSetLocaleVariable) {
  RegisterModuleStringTables();
  const struct {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    uint32_t id;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", 2, "Zugriff verweigert."},
      {"fr_FR.UTF-8", "it_IT", "de_DE", 2, "Accès refusé."},           // LC_ALL wins
      {"", "it_IT.UTF-8", "de_DE", 2, "Accesso negato."},              // an empty LC_ALL does not count
      {nullptr, "", "es_ES", 2, "Acceso denegado."},
      {nullptr, nullptr, "C", 2, "Access denied."},
      {nullptr, nullptr, nullptr, 2, "Access denied."},
      {nullptr, nullptr, "sv_SE.UTF-8", 2, "Access denied."},          // no Swedish table
      {nullptr, nullptr, "zh_TW.UTF-8", 9000, "串流事件"},
      {nullptr, nullptr, "zh_CN.UTF-8", 2, "拒绝访问。"},
      {nullptr, nullptr, "pt_BR", 2, "Acesso negado."},
      {nullptr, nullptr, "de_DE.UTF-8", 9000, "Stream Event"},         // entry missing in German
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so the variables are restored before the next case sets its
    // own.
    LocaleEnv env(c.lcAll, c.lcMessages, c.lang);
    EXPECT_EQ(LoadStringDefault(c.id), std::string(c.expected))
        << (c.lcAll ? c.lcAll : "-") << " " << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
  }
  LocaleEnv env(nullptr, nullptr, "de_DE");
  // Neither the German nor the default table has this id, so the fallback finds nothing either.
  EXPECT_EQ(LoadStringDefault(21), std::nullopt);
}

TEST(StringResource, EmptyEntryIsNothingAndFallsBackToTheDefaultTable) {
  // Declared before the guard, so the entries are still alive when the guard takes its table out
  // again.
  const StringResourceEntry german[] = {{2, ""}, {3, "drei"}};
  ScopedStringTable table(7, german);
  // An exact lookup does not fall back: the empty entry counts as absent and nothing is returned.
  // The default loading below treats it the same way but goes on to the English text.
  EXPECT_EQ(LoadStringForLanguage(7, 2), std::nullopt);
  EXPECT_EQ(LoadStringForLanguage(7, 3), "drei");
  LocaleEnv env(nullptr, nullptr, "de_DE");
  EXPECT_EQ(LoadStringDefault(2), "Access denied.");
  EXPECT_EQ(LoadStringDefault(3), "drei");
}

TEST(StringResource, CutUtf8EndsOnACharacterBoundary) {
  // The limit counts bytes, and a character that does not fit is dropped whole: é takes two bytes,
  // so "abé" cut at 3 gives "ab". Some literals are split in two because a following b would
  // otherwise be read as part of the hex escape.
  const struct {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"ab\xC3\xA9", 3, "ab"},                 // é would be split
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
      {"a\xE4\xB8\xAD" "b", 3, "a"},           // 中 split after two bytes
      {"a\xE4\xB8\xAD" "b", 4, "a\xE4\xB8\xAD"},
      {"\xF0\x9F\x98\x80x", 2, ""},            // a four-byte character
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.text, c.max), c.expected) << c.text << " / " << c.max;
}

TEST(StringResource, DefaultLoadingCutsLongTextsExactLookupDoesNot) {
  const std::string exact(kMaxDefaultStringChars, 'a');
  const std::string longer = exact + "b";
  // The first byte of é is the last one within the limit and the second lies beyond it, so a plain
  // cut would leave half a character.
  const std::string split = std::string(kMaxDefaultStringChars - 1, 'a') + "\xC3\xA9" "c";  // é at 2046..2047
  const StringResourceEntry entries[] = {{1, exact}, {2, longer}, {3, split}};
  ScopedStringTable table(7, entries);
  LocaleEnv env(nullptr, nullptr, "de_DE.UTF-8");

  EXPECT_EQ(LoadStringDefault(1), exact);
  EXPECT_EQ(LoadStringDefault(2), exact);
  // The whole é goes, so the result is one byte shorter than the limit.
  EXPECT_EQ(LoadStringDefault(3), std::string(kMaxDefaultStringChars - 1, 'a'));
  EXPECT_EQ(LoadStringForLanguage(7, 3), split);
}
