/*
 * Exercises a registry kept as REGEDIT4 text files, at two levels. The plain RegFile tests work on
 * in-memory hives: they parse, serialize, index and bound them without a store directory. The
 * fixture tests go through the Windows-style Reg calls, with TQ_REGISTRY_DIR pointing at a
 * temporary directory, and then compare return codes with the file text, file modes and captured
 * debug output. The environment variable and the debug sink are process-wide, so the fixture sets
 * them before a test body and undoes them after it. Several tests run as a sequence in which a
 * step relies on the state the previous one left.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/registry/RegFile.h"
#include "platform/registry/Registry.h"
#include "platform/win/DebugOutput.h"

namespace {

std::string MakeTempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs the writable data() of a string
  // and the same string then holds the real path. The directory is created with mode 0700, which
  // the tests about store permissions start from.
  std::string pattern = (std::filesystem::temp_directory_path() / "tq-reg-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return pattern;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  // The mask drops the file type and keeps the permission and set-id bits, so results compare
  // directly with values such as 0644. A failed stat gives 0, which matches none of the modes the
  // tests expect. Symbolic links are followed.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Copies the view's full length, so data with a NUL inside needs a view built with an explicit
// size. Bytes("ab") stops at the literal's end and gives two bytes with no terminator.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
    // The lock is there because text may arrive from a thread other than the one that reads it
    // through Debug(), which returns a copy taken under the same mutex.
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard<std::mutex> hold(mutex_);
      debug_.push_back(text);
    });
  }
  void TearDown() override {
    // The sink captures this, so it has to go before the fixture is destroyed. Any message logged
    // after that would otherwise touch a dead mutex and vector.
    SetDebugOutputSink({});
    unsetenv("TQ_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Debug() {
    std::lock_guard<std::mutex> hold(mutex_);
    return debug_;
  }
  std::string Machine() const { return dir_ + "/machine.reg"; }

  // The value's type and bytes, or ("", error) through the return code.
  static LONG Query(HKEY key, const char* name, DWORD* type, std::string* data) {
    DWORD size = 0;
    LONG rc = RegQueryValueEx(key, name, nullptr, type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return rc;
    // The first call only asks for the size. The extra byte keeps data() non-null for a
    // zero-length value, since a null buffer would turn the second call into another size query.
    // The result is cut to the size that the second call reports.
    std::vector<BYTE> buffer(size + 1);
    rc = RegQueryValueEx(key, name, nullptr, type, buffer.data(), &size);
    data->assign(reinterpret_cast<char*>(buffer.data()), size);
    return rc;
  }

  std::string dir_;
  std::mutex mutex_;
  std::vector<std::string> debug_;
};

LONG SetString(HKEY key, const char* name, DWORD type, const char* text) {
  // The size counts the terminating NUL, as the registry expects for string types: "def" is stored
  // as 4 bytes.
  return RegSetValueEx(key, name, 0, type, reinterpret_cast<const BYTE*>(text),
                       static_cast<DWORD>(std::strlen(text) + 1));
}

TEST_F(Registry, WritesRegedit4TextAndReadsItBackWhateverTheCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarq Communications\\Filter", 0, nullptr,
                           REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const DWORD ten = 10;
  // Two writes whose names differ only in case must end as one value: the second replaces the
  // data, while the place in the file and the spelling stay those of the first.
  ASSERT_EQ(SetString(key, "Path", REG_SZ, "C:\\old"), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "PATH", REG_SZ, "C:\\dir \"q\""), ERROR_SUCCESS);  // keeps "Path"
  ASSERT_EQ(SetString(key, "Expand", REG_EXPAND_SZ, "%TEMP%\\x"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ten), 4), ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, nullptr, REG_SZ, "def"), ERROR_SUCCESS);
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  // Ancestors that did not exist get headers of their own, above the key. Quotes and backslashes
  // are escaped in a quoted string, and the null name is written as @. The expandable string goes
  // out as hex with its terminator, so the 8 characters of %TEMP%\x make 9 bytes.
  EXPECT_EQ(ReadText(Machine()),
            "REGEDIT4\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarq Communications]\n"
            "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarq Communications\\Filter]\n"
            "\"Path\"=\"C:\\\\dir \\\"q\\\"\"\n"
            "\"Expand\"=hex(2):25,54,45,4d,50,25,5c,78,00\n"
            "\"Count\"=dword:0000000a\n"
            "@=\"def\"\n");
  EXPECT_EQ(ModeOf(Machine()), 0644u);

  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\TARQ communications\\filter", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  // Names are looked up in a different case from the one they were written in, and the empty name
  // must reach the value set above with a null name. The strings are built with explicit lengths
  // so that the stored terminator is compared too, as in the 11 bytes of the path.
  struct Case {
    const char* name;
    DWORD type;
    std::string data;
  } cases[] = {
      {"path", REG_SZ, std::string("C:\\dir \"q\"\0", 11)},
      {"EXPAND", REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9)},  // never expanded
      {"count", REG_DWORD, std::string("\x0a\0\0\0", 4)},
      {"", REG_SZ, std::string("def\0", 4)},
  };
  for (const Case& c : cases) {
    DWORD type = 0;
    std::string data;
    EXPECT_EQ(Query(key, c.name, &type, &data), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
  DWORD type = 0;
  std::string data;
  EXPECT_EQ(Query(key, "missing", &type, &data), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);

  // HKEY_CURRENT_USER is a file of its own, private to the user.
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                           nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(key, "v", REG_SZ, "u"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(ModeOf(dir_ + "/user.reg"), 0600u);
  EXPECT_EQ(ReadText(Machine()).find("Software\\X"), std::string::npos);
}

TEST(RegFile, ParsesValuesAndSkipsWhatDoesNotParse) {
  // The bodies below are appended under this header, so K must exist even when the value is
  // rejected. In the last two cases a second header follows: its values must not fall back to K,
  // and the deletion header must not remove K. Line ends are mixed on purpose, CRLF here and often
  // a bare newline in the bodies.
  const std::string head = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\K]\r\n";
  struct Case {
    const char* what;
    std::string body;
    const char* name;
    bool present;
    DWORD type;
    std::vector<uint8_t> data;
  } cases[] = {
      {"hex continued over lines", "\"e\"=hex(2):61,\\\r\n   62,\\\n  00\r\n", "e", true, REG_EXPAND_SZ, Bytes(std::string_view("ab\0", 3))},
      {"short dword", "\"d\"=dword:a\n", "d", true, REG_DWORD, {10, 0, 0, 0}},
      {"binary", "\"b\"=hex:01, 02\n", "b", true, REG_BINARY, {1, 2}},
      {"escaped name", "\"a\\\"b\\\\\"=\"v\"\n", "a\"b\\", true, REG_SZ, Bytes(std::string_view("v\0", 2))},
      {"default value", "@=\"v\"\n", "", true, REG_SZ, Bytes(std::string_view("v\0", 2))},
      {"garbage lines around", "junk\n; comment\n\"x\"=\"1\"\n=\n\"", "x", true, REG_SZ, Bytes(std::string_view("1\0", 2))},
      {"last of two spellings wins, first spelling kept", "\"Name\"=\"a\"\n\"NAME\"=\"b\"\n", "name", true, REG_SZ, Bytes(std::string_view("b\0", 2))},
      {"dword of nine digits", "\"d\"=dword:000000001\n", "d", false, 0, {}},
      {"dword not hex", "\"d\"=dword:xyz\n", "d", false, 0, {}},
      {"bad hex byte", "\"h\"=hex:01,zz\n", "h", false, 0, {}},
      {"unterminated string", "\"s\"=\"abc\n", "s", false, 0, {}},
      {"text after string", "\"s\"=\"abc\" x\n", "s", false, 0, {}},
      {"deletion command", "\"s\"=-\n", "s", false, 0, {}},
      {"values under a broken header", "[broken\n\"x\"=\"1\"\n", "x", false, 0, {}},
      {"values under a deletion header", "[-HKEY_LOCAL_MACHINE\\K]\n\"x\"=\"1\"\n", "x", false, 0, {}},
  };
  for (const Case& c : cases) {
    const RegHive hive = ParseRegFile(head + c.body);
    const RegKeyNode* key = hive.Find("hkey_local_machine\\k");
    ASSERT_NE(key, nullptr) << c.what;
    // An empty name finds the default value, the one written as @ in the file.
    const RegValue* value = RegHive::FindValue(*key, c.name);
    EXPECT_EQ(value != nullptr, c.present) << c.what;
    // Type and data are compared only when a value was both found and expected. A value found
    // against expectation has already failed the check above.
    if (value != nullptr && c.present) {
      EXPECT_EQ(value->type, c.type) << c.what;
      EXPECT_EQ(value->data, c.data) << c.what;
    }
    // Also runs for the rejected bodies, where the hive may hold nothing but the bare key, so a
    // key without values must survive the round trip as well.
    EXPECT_EQ(ParseRegFile(SerializeRegFile(hive)), hive) << c.what;  // what we write reads back
  }
}

TEST(RegFile, WritesStringsAQuotedStringCannotCarryAsHex) {
  RegHive hive;
  // The reference points into the hive's own key storage, so the values are set before anything
  // else is added, which could move the node.
  RegKeyNode& key = *hive.Add("HKEY_CURRENT_USER\\A\\B");
  // A line break inside quotes would split the line, and a string without its terminator would
  // come back one byte longer if it were quoted. Hex keeps both exactly: "ab" stays 61,62 with no
  // 00 added.
  RegHive::SetValue(key, "lines", REG_SZ, Bytes(std::string_view("a\r\nb\0", 5)));
  RegHive::SetValue(key, "open", REG_SZ, Bytes("ab"));
  RegHive::SetValue(key, "long", REG_EXPAND_SZ, std::vector<uint8_t>(100, 'x'));
  const std::string text = SerializeRegFile(hive);
  EXPECT_NE(text.find("\"lines\"=hex(1):61,0d,0a,62,00\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"open\"=hex(1):61,62\n"), std::string::npos) << text;
  // The value is 100 bytes of 'x', which is 78 in hex. A wrapped line ends in a comma and a
  // backslash, and the next one starts with two spaces, a form the parser has to join again.
  EXPECT_NE(text.find(",\\\n  78,"), std::string::npos) << text;  // long lines wrap
  EXPECT_EQ(ParseRegFile(text), hive);
  EXPECT_EQ(hive.Keys().size(), 2u);  // HKEY_CURRENT_USER\A exists in its own right
}

// The index against what a walk over every key finds, after adds and removals.
TEST(RegFile, IndexFindsKeysAndChildrenAsAWalkOverAllKeysDoes) {
  RegHive hive;
  // The first path is the deepest, so Soft and B come into being as ancestors. Later paths repeat
  // them in other cases and must land on the same nodes instead of making new ones.
  for (const char* path : {"HKEY_LOCAL_MACHINE\\Soft\\B\\deep", "HKEY_LOCAL_MACHINE\\soft\\A", "HKEY_LOCAL_MACHINE",
                           "HKEY_CURRENT_USER\\X", "HKEY_LOCAL_MACHINE\\Other", "HKEY_LOCAL_MACHINE\\SOFT\\b\\Second"}) {
    ASSERT_NE(hive.Add(path), nullptr) << path;
  }
  auto check = [&hive](const char* when) {
    SCOPED_TRACE(when);
    const std::vector<RegKeyNode>& keys = hive.Keys();
    // These names are checked whether or not they have a node. HKEY_CURRENT_USER has a child but
    // no node of its own, and HKEY_CLASSES_ROOT has neither, so its list must come back empty.
    std::vector<std::string> parents = {"HKEY_LOCAL_MACHINE", "hkey_current_user", "HKEY_CLASSES_ROOT"};
    for (const RegKeyNode& key : keys) {
      // Compares addresses, not paths: after a removal shifts the nodes, an index that kept old
      // positions would point at the wrong element.
      EXPECT_EQ(hive.Find(key.path), &key);
      parents.push_back(key.path);
    }
    for (const std::string& parent : parents) {
      std::vector<std::string> walked;  // direct children, in file order, by a walk over all keys
      for (const RegKeyNode& key : keys) {
        // A direct child has the parent as prefix, then a backslash, then a name with no further
        // backslash. The length test comes first so that indexing at parent.size() stays in range.
        // For the parent HKEY_LOCAL_MACHINE\Soft, ...\Soft\B passes and ...\Soft\B\deep does not.
        if (key.path.size() > parent.size() + 1 && RegNameEquals(key.path.substr(0, parent.size()), parent) &&
            key.path[parent.size()] == '\\' && key.path.find('\\', parent.size() + 1) == std::string::npos) {
          walked.push_back(key.path.substr(parent.size() + 1));
        }
      }
      EXPECT_EQ(hive.Children(parent), walked) << parent;
      EXPECT_EQ(hive.HasChildren(parent), !walked.empty()) << parent;
    }
  };
  check("added");
  // Ancestors come first and keep the spelling they were first written with.
  EXPECT_EQ(hive.Children("hkey_local_machine"), (std::vector<std::string>{"Soft", "Other"}));
  EXPECT_EQ(hive.Children("HKEY_LOCAL_MACHINE\\SOFT"), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(hive.Find("hkey_local_machine\\soft\\b\\DEEP")->path, "HKEY_LOCAL_MACHINE\\Soft\\B\\deep");
  // With false the named key goes along with its subtree. With true, as used further down, the
  // subtree goes but the key's own node stays.
  hive.RemoveTree("HKEY_LOCAL_MACHINE\\soft\\b", false);
  check("a tree removed");
  EXPECT_EQ(hive.Find("HKEY_LOCAL_MACHINE\\Soft\\B\\deep"), nullptr);
  EXPECT_EQ(hive.Children("HKEY_LOCAL_MACHINE\\Soft"), std::vector<std::string>{"A"});
  hive.RemoveTree("HKEY_LOCAL_MACHINE", true);
  check("a root emptied");
  EXPECT_EQ(hive.Keys().size(), 2u);  // the root's own node and HKEY_CURRENT_USER\X
  // Adds paths that were removed earlier, which fails if the index still holds entries for them.
  ASSERT_NE(hive.Add("HKEY_LOCAL_MACHINE\\Soft\\A"), nullptr);
  check("added again");
}

TEST(RegFile, KeyCountAndDepthAreBoundedWithTheLineThatPassedTheBound) {
  // At most 5 keys and 3 levels below the root. The root name itself counts for neither: R\a\b\c
  // is 3 keys and 3 levels deep, and R\a\d and R\e then bring the total to exactly 5.
  const RegLimits limits{5, 3};
  struct Case {
    const char* what;
    const char* headers;  // one header a line
    RegLimit limit;
    size_t line;
  } cases[] = {
      {"at both bounds", "[R\\a\\b\\c]\n[R\\a\\d]\n[R\\e]\n", RegLimit::kNone, 0},
      {"one level too deep", "[R\\a]\n[R\\a\\b\\c\\d]\n", RegLimit::kTooDeep, 3},
      {"a sixth key", "[R\\a]\n[R\\b]\n[R\\c]\n[R\\d]\n[R\\e]\n[R\\f]\n", RegLimit::kTooManyKeys, 7},
      {"ancestors count", "[R\\a\\b\\c]\n[R\\x\\y\\z]\n", RegLimit::kTooManyKeys, 3},
      {"repeated headers are one key", "[R\\a]\n[r\\A]\n[R\\a]\n[R\\a]\n[R\\a]\n[R\\a]\n", RegLimit::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegParseError error;
    const RegHive hive = ParseRegFile(std::string("REGEDIT4\n") + c.headers, limits, &error);
    EXPECT_EQ(error.limit, c.limit);
    EXPECT_EQ(error.line, c.line);
    if (c.limit != RegLimit::kNone) {
      EXPECT_TRUE(hive.Keys().empty());  // none of a file that passed a bound
    }
    EXPECT_LE(hive.Keys().size(), limits.maxKeys);
  }
  RegHive hive(limits);
  RegLimit exceeded = RegLimit::kNone;
  EXPECT_EQ(hive.Add("R\\a\\b\\c\\d", nullptr, &exceeded), nullptr);
  EXPECT_EQ(exceeded, RegLimit::kTooDeep);
  // Uses 3 of the 5 places. The next path needs 3 more, so R\x and R\x\y would still fit but the
  // full path would not. The add must refuse the whole path before creating any part of it.
  ASSERT_NE(hive.Add("R\\a\\b\\c", nullptr, &exceeded), nullptr);
  EXPECT_EQ(hive.Add("R\\x\\y\\z", nullptr, &exceeded), nullptr);
  EXPECT_EQ(exceeded, RegLimit::kTooManyKeys);
  EXPECT_EQ(hive.Keys().size(), 3u);  // unchanged: no ancestor of the refused key stays
  EXPECT_EQ(hive.Find("R\\x"), nullptr);
  // Default-constructed limits carry the bounds that the store itself applies, 512 levels and
  // 100000 keys.
  EXPECT_EQ(RegLimitText(RegLimit::kTooDeep, RegLimits{}), "a key more than 512 levels deep");
  EXPECT_EQ(RegLimitText(RegLimit::kTooManyKeys, RegLimits{}), "more than 100000 keys");
}

TEST_F(Registry, MissingStoreIsEmptyAndIsCreatedPrivateOnFirstWrite) {
  // Neither of the two directory levels exists. Reads must treat that as an empty registry, and
  // the first write must create both levels.
  const std::string store = dir_ + "/not/yet";
  setenv("TQ_REGISTRY_DIR", store.c_str(), 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(HKEY_LOCAL_MACHINE, "x", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(ModeOf(store), 0700u);
  EXPECT_EQ(ReadText(store + "/machine.reg"), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
}

TEST_F(Registry, StoreThatOthersCanWriteIsIgnoredAndRefusesWrites) {
  const std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"v\"=dword:00000001\n";
  struct Case {
    const char* what;
    // Takes a store that starts out acceptable and breaks one property of it, so a refusal can be
    // put down to that property alone.
    void (*spoil)(const std::string& dir);
  } cases[] = {
      {"group-writable file", [](const std::string& d) { chmod((d + "/machine.reg").c_str(), 0664); }},
      {"other-writable file", [](const std::string& d) { chmod((d + "/machine.reg").c_str(), 0646); }},
      {"group-writable directory", [](const std::string& d) { chmod(d.c_str(), 0770); }},
      {"symbolic link", [](const std::string& d) {
         // The link's target keeps its 0644 mode and the right content, so what gets refused is
         // the link itself.
         std::filesystem::rename(d + "/machine.reg", d + "/real.reg");
         std::filesystem::create_symlink(d + "/real.reg", d + "/machine.reg");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case keeps modes, and anything remembered about an earlier store,
    // from carrying over. It is not dir_, so the loop has to remove it itself.
    const std::string store = MakeTempDir();
    setenv("TQ_REGISTRY_DIR", store.c_str(), 1);
    WriteText(store + "/machine.reg", text);
    chmod((store + "/machine.reg").c_str(), 0644);
    c.spoil(store);
    const size_t before = Debug().size();
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Debug().size(), before + 1);  // said once, not on every read
    // Reading sees an empty registry and reports a missing key, but asking for write access
    // reports denial. A caller can thus tell that the store was refused, and the file text must
    // stay as it was.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_ALL_ACCESS, &key), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Other", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, "x", REG_SZ, "y"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(ReadText(store + "/machine.reg"), text);
    chmod(store.c_str(), 0700);
    std::filesystem::remove_all(store);
  }
}

TEST_F(Registry, QueryReportsTheSizeNeededAndAlwaysTerminatesStrings) {
  // The file value holds "ab" without a terminator, and the one set below passes 3 bytes for
  // "abc", leaving its terminator out. The sizes reported must therefore be 3 and 4, one more than
  // was given.
  WriteText(Machine(), "REGEDIT4\n[HKEY_LOCAL_MACHINE\\K]\n\"file\"=hex(1):61,62\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueEx(key, "set", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3), ERROR_SUCCESS);
  const struct {
    const char* name;
    DWORD needed;  // with the terminator neither value carries
  } cases[] = {{"file", 3}, {"set", 4}};
  for (const auto& [name, needed] : cases) {
    SCOPED_TRACE(name);
    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueEx(key, name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, needed);
    char small[2] = {'-', '-'};
    // Two bytes are too few for either value. The call must then report the full size needed and
    // leave the buffer alone, with no partial copy.
    size = sizeof(small);
    EXPECT_EQ(RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(small), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, needed);
    EXPECT_EQ(small[0], '-');  // untouched
    char exact[8];
    // Filled with a non-zero byte, so a NUL found at the end can only have been written by the
    // query.
    std::memset(exact, 'z', sizeof(exact));
    size = needed;
    EXPECT_EQ(RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(exact), &size), ERROR_SUCCESS);
    EXPECT_EQ(exact[needed - 1], '\0');
  }
  RegCloseKey(key);
}

TEST_F(Registry, HandlesEnforceAccessAndKeysDeleteAsOnWindows) {
  HKEY parent = nullptr, child = nullptr, reader = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{A}\\InprocServer32", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                           &child, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(SetString(child, nullptr, REG_SZ, "/lib/x.ax"), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{A}", 0, KEY_READ, &reader), ERROR_SUCCESS);

  EXPECT_EQ(SetString(reader, "v", REG_SZ, "x"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKey(parent, "{A}"), ERROR_ACCESS_DENIED);  // it still has a subkey
  char name[16];
  DWORD length = sizeof(name);
  EXPECT_EQ(RegEnumKeyEx(parent, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_STREQ(name, "{A}");
  EXPECT_EQ(length, 3u);
  // The length passed in must have room for the terminator, while the length returned leaves it
  // out. So 3 is too small for "{A}", although 3 is what the successful call reported.
  length = 3;
  EXPECT_EQ(RegEnumKeyEx(parent, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  length = sizeof(name);
  EXPECT_EQ(RegEnumKeyEx(parent, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);

  EXPECT_EQ(RegDeleteKey(parent, "{A}\\InprocServer32"), ERROR_SUCCESS);
  // The key behind this handle has just been deleted. The handle stays open: a query reports a
  // missing key, not a bad handle, and closing it further down still succeeds.
  EXPECT_EQ(RegQueryValueEx(child, nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  HKEY again = nullptr;
  EXPECT_EQ(RegOpenKeyEx(parent, "{A}", 0, KEY_READ, &again), ERROR_SUCCESS);  // the parent stays
  RegCloseKey(again);
  EXPECT_EQ(RegDeleteTree(HKEY_CLASSES_ROOT, "CLSID"), ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "CLSID\\{A}", 0, KEY_READ, &again), ERROR_FILE_NOT_FOUND);

  for (HKEY key : {parent, child, reader}) EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  // A closed handle must be recognised as such, both by a second close and by a write.
  EXPECT_EQ(RegCloseKey(reader), ERROR_INVALID_HANDLE);
  EXPECT_EQ(SetString(reader, "v", REG_SZ, "x"), ERROR_INVALID_HANDLE);
  // The escaped literal is a path with two backslashes in a row, so it has an empty component,
  // which is rejected as a name and not reported as a missing key.
  EXPECT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, "a\\\\b", 0, KEY_READ, &again), ERROR_INVALID_NAME);
}

// A file changed within the file system's clock tick is read again; tests wait that out.
void LetAge(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  // Two zero nanosecond fields are taken to mean that the file system stores whole seconds, which
  // needs the longer wait. If a finer clock happens to show zeros, the test merely waits longer
  // than necessary.
  const bool coarse = st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(coarse ? 2100 : 150));
}

DWORD QueryDword(const char* key, const char* name) {
  HKEY handle = nullptr;
  DWORD value = 0;
  DWORD size = sizeof value;
  // Opens a new handle on each call, so the result does not hang on an earlier one. 0xFFFFFFFF
  // stands for any failure, so the tests use it for a missing value and do not store it.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return 0xFFFFFFFF;
  LONG rc = RegQueryValueEx(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(handle);
  return rc == ERROR_SUCCESS ? value : 0xFFFFFFFF;
}

std::string DwordHive(const char* value) {
  // The callers pass eight digits, so the texts have equal length and the file size cannot give a
  // change away.
  return std::string("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=dword:") + value + "\n";
}

// Parsed once while the file stays the same; every change shows at the next call, whoever made it.
TEST_F(Registry, HiveIsParsedOnceUntilItsFileChanges) {
  WriteText(Machine(), DwordHive("00000001"));
  chmod(Machine().c_str(), 0600);
  // The file must be old enough to be trusted as unchanged before counting starts. Otherwise it
  // would be read again on later queries and the count would exceed 1.
  LetAge(Machine());
  const uint64_t before = RegParseCountForTest();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(QueryDword("K", "v"), 1u);
  EXPECT_EQ(RegParseCountForTest() - before, 1u);

  struct Change {
    const char* what;
    DWORD expected;
    void (*make)(const std::string& file);
  } changes[] = {
      {"replaced by another process, same size", 2,
       [](const std::string& file) {
         // The new text is completed under another name and then renamed over the old file, so the
         // path leads to a different file of the same size.
         WriteText(file + ".new", DwordHive("00000002"));
         chmod((file + ".new").c_str(), 0600);
         std::filesystem::rename(file + ".new", file);
       }},
      {"rewritten in place, same size, old times put back", 3,
       [](const std::string& file) {
         struct stat st {};
         stat(file.c_str(), &st);
         WriteText(file, DwordHive("00000003"));
         // The size, the file and its modification time are the same as before. utimensat cannot
         // set the status change time, which moves on with the write, so that is the trace left to
         // notice.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         utimensat(AT_FDCWD, file.c_str(), times, 0);
       }},
      {"written through the registry", 4,
       [](const std::string&) {
         HKEY key = nullptr;
         RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &key);
         const DWORD v = 4;
         RegSetValueEx(key, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
         RegCloseKey(key);
       }},
      {"removed", 0xFFFFFFFF, [](const std::string& file) { std::filesystem::remove(file); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // The cases form a chain, 1 to 2 to 3 to 4 and then removed, so their order matters. This
    // query confirms where the last step ended and loads the old content, so that the change has
    // something stale to replace.
    ASSERT_EQ(QueryDword("K", "v"), c.expected == 0xFFFFFFFF ? 4u : c.expected - 1);
    c.make(Machine());
    EXPECT_EQ(QueryDword("K", "v"), c.expected);  // at once, without waiting for the file to age
    // Lets the file age so that the next round starts from content that may be kept. Without the
    // wait it would be read again anyway, and noticing the change would prove nothing.
    if (c.expected != 0xFFFFFFFF) LetAge(Machine());
  }
}

TEST_F(Registry, HiveWithTooManyOrTooDeepKeysIsIgnoredAndSaysWhy) {
  std::string deep = "REGEDIT4\n";
  std::string path = "HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 513; ++i) {
    path += "\\k";
    deep += "[" + path + "]\n";
  }
  std::string many = "REGEDIT4\n";
  for (int i = 0; i <= 100000; ++i) many += "[HKEY_LOCAL_MACHINE\\K\\" + std::to_string(i) + "]\n";
  struct Case {
    const char* what;
    const std::string& text;
    const char* said;
  } cases[] = {
      {"2000 levels", deep, "machine.reg: a key more than 512 levels deep (line 514)"},
      {"100001 keys", many, "machine.reg: more than 100000 keys (line 100001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The value appended at the end would read as 1 if the parser merely skipped the offending
    // header or kept the rest of the file.
    WriteText(Machine(), c.text + "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=dword:00000001\n");
    chmod(Machine().c_str(), 0600);
    const size_t before = Debug().size();
    EXPECT_EQ(QueryDword("K", "v"), 0xFFFFFFFFu);
    ASSERT_EQ(Debug().size(), before + 1);
    EXPECT_NE(Debug().back().find(c.said), std::string::npos) << Debug().back();
    EXPECT_EQ(SetString(HKEY_LOCAL_MACHINE, "x", REG_SZ, "y"), ERROR_ACCESS_DENIED);  // nor is it rewritten
    std::string text;
    bool exists = true;
    std::string reason;
    EXPECT_FALSE(RegReadHiveFile(dir_, "machine.reg", text, exists, reason));
    EXPECT_NE(reason.find(c.said), std::string::npos) << reason;
  }
  std::filesystem::remove(Machine());
  HKEY key = nullptr;
  // HKEY_LOCAL_MACHINE has 18 characters, so index 19 is just past the first backslash. A path of
  // n one-letter levels takes n * 2 - 1 characters: 1023 for the 512 levels that are accepted, and
  // 1025 for the 513 that are refused.
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.substr(19, 512 * 2 - 1).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.substr(19, 513 * 2 - 1).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, ConcurrentWritersLoseNothingAndReadersNeverSeeHalfAFile) {
  HKEY key = nullptr;
  // The key exists before any thread starts, so an open that fails in the reader means it met a
  // missing or incomplete file.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  constexpr int kThreads = 3, kValues = 20;
  std::atomic<bool> done{false};
  std::atomic<int> readerFailures{0};
  std::thread reader([&] {
    while (!done) {
      HKEY k = nullptr;
      if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_READ, &k) != ERROR_SUCCESS) {
        ++readerFailures;
      } else {
        RegCloseKey(k);
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      HKEY k = nullptr;
      RegOpenKeyEx(HKEY_LOCAL_MACHINE, "K", 0, KEY_ALL_ACCESS, &k);
      for (int i = 0; i < kValues; ++i) {
        // With 20 values per thread, steps of 1000 keep the names apart: v0 to v19, v1000 to v1019
        // and v2000 to v2019. A value missing at the end was therefore lost, not overwritten by
        // another thread.
        DWORD v = static_cast<DWORD>(t * 1000 + i);
        std::string name = "v" + std::to_string(v);
        RegSetValueEx(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
      }
      RegCloseKey(k);
    });
  }
  for (std::thread& w : writers) w.join();
  // Set after the writers have been joined, so the reader keeps opening the key for as long as
  // writes go on.
  done = true;
  reader.join();
  EXPECT_EQ(readerFailures.load(), 0);
  // Parses the file directly instead of asking through the Reg calls, so the 60 values are counted
  // from what reached the disk.
  const RegHive hive = ParseRegFile(ReadText(Machine()));
  ASSERT_NE(hive.Find("HKEY_LOCAL_MACHINE\\K"), nullptr);
  EXPECT_EQ(hive.Find("HKEY_LOCAL_MACHINE\\K")->values.size(), static_cast<size_t>(kThreads * kValues));
}

}  // namespace
