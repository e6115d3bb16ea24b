/*
 * Checks how texts are chosen and filled: a language code becomes a numeric id, the selected
 * language's table is asked first, and the default loading, which follows the locale variables,
 * answers when that table lacks the text. Tests that depend on this fallback pin the locale with
 * LocaleEnv, so the result does not change with the machine they run on. Replacement pairs in
 * string 1 and the filling of printf conversions are tested on top of that lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "ResourceTestSupport.h"
#include "session/Rc.h"

// Case does not matter, but the whole code must match: "GER" with anything but a known suffix, as
// in "GERM", "GER-" or "GER-CHE", gives 0, the id that stands for no selection.
TEST(Rc, LanguageIdFromCode) {
  const struct {
    const char* code;
    uint16_t id;
  } cases[] = {
      {"GER-CH", 7},  {"por-br", 1046}, {"POR-bR", 1046}, {"POR", 22},  {"POR-PT", 22}, {"DE", 0},
      {"CHI", 4},     {"chz", 1028},    {"ENG", 9},       {"eng-us", 9}, {"FRE", 12},   {"Ita", 16},
      {"JPN", 1041},  {"SPA", 10},      {"KOR", 18},      {"RUS", 25},  {"SWE", 29},   {"XYZ", 0},
      {"", 0},        {"GER_CH", 0},    {"GERM", 0},      {"GER-", 0},  {"GER-CHE", 0}, {"GERMAN", 0},
      {"POR-", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Rc::LanguageIdFromCode(c.code), c.id) << c.code;
}

TEST(Rc, SelectedLanguageGivesItsTextsAndFallsBackToTheDefaultLoading) {
  Rc rc;
  LocaleEnv env(nullptr, nullptr, "C");
  EXPECT_EQ(rc.Language(), 0);
  EXPECT_EQ(rc.GetString(16), "Timeout while waiting on response from server.");

  rc.SelectLanguage(Rc::LanguageIdFromCode("GER-CH"));
  EXPECT_EQ(rc.GetString(16), "Zeitüberschreitung beim Warten auf die Antwort des Servers.");
  EXPECT_EQ(rc.GetString(9000), "Stream Event");  // not in the German table

  rc.SelectLanguage(Rc::LanguageIdFromCode("POR"));  // 22: no table of its own
  EXPECT_EQ(rc.GetString(16), "Timeout while waiting on response from server.");
  rc.SelectLanguage(Rc::LanguageIdFromCode("por-br"));
  EXPECT_EQ(rc.GetString(16), "Tempo limite esgotado ao aguardar a resposta do servidor.");

  rc.SelectLanguage(1028);
  EXPECT_EQ(rc.GetString(9000), "串流事件");

  // 21 is a gap in the ids. 65536 + 2 would become 2 and give "Access denied." if the id were cut
  // to 16 bits.
  for (int missing : {0, -1, 21, 65536 + 2}) EXPECT_EQ(rc.GetString(missing), "") << missing;
}

TEST(Rc, DefaultLoadingUsesTheUserInterfaceLanguage) {
  Rc rc;
  // With LC_ALL and LC_MESSAGES unset, LANG alone decides the language.
  LocaleEnv env(nullptr, nullptr, "fr_FR.UTF-8");
  EXPECT_EQ(rc.GetString(19), "Erreur RTSP inconnue.");
  rc.SelectLanguage(Rc::LanguageIdFromCode("SWE"));  // 29: no table, so the default loading again
  EXPECT_EQ(rc.GetString(19), "Erreur RTSP inconnue.");
}

TEST(Rc, ReplacementPairsOfStringOneRewriteEveryText) {
  // Swedish has no module table, so this one stands alone.
  const StringResourceEntry entries[] = {
      {1, "TARQ=ACME;=empty key;a=b=c;;server=host;x=xx;gone="},
      {3, "Connection lost. This may be due to changes made in the TARQ device."},
      {11, "The server returned HTTP error: %i"},
      {12, "x marks x, gone for good, a stays"},
  };
  // The entries array must outlive this guard, because the table is given as a span.
  ScopedStringTable table(29, entries);
  LocaleEnv env(nullptr, nullptr, "C");
  Rc rc;
  rc.SelectLanguage(29);

  // Of the pairs, "=empty key", "a=b=c" and the empty one between the semicolons have no effect,
  // while "gone=" deletes its key.
  EXPECT_EQ(rc.GetString(3), "Connection lost. This may be due to changes made in the ACME device.");
  EXPECT_EQ(rc.GetString(11), "The host returned HTTP error: %i");
  // A value containing its key is inserted once per occurrence, not rescanned.
  EXPECT_EQ(rc.GetString(12), "xx marks xx,  for good, a stays");
  // Texts from the default loading are rewritten as well.
  EXPECT_EQ(rc.GetString(2), "Access denied.");
  EXPECT_EQ(rc.GetString(306), "Please install the ACME AAC Audio Decoder!");
}

TEST(Rc, ModuleTablesHoldNoReplacementPairs) {
  Rc rc;
  for (const StringResourceTable& table : ModuleStringTables()) {
    // Every id asked for is in the selected table, so no LocaleEnv is needed.
    rc.SelectLanguage(table.languageId);
    for (const StringResourceEntry& e : table.entries) {
      EXPECT_EQ(rc.GetString(static_cast<int>(e.id)), std::string(e.text)) << table.languageId << "/" << e.id;
    }
  }
}

// What failed is filled into the text, never read as a format of its own.
TEST(Rc, FormatFillsTheConversionsInOrderWithTheArgumentsAsTheyAre) {
  EXPECT_EQ(Rc::Fill("The server %s refused port %i.", {"cam", "554"}), "The server cam refused port 554.");
  // Conversions inside an argument are not filled in turn: "%s%i" does not use up "%n".
  EXPECT_EQ(Rc::Fill("%s and %s", {"%s%i", "%n"}), "%s%i and %n");
  EXPECT_EQ(Rc::Fill("100%% of %d", {"7"}), "100% of 7");
  EXPECT_EQ(Rc::Fill("%s missing %s", {"one"}), "one missing %s");
  EXPECT_EQ(Rc::Fill("trailing %", {"x"}), "trailing %");
  // An unsupported conversion stays and takes no argument, so "in" is still there for %s.
  EXPECT_EQ(Rc::Fill("%x stays, %s goes", {"in"}), "%x stays, in goes");

  Rc rc;
  LocaleEnv env(nullptr, nullptr, "C");
  rc.SelectLanguage(7);
  EXPECT_EQ(rc.Format(206, {"cam.invalid"}),
            "Der Servername cam.invalid konnte nicht aufgelöst werden. Prüfen Sie die Adresse.");
}
