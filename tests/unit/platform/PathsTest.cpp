/*
 * Checks how Windows-style paths are turned into POSIX ones, where a drive's directory comes from,
 * and how missing parent directories are made. The mapping depends on environment variables, so
 * the tests set them through a scope guard that puts the old values back. An empty result means
 * the path was refused. The directory test works on the real file system in a temporary directory
 * of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/win/Paths.h"

namespace {

// Restores an environment variable on scope exit.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copies the old text, because the pointer from getenv may not survive the setenv below.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~EnvVar() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  // Held as a bare pointer, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(Paths, MapsDrivePathsIntoTheirDirectoryAndRefusesEscapes) {
  EnvVar c("TQ_DRIVE_C", "/drives/c/");
  EnvVar d("TQ_DRIVE_D", "/elsewhere/d");
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"c:\\log.log", "/drives/c/log.log"},
      {"C:/a\\b//./c.log", "/drives/c/a/b/c.log"},
      {"d:\\x", "/elsewhere/d/x"},
      {"c:\\", "/drives/c"},
      {"/var/log/tq/x.log", "/var/log/tq/x.log"},  // POSIX paths pass as they are
      {"logs\\x.log", "logs/x.log"},              // relative stays relative
      {"c:log.log", ""},                          // relative to the drive's current directory
      {"c:\\..\\etc\\passwd", ""},
      {"c:\\a\\..\\b", ""},
      {"..\\x", ""},
      {"\\\\server\\share\\x", ""},
      {"\\\\?\\c:\\x", ""},
      {"\\log.log", ""},
      {"1:\\x", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(MapWindowsPath(in), out) << in;
}

TEST(Paths, DriveDirectoryFallsBackToXdgThenHome) {
  EnvVar c("TQ_DRIVE_C", nullptr);
  EnvVar home("HOME", "/home/u");
  {
    EnvVar xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(DriveDirectory('C'), "/xdg/tarq/c");
  }
  EnvVar xdg("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(DriveDirectory('c'), "/home/u/.local/share/tarq/c");
  // Destroyed before c, so the variable goes back to unset first and then to its original value.
  EnvVar relative("TQ_DRIVE_C", "not/absolute");
  EXPECT_EQ(MapWindowsPath("c:\\log.log"), "/home/u/.local/share/tarq/c/log.log");
}

TEST(Paths, CreatesMissingParentsPrivateAndLeavesExistingOnesAlone) {
  std::string root = (std::filesystem::temp_directory_path() / "tq-paths-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  // mkdtemp makes the directory 0700; 0755 lets the check below tell an untouched root from a
  // tightened one.
  chmod(root.c_str(), 0755);
  // With no mask in force, the 0700 checked below must come from the function itself.
  const mode_t oldMask = umask(0);
  EXPECT_TRUE(CreateParentDirectories(root + "/a/b/file.log"));
  umask(oldMask);
  struct stat st;
  for (const std::string& dir : {root + "/a", root + "/a/b"}) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::FILE* file = std::fopen((root + "/a/b/file.log").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_FALSE(CreateParentDirectories(root + "/a/b/file.log/x"));  // a parent that is not a directory
  std::filesystem::remove_all(root);
}

}  // namespace
