// tqplay's command line: options, the addresses the filter loads, credentials.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Options.h"

namespace tqplay {
namespace {

ParseResult Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "tqplay");
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

std::string LoadText(std::vector<std::string> args) {
  const ParseResult parsed = Parse(std::move(args));
  EXPECT_FALSE(parsed.exitCode) << parsed.message;
  std::string error;
  const std::optional<credui::Secret> text = BuildLoadText(parsed.options, error);
  return text ? std::string(text->View()) : "<" + error + ">";
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tqplay-options-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(dir_); }
  std::string File(const std::string& name, const std::string& content, std::filesystem::perms perms) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::permissions(path, perms);
    return path;
  }

 private:
  std::filesystem::path dir_;
};

constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

TEST(TqplayOptions, AddressesTakeTheSchemeOfTheTransport) {
  struct Case {
    std::vector<std::string> args;
    std::string loaded;
  };
  const Case cases[] = {
      {{"rtsp://cam/live"}, "tqrtsp://cam/live"},
      {{"--transport", "tcp", "rtsp://cam/live"}, "tqrtsp://cam/live"},
      {{"--transport", "udp", "rtsp://cam:8554/live"}, "tqrtpu://cam:8554/live"},
      {{"--transport", "multicast", "rtsp://cam/live"}, "tqrtpm://cam/live"},
      {{"--transport", "http", "rtsp://cam/live"}, "tqrtsphttp://cam/live"},
      {{"--transport", "https", "rtsp://cam/live"}, "tqrtsphttps://cam/live"},
      {{"--transport", "UDP", "RTSP://cam/live"}, "tqrtpu://cam/live"},
      // A tq address names its own transport.
      {{"--transport", "udp", "tqrtsphttp://cam/x"}, "tqrtsphttp://cam/x"},
      {{"TQRTPM://cam/x"}, "tqrtpm://cam/x"},
      {{"tqsdp://server/stream.sdp"}, "tqsdp://server/stream.sdp"},
      // Track selections keep their comma; several addresses join with one.
      {{"rtsp://cam/live/trackID=1,3"}, "tqrtsp://cam/live/trackID=1,3"},
      {{"--transport", "udp", "rtsp://a/1", "tqrtsp://b/2"}, "tqrtpu://a/1,tqrtsp://b/2"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadText(c.args), c.loaded) << c.args.back();
}

TEST(TqplayOptions, CredentialsGoIntoTheAddresses) {
  struct Case {
    std::vector<std::string> args;
    std::string loaded;
  };
  const Case cases[] = {
      {{"-u", "admin", "-p", "pw", "rtsp://cam/x"}, "tqrtsp://admin:pw@cam/x"},
      {{"-u", "admin", "rtsp://cam/x"}, "tqrtsp://admin@cam/x"},
      // Percent-encoded, so that every character travels and the filter decodes it back.
      {{"-u", "admin", "-p", "p:w@d", "rtsp://cam:554/x"}, "tqrtsp://admin:p%3Aw%40d@cam:554/x"},
      {{"-u", "dom\\us er", "-p", "x/y,tq%#?", "rtsp://cam/x"}, "tqrtsp://dom%5Cus%20er:x%2Fy%2Ctq%25%23%3F@cam/x"},
      {{"-u", "caf\xC3\xA9", "-p", "~a-b_c.d", "rtsp://cam/x"}, "tqrtsp://caf%C3%A9:~a-b_c.d@cam/x"},
      // The options replace what the address carries; what they do not give, it keeps.
      {{"-p", "pw", "rtsp://viewer@cam/x"}, "tqrtsp://viewer:pw@cam/x"},
      {{"-p", "pw", "rtsp://viewer:own@cam/x"}, "tqrtsp://viewer:pw@cam/x"},
      {{"-u", "admin", "-p", "pw", "rtsp://viewer:own@cam/x"}, "tqrtsp://admin:pw@cam/x"},
      {{"-u", "admin", "rtsp://viewer:own%40x@cam/x"}, "tqrtsp://admin:own%40x@cam/x"},
      {{"rtsp://viewer:own%40x@cam/x"}, "tqrtsp://viewer:own%40x@cam/x"},
      {{"-u", "admin", "-p", "pw", "rtsp://a/1", "rtsp://b:x@c/2"}, "tqrtsp://admin:pw@a/1,tqrtsp://admin:pw@c/2"},
      {{"-u", "admin", "-p", "", "rtsp://cam"}, "tqrtsp://admin:@cam"},
  };
  for (const Case& c : cases) EXPECT_EQ(LoadText(c.args), c.loaded);
}

TEST(TqplayOptions, UsageErrorsExitWithTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{}, "ADDRESS is required"},
      {{"cam/live"}, "is not an address"},
      {{"http://cam/live"}, "the scheme http:// is not played"},
      {{"rtsp:///live"}, "names no host"},
      {{"--transport", "quic", "rtsp://cam/x"}, "--transport"},
      {{"-t", "0", "rtsp://cam/x"}, "--duration"},
      {{"-t", "ten", "rtsp://cam/x"}, "--duration"},
      {{"--timeout", "999", "rtsp://cam/x"}, "--timeout"},
      {{"--timeout", "300001", "rtsp://cam/x"}, "--timeout"},
      {{"-p", "pw", "rtsp://cam/x"}, "a password needs a user name"},
      {{"-u", "", "rtsp://cam/x"}, "the user name is empty"},
      {{"-u", "a", "-p", "x", "--password-file", "/nonexistent", "rtsp://cam/x"}, "either with --password"},
      {{"-u", "a", "--password-file", "/nonexistent/pw", "rtsp://cam/x"}, "/nonexistent/pw"},
      {{"-o", "", "rtsp://cam/x"}, "output directory"},
      {{"--max-size", "0", "rtsp://cam/x"}, "--max-size: not a size above 0: 0"},
      {{"--max-size", "10m", "rtsp://cam/x"}, "--max-size"},
      {{"--max-size", "16777216T", "rtsp://cam/x"}, "--max-size"},
      {{"--max-size", "17179869184G", "rtsp://cam/x"}, "--max-size"},
      {{"--max-size", "-1", "rtsp://cam/x"}, "--max-size"},
      {{"--bogus", "rtsp://cam/x"}, "--bogus"},
      {{"--on-loss", "drop", "rtsp://cam/x"}, "--on-loss"},
      {{"--reorder-max", "10001", "rtsp://cam/x"}, "--reorder-max"},
      {{"--reorder-max", "-1", "rtsp://cam/x"}, "--reorder-max"},
  };
  for (const Case& c : cases) {
    const ParseResult parsed = Parse(c.args);
    ASSERT_TRUE(parsed.exitCode) << c.says;
    EXPECT_EQ(*parsed.exitCode, 2) << c.says;
    EXPECT_NE(parsed.message.find(c.says), std::string::npos) << parsed.message;
    EXPECT_EQ(parsed.message.find('\n') == std::string::npos, false) << "names --help: " << parsed.message;
  }
}

