// Version records of modules: the file beside a module, read without touching the module.
#include "platform/win/VersionInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class VersionInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tq-version-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    module_ = (dir_ / "decoder.dll").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Record(const std::string& text) { std::ofstream(VersionRecordPath(module_), std::ios::binary) << text; }

  fs::path dir_;
  std::string module_;
};

TEST_F(VersionInfoTest, ReadsTheFileVersionOfTheRecordBesideTheModule) {
  EXPECT_EQ(VersionRecordPath(module_), module_ + ".version");
  const struct {
    const char* record;
    VersionInfoResult result;
    const char* version;
  } cases[] = {
      {"FileVersion=2.1.1.0\n", VersionInfoResult::kOk, "2.1.1.0"},
      {"; a comment\r\n\r\n# another\r\nProductVersion=9.9.9.9\r\n fileversion = 1, 0, 11, 0 \r\n",
       VersionInfoResult::kOk, "1, 0, 11, 0"},
      {"FileVersion=1.0.0.0", VersionInfoResult::kOk, "1.0.0.0"},  // no final line break
      {"ProductVersion=1.0.0.0\n", VersionInfoResult::kUnreadable, ""},
      {"FileVersion=\n", VersionInfoResult::kUnreadable, ""},
      {"", VersionInfoResult::kUnreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    Record(c.record);
    std::string version = "stale";
    EXPECT_EQ(ReadModuleFileVersion(module_, version), c.result);
    EXPECT_EQ(version, c.version);
  }
  // A NUL inside the value.
  Record(std::string("FileVersion=1.0\0.0\n", 20));
  std::string version;
  EXPECT_EQ(ReadModuleFileVersion(module_, version), VersionInfoResult::kUnreadable);
}

TEST_F(VersionInfoTest, WhatIsNoRecordAndWhatCannotBeRead) {
  std::string version;
  // No record, whether or not the module is there; the module itself is never opened.
  EXPECT_EQ(ReadModuleFileVersion(module_, version), VersionInfoResult::kNoRecord);
  std::ofstream(module_) << "not a module";
  EXPECT_EQ(ReadModuleFileVersion(module_, version), VersionInfoResult::kNoRecord);
  // A relative path would be searched for.
  EXPECT_EQ(ReadModuleFileVersion("decoder.dll", version), VersionInfoResult::kNoRecord);
  EXPECT_EQ(ReadModuleFileVersion("", version), VersionInfoResult::kNoRecord);
  EXPECT_EQ(ReadModuleFileVersion((dir_ / "missing" / "decoder.dll").string(), version), VersionInfoResult::kNoRecord);

  // A directory, a FIFO (which must not block the reader) and a record too large to be one.
  fs::create_directory(VersionRecordPath(module_));
  EXPECT_EQ(ReadModuleFileVersion(module_, version), VersionInfoResult::kUnreadable);
  fs::remove(VersionRecordPath(module_));
  ASSERT_EQ(mkfifo(VersionRecordPath(module_).c_str(), 0600), 0);
  EXPECT_EQ(ReadModuleFileVersion(module_, version), VersionInfoResult::kUnreadable);
  fs::remove(VersionRecordPath(module_));
  Record("FileVersion=1.0.0.0\n" + std::string(kMaxVersionRecordBytes, ';'));
  EXPECT_EQ(ReadModuleFileVersion(module_, version), VersionInfoResult::kUnreadable);
  if (geteuid() != 0) {
    Record("FileVersion=1.0.0.0\n");
    chmod(VersionRecordPath(module_).c_str(), 0);
    EXPECT_EQ(ReadModuleFileVersion(module_, version), VersionInfoResult::kUnreadable);
  }
}

}  // namespace
