/*
 * These tests check the registry wrappers against a store kept as a text file in a temporary
 * directory named by an environment variable. Some write machine.reg by hand and read it through
 * the wrappers; another writes through them and looks at the stored type and size with the plain
 * registry call. Together they fix the contract that callers with defaults rely on: a failed read
 * returns a code and leaves the caller's variable as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/RegKey.h"
#include "platform/win/DebugOutput.h"

namespace {

namespace fs = std::filesystem;

class RegKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tq-regkey-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
    // Swallows debugger output, so that complaints about the store do not clutter the test run.
    SetDebugOutputSink([](const char*) {});
  }
  void TearDown() override {
    SetDebugOutputSink({});
    unsetenv("TQ_REGISTRY_DIR");
    chmod(dir_.c_str(), 0700);
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(RegKeyTest, ReadsBothStringTypesAndLeavesTheDefaultOnEveryFailure) {
  std::ofstream(dir_ + "/machine.reg")
      << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n"
         "\"s\"=\"text\"\n"
         "\"e\"=hex(2):25,58,25,00\n"
         "\"d\"=dword:00000005\n"
         "\"long\"=\"" << std::string(300, 'l') << "\"\n"
         "\"b\"=hex:01\n"
         "\"d2\"=hex(4):01,02\n";
  // Opened as "k" although the file says "K": key names ignore case.
  RegKeyRead key = RegKeyRead(HKEY_LOCAL_MACHINE).OpenSubKey("k");
  ASSERT_TRUE(key.IsOpen());
  // The type must match the reader, and a DWORD must have its full size. "d2" is marked as a DWORD
  // but has two bytes, so both readers reject it.
  const struct {
    const char* name;
    LONG stringResult;
    const char* string;
    LONG dwordResult;
    DWORD dword;
  } cases[] = {
      {"s", ERROR_SUCCESS, "text", ERROR_INVALID_DATATYPE, 77},
      {"e", ERROR_SUCCESS, "%X%", ERROR_INVALID_DATATYPE, 77},  // not expanded
      {"d", ERROR_INVALID_DATATYPE, "default", ERROR_SUCCESS, 5},
      {"long", ERROR_MORE_DATA, "default", ERROR_INVALID_DATATYPE, 77},
      {"b", ERROR_INVALID_DATATYPE, "default", ERROR_INVALID_DATATYPE, 77},
      {"d2", ERROR_INVALID_DATATYPE, "default", ERROR_INVALID_DATATYPE, 77},  // a DWORD of two bytes
      {"missing", ERROR_FILE_NOT_FOUND, "default", ERROR_FILE_NOT_FOUND, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both variables start with a recognisable value, so a failed read that wrote to them would
    // show. The buffer takes 260 characters and the NUL, too few for the 300 of "long".
    char buffer[261] = "default";
    EXPECT_EQ(key.ReadString(c.name, buffer, sizeof(buffer)), c.stringResult);
    EXPECT_STREQ(buffer, c.string);
    DWORD value = 77;
    EXPECT_EQ(key.ReadDWORD(c.name, &value), c.dwordResult);
    EXPECT_EQ(value, c.dword);
    // Existence does not depend on type or size: "d2" exists although neither reader accepts it.
    EXPECT_EQ(key.ValueExists(c.name), c.dwordResult != ERROR_FILE_NOT_FOUND);
  }
  char exact[5] = "????";
  EXPECT_EQ(key.ReadString("s", exact, 4), ERROR_MORE_DATA);  // "text" needs 5 with its NUL
  EXPECT_EQ(key.ReadString("s", exact, 5), ERROR_SUCCESS);
  EXPECT_STREQ(exact, "text");
  EXPECT_TRUE(RegKeyRead(HKEY_LOCAL_MACHINE).SubKeyExists("K"));
  EXPECT_FALSE(RegKeyRead(HKEY_LOCAL_MACHINE).SubKeyExists("Other"));

  LONG rc = ERROR_SUCCESS;
  // Constructing from a handle opens the key a second time, so the two objects have different
  // handles.
  RegKeyRead again(key.Handle(), &rc);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_TRUE(again.IsOpen());
  EXPECT_NE(again.Handle(), key.Handle());
  // A failed open gives an object that is closed but can still be used: reads return
  // ERROR_INVALID_HANDLE and opening below it gives another closed one.
  RegKeyRead missing = key.OpenSubKey("nothing", &rc);
  EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.IsOpen());
  DWORD value = 1;
  EXPECT_EQ(missing.ReadDWORD("d", &value), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(missing.OpenSubKey("x").IsOpen());
}

TEST_F(RegKeyTest, WritesStringsWithTheirTerminatorAndRefusesEmptyNames) {
  RegKey root(HKEY_LOCAL_MACHINE);
  LONG rc = ERROR_SUCCESS;
  // An empty or null name is an error here; it does not stand for the key itself.
  EXPECT_FALSE(root.CreateSubKey("", &rc).IsOpen());
  EXPECT_EQ(rc, ERROR_INVALID_NAME);
  EXPECT_FALSE(root.OpenSubKey(nullptr, &rc).IsOpen());
  EXPECT_EQ(rc, ERROR_INVALID_NAME);

  // One call creates the missing keys along the whole path.
  RegKey key = root.CreateSubKey("SOFTWARE\\Tarq Communications\\X", &rc);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(key.SetString("plain", "c:\\x"), ERROR_SUCCESS);
  EXPECT_EQ(key.SetString("expand", "%TEMP%\\x", true), ERROR_SUCCESS);
  EXPECT_EQ(key.SetDWORD("n", 0x12345678), ERROR_SUCCESS);
  const struct {
    const char* name;
    DWORD type;
    DWORD size;
  } cases[] = {{"plain", REG_SZ, 5}, {"expand", REG_EXPAND_SZ, 9}, {"n", REG_DWORD, 4}};
  for (const auto& c : cases) {
    DWORD type = 0, size = 0;
    // A null data pointer asks for type and size alone, and going past the wrapper shows what was
    // really stored.
    EXPECT_EQ(RegQueryValueEx(key.Handle(), c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
  }
  RegKey reopened = root.OpenSubKey("software\\tarq communications\\x", &rc);
  ASSERT_TRUE(reopened.IsOpen());
  DWORD n = 0;
  // Value names ignore case as well: "N" finds "n".
  EXPECT_EQ(reopened.ReadDWORD("N", &n), ERROR_SUCCESS);
  EXPECT_EQ(n, 0x12345678u);
}

TEST_F(RegKeyTest, OpeningForWritingAStoreThatCannotBeWrittenThrowsWithTheCode) {
  // The key is really in the file, so not finding it at the end is due to the directory's mode.
  std::ofstream(dir_ + "/machine.reg") << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n\"d\"=dword:00000001\n";
  chmod(dir_.c_str(), 0770);  // others could plant values: not trusted
  try {
    // No result pointer is passed, so the constructor reports its failure by throwing.
    RegKey key(HKEY_LOCAL_MACHINE);
    // FAIL leaves the test at once, so the reading part below runs just when the exception came.
    FAIL() << "no exception";
  } catch (const RegKeyException& e) {
    EXPECT_EQ(e.Code(), static_cast<LONG>(ERROR_ACCESS_DENIED));
  }
  LONG rc = ERROR_SUCCESS;
  // Success here means that the root could be opened, not that the stored values were accepted.
  RegKeyRead reader(HKEY_LOCAL_MACHINE, &rc);  // reading is allowed, and finds nothing
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_FALSE(reader.SubKeyExists("K"));
}

}  // namespace