TEST(TqplayOptions, NoPasswordAppearsInAnErrorMessage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-u", "a", "-p", "hunter2", "ftp://x/y"},
      {"-u", "a", "--password=hunter2", "--timeout", "1", "rtsp://x/y"},
      {"ftp://a:hunter2@x/y"},
      {"-vphunter2", "--bogus", "rtsp://x/y"},
  };
  for (const auto& args : cases) {
    const ParseResult parsed = Parse(args);
    ASSERT_TRUE(parsed.exitCode);
    EXPECT_EQ(parsed.message.find("hunter2"), std::string::npos) << parsed.message;
  }
}

TEST(TqplayOptions, ValuesAndDefaults) {
  const ParseResult plain = Parse({"rtsp://cam/x"});
  ASSERT_FALSE(plain.exitCode);
  EXPECT_EQ(plain.options.outputDir, "out");
  EXPECT_FALSE(plain.options.durationSeconds);
  EXPECT_FALSE(plain.options.timeoutMs);
  EXPECT_FALSE(plain.options.json);
  EXPECT_FALSE(plain.options.verbose);
  EXPECT_FALSE(plain.options.user);
  EXPECT_FALSE(plain.options.password);
  EXPECT_FALSE(plain.options.maxFileBytes);
  EXPECT_FALSE(plain.options.lossPolicy);
  EXPECT_FALSE(plain.options.reorderMaxMs);

  const ParseResult all = Parse({"-t", "2.5", "-o", "rec", "--json", "--timeout", "5000", "-v", "--module",
                                 "/opt/f.ax", "rtsp://cam/x"});
  ASSERT_FALSE(all.exitCode) << all.message;
  EXPECT_DOUBLE_EQ(all.options.durationSeconds.value_or(0), 2.5);
  EXPECT_EQ(all.options.outputDir, "rec");
  EXPECT_TRUE(all.options.json);
  EXPECT_EQ(all.options.timeoutMs.value_or(0), 5000u);
  EXPECT_TRUE(all.options.verbose);
  EXPECT_EQ(all.options.modulePath, "/opt/f.ax");

  for (const auto& [text, bytes] : {std::pair<const char*, uint64_t>{"1", 1}, {"4096", 4096}, {"64k", 65536},
                                    {"64K", 65536}, {"10M", 10485760}, {"2G", 2147483648u}}) {
    const ParseResult sized = Parse({"--max-size", text, "rtsp://cam/x"});
    ASSERT_FALSE(sized.exitCode) << sized.message;
    EXPECT_EQ(sized.options.maxFileBytes.value_or(0), bytes) << text;
  }

  // The property's own names.
  for (const auto& [given, policy] : {std::pair{"skip-to-key", "skip_to_key"}, {"Conceal", "conceal"}}) {
    const ParseResult loss = Parse({"--on-loss", given, "--reorder-max", "0", "rtsp://cam/x"});
    ASSERT_FALSE(loss.exitCode) << loss.message;
    EXPECT_EQ(loss.options.lossPolicy.value_or(""), policy);
    EXPECT_EQ(loss.options.reorderMaxMs.value_or(1), 0u);
  }
}

TEST(TqplayOptions, HelpExitsWithZeroAndExplainsEveryOption) {
  const ParseResult parsed = Parse({"--help"});
  ASSERT_TRUE(parsed.exitCode);
  EXPECT_EQ(*parsed.exitCode, 0);
  for (const char* option : {"--duration", "--output", "--json", "--timeout", "--verbose", "--transport", "--user",
                             "--password", "--password-file", "--module", "--max-size", "--on-loss",
                             "--reorder-max", "TQPLAY_MODULE", "Exit status"}) {
    EXPECT_NE(parsed.message.find(option), std::string::npos) << option;
  }
  EXPECT_NE(parsed.message.find("prefer --password-file"), std::string::npos);
  // What becomes of a password on the command line.
  EXPECT_NE(parsed.message.find("out of its command line"), std::string::npos) << parsed.message;
}

TEST(TqplayOptions, ThePasswordFileGivesItsFirstLine) {
  const TempDir dir;
  struct Case {
    std::string content;
    std::string password;
  };
  const Case cases[] = {
      {"s3cret\n", "s3cret"},       {"s3cret", "s3cret"},  {"s3cret\r\n", "s3cret"},
      {"first\nsecond\n", "first"}, {"\n", ""},            {"with space \n", "with space "},
  };
  for (const Case& c : cases) {
    const std::string path = dir.File("pw", c.content, kOwnerOnly);
    const ParseResult parsed = Parse({"-u", "u", "--password-file", path, "tqrtpu://cam/x"});
    ASSERT_FALSE(parsed.exitCode) << parsed.message;
    ASSERT_TRUE(parsed.options.password);
    EXPECT_EQ(parsed.options.password->View(), c.password);
    EXPECT_TRUE(parsed.warnings.empty());
  }
}

TEST(TqplayOptions, APasswordFileOthersMayReadIsUsedWithAWarning) {
  const TempDir dir;
  const std::string path = dir.File("pw", "s3cret\n", kOwnerOnly | std::filesystem::perms::others_read);
  const ParseResult parsed = Parse({"-u", "u", "--password-file", path, "rtsp://cam/x"});
  ASSERT_FALSE(parsed.exitCode) << parsed.message;
  ASSERT_TRUE(parsed.options.password);
  EXPECT_EQ(parsed.options.password->View(), "s3cret");
  ASSERT_EQ(parsed.warnings.size(), 1u);
  EXPECT_NE(parsed.warnings[0].find("chmod 600"), std::string::npos);
  EXPECT_EQ(parsed.warnings[0].find("s3cret"), std::string::npos);
}

// What the command line shows once the options are parsed (the kernel shows argv's own bytes):
// every password, of -p and of every address, is taken out in place; the filter still gets them.
TEST(TqplayOptions, ParsingTakesThePasswordsOutOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
    std::string loaded;
  };
  const Case cases[] = {
      {{"-u", "a", "-p", "pw", "rtsp://x/s"}, {"-u", "a", "-p", "xx", "rtsp://x/s"}, "tqrtsp://a:pw@x/s"},
      {{"-u", "a", "--password", "hunter22", "rtsp://x/s"}, {"-u", "a", "--password", "xxxx", "rtsp://x/s"},
       "tqrtsp://a:hunter22@x/s"},
      {{"-u", "a", "--password=pw", "rtsp://x/s"}, {"-u", "a", "--password=xx", "rtsp://x/s"}, "tqrtsp://a:pw@x/s"},
      {{"-u", "a", "-phunter22", "rtsp://x/s"}, {"-u", "a", "-pxxxx", "rtsp://x/s"}, "tqrtsp://a:hunter22@x/s"},
      {{"-u", "a", "-vp", "pw", "rtsp://x/s"}, {"-u", "a", "-vp", "xx", "rtsp://x/s"}, "tqrtsp://a:pw@x/s"},
      // An address's password, as written (percent-encoded ones stay encoded for the filter).
      {{"rtsp://user:Secret12@cam/live"}, {"rtsp://user:xxxx@cam/live"}, "tqrtsp://user:Secret12@cam/live"},
      {{"rtsp://user:p%40ss%3Aw@cam:8554/x"}, {"rtsp://user:xxxx@cam:8554/x"}, "tqrtsp://user:p%40ss%3Aw@cam:8554/x"},
      {{"rtsp://u:ab@cam/x"}, {"rtsp://u:xx@cam/x"}, "tqrtsp://u:ab@cam/x"},
      {{"rtsp://u:pa#ss@cam/x"}, {"rtsp://u:xxxx@cam/x"}, "tqrtsp://u:pa#ss@cam/x"},
      // Without a password nothing changes: a user alone, an "@" in the query, an empty password.
      {{"rtsp://user@cam/x"}, {"rtsp://user@cam/x"}, "tqrtsp://user@cam/x"},
      {{"rtsp://cam/x?a=b:c@d"}, {"rtsp://cam/x?a=b:c@d"}, "tqrtsp://cam/x?a=b:c@d"},
      {{"rtsp://u:@cam/x"}, {"rtsp://u:@cam/x"}, "tqrtsp://u:@cam/x"},
      // Several addresses, each with its own.
      {{"rtsp://a:one1@cam/1", "rtsp://cam/2", "tqrtpu://b:two22@cam/3"},
       {"rtsp://a:xxxx@cam/1", "rtsp://cam/2", "tqrtpu://b:xxxx@cam/3"},
       "tqrtsp://a:one1@cam/1,tqrtsp://cam/2,tqrtpu://b:two22@cam/3"},
      // -p replaces the address's own; both leave the command line.
      {{"-p", "pw", "rtsp://u:own1@cam/x"}, {"-p", "xx", "rtsp://u:xxxx@cam/x"}, "tqrtsp://u:pw@cam/x"},
      // Values of other options are no addresses and no passwords, even with a "p" in them.
      {{"-o", "-p", "-upeter", "rtsp://x/s"}, {"-o", "-p", "-upeter", "rtsp://x/s"}, "tqrtsp://peter@x/s"},
      {{"-u", "a", "--", "rtsp://u:pw12@cam/x"}, {"-u", "a", "--", "rtsp://u:xxxx@cam/x"}, "tqrtsp://a:pw12@cam/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::vector<char>> storage;
    storage.emplace_back(std::begin("tqplay"), std::end("tqplay"));
    for (const std::string& a : c.args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    const ParseResult parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    ASSERT_FALSE(parsed.exitCode) << parsed.message;
    for (size_t i = 1; i < storage.size(); ++i) {
      const std::vector<char>& bytes = storage[i];
      const std::string shown(bytes.data());
      EXPECT_EQ(shown, c.after[i - 1]);
      // The bytes freed at the end are zeros: nothing of the password is left behind them.
      for (size_t k = shown.size(); k < bytes.size(); ++k) EXPECT_EQ(bytes[k], '\0') << shown;
    }
    std::string error;
    const std::optional<credui::Secret> text = BuildLoadText(parsed.options, error);
    ASSERT_TRUE(text) << error;
    EXPECT_EQ(text->View(), c.loaded);
  }
}

TEST(TqplayOptions, UserInformationOfAnAddress) {
  EXPECT_FALSE(HasUserInfo("rtsp://cam/x@y"));
  EXPECT_TRUE(HasUserInfo("rtsp://u@cam/x"));
  EXPECT_FALSE(HasPassword("rtsp://u@cam/x"));
  EXPECT_TRUE(HasPassword("rtsp://u:p@cam/x"));
  EXPECT_FALSE(HasPassword("rtsp://cam:554/x"));
}

}  // namespace
}  // namespace tqplay
