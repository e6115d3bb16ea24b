// tqplay's private registry and the choice of the module it names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PrivateRegistry.h"
#include "platform/registry/Registry.h"

namespace tqplay {
namespace {

namespace fs = std::filesystem;

constexpr char kClassKey[] = "CLSID\\{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57}";

class PrivateRegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tqplay-reg-XXXXXX").string();
    base_ = mkdtemp(pattern.data());
    user_ = base_ / "user";
    fs::create_directory(user_);
    fs::permissions(user_, fs::perms::owner_all);
    setenv("TQ_REGISTRY_DIR", user_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TQ_REGISTRY_DIR");
    fs::remove_all(base_);
  }

  std::string Touch(const std::string& name) const {
    const std::string path = (base_ / name).string();
    std::ofstream(path) << "x";
    return path;
  }

  static std::string ReadString(HKEY root, const std::string& key, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
    char buf[512];
    DWORD size = sizeof buf;
    const LONG r = RegQueryValueEx(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? std::string(buf) : "<no value>";
  }

  static DWORD ReadDword(HKEY root, const std::string& key, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyEx(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return 0xFFFFFFFF;
    DWORD value = 0, size = sizeof value;
    const LONG r = RegQueryValueEx(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? value : 0xFFFFFFFF;
  }

  static void WriteString(HKEY root, const std::string& key, const char* name, const std::string& value) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyEx(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }

  fs::path base_;
  fs::path user_;
};

TEST_F(PrivateRegistryTest, WorksOnACopyAndLeavesTheUsersRegistryAlone) {
  WriteString(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\InprocServer32", nullptr, "/opt/old.ax");
  WriteString(HKEY_CURRENT_USER, "Software\\Mine", "kept", "yes");
  const std::string userMachine = (user_ / "machine.reg").string();
  const auto before = fs::last_write_time(userMachine);

  std::string error;
  auto registry = PrivateRegistry::Create(error);
  ASSERT_TRUE(registry) << error;
  EXPECT_EQ(RegistryDirectory(), registry->Directory());
  EXPECT_EQ(fs::status(registry->Directory()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(registry->RegisteredModule(), "/opt/old.ax");
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\Mine", "kept"), "yes");

  ASSERT_TRUE(registry->RegisterModule("/opt/new.ax", error)) << error;
  ASSERT_TRUE(registry->SetNetworkTimeout(5000, error)) << error;
  ASSERT_TRUE(registry->EnableDebuggerLog(error)) << error;
  EXPECT_EQ(registry->RegisteredModule(), "/opt/new.ax");
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_EQ(ReadDword(HKEY_CLASSES_ROOT, kClassKey, "net_timeout"), 5000u);
  EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarq Communications\\TarqRTPSrcFilterEmb", "DBGView"), 2u);

  const std::string dir = registry->Directory();
  registry.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(fs::last_write_time(userMachine), before);
  setenv("TQ_REGISTRY_DIR", user_.c_str(), 1);
  EXPECT_EQ(ReadString(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\InprocServer32", nullptr), "/opt/old.ax");
}

TEST_F(PrivateRegistryTest, AHiveTheRegistryIgnoresIsNotCopiedAndIsNamedWithTheReason) {
  const std::string machine = (user_ / "machine.reg").string();
  struct Case {
    const char* what;
    void (*spoil)(const std::string& machine);
    const char* reason;
  } cases[] = {
      {"others may write it",
       [](const std::string& m) { fs::permissions(m, fs::perms::others_write, fs::perm_options::add); },
       "machine.reg: writable by group or others"},
      {"a symbolic link",
       [](const std::string& m) {
         fs::rename(m, m + ".real");
         fs::create_symlink(m + ".real", m);
       },
       "machine.reg: a symbolic link"},
      {"larger than the registry reads",  // checked before a byte is copied
       [](const std::string& m) { fs::resize_file(m, kRegMaxHiveBytes + 1); },
       "machine.reg: 16777217 bytes, larger than 16777216"},
      {"keys nested too deep",
       [](const std::string& m) {
         std::string text = "REGEDIT4\n[HKEY_CLASSES_ROOT";
         for (int i = 0; i < 600; ++i) text += "\\k";
         std::ofstream(m, std::ios::app) << text << "]\n";
       },
       "machine.reg: a key more than 512 levels deep (line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(machine);
    fs::remove(machine + ".real");
    WriteString(HKEY_CLASSES_ROOT, std::string(kClassKey) + "\\InprocServer32", nullptr, "/opt/planted.ax");
    c.spoil(machine);
    std::string error;
    std::vector<std::string> ignored;
    const auto registry = PrivateRegistry::Create(error, &ignored);
    ASSERT_TRUE(registry) << error;
    EXPECT_EQ(registry->RegisteredModule(), "");
    EXPECT_FALSE(fs::exists(fs::path(registry->Directory()) / "machine.reg"));
    ASSERT_EQ(ignored.size(), 1u);
    EXPECT_NE(ignored[0].find("registry file ignored, its settings do not apply: " + machine), std::string::npos)
        << ignored[0];
    EXPECT_NE(ignored[0].find(c.reason), std::string::npos) << ignored[0];
    setenv("TQ_REGISTRY_DIR", user_.c_str(), 1);
    fs::permissions(machine, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
}

TEST_F(PrivateRegistryTest, AMissingRegistryGivesAnEmptyCopy) {
  setenv("TQ_REGISTRY_DIR", (base_ / "none").c_str(), 1);
  std::string error;
  const auto registry = PrivateRegistry::Create(error);
  ASSERT_TRUE(registry) << error;
  EXPECT_EQ(registry->RegisteredModule(), "");
  ASSERT_TRUE(registry->RegisterModule("/opt/f.ax", error)) << error;
  EXPECT_EQ(registry->RegisteredModule(), "/opt/f.ax");
  EXPECT_FALSE(fs::exists(base_ / "none"));
}

TEST_F(PrivateRegistryTest, TheModuleComesFromTheOptionTheEnvironmentTheRegistryOrBesideTqplay) {
  const std::string option = Touch("option.ax");
  const std::string env = Touch("env.ax");
  const std::string registered = Touch("registered.ax");
  fs::create_directory(base_ / "bin");
  const std::string beside = (base_ / "bin" / kModuleFileName).string();
  std::ofstream(beside) << "x";
  const std::string bin = (base_ / "bin").string();
  const std::string empty = (base_ / "user").string();
  struct Case {
    std::string option;
    const char* env;
    std::string registered;
    std::string programDir;
    std::string chosen;  // empty: an error
  };
  const Case cases[] = {
      {option, env.c_str(), registered, bin, option},
      {"", env.c_str(), registered, bin, env},
      {"", "", registered, bin, registered},
      {"", nullptr, registered, bin, registered},
      {"", nullptr, "", bin, beside},
      // A registration that names no file, or a relative path, gives way to the one beside.
      {"", nullptr, "/nonexistent/f.ax", bin, beside},
      {"", nullptr, "registered.ax", bin, beside},
      // What the user names must exist: no silent fallback.
      {(base_ / "missing.ax").string(), env.c_str(), registered, bin, ""},
      {"", "/nonexistent/env.ax", registered, bin, ""},
      {"", nullptr, "", empty, ""},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ResolveModule(c.option, c.env, c.registered, c.programDir, error), c.chosen)
        << c.option << " " << (c.env ? c.env : "-") << " " << c.registered;
    EXPECT_EQ(error.empty(), !c.chosen.empty()) << error;
  }
  // A relative path is made absolute, as CoCreateInstance loads absolute paths only.
  const fs::path cwd = fs::current_path();
  fs::current_path(base_);
  std::string error;
  EXPECT_EQ(ResolveModule("option.ax", nullptr, "", bin, error), option);
  fs::current_path(cwd);
}

TEST_F(PrivateRegistryTest, TheProgramDirectoryHoldsTheTestProgram) {
  EXPECT_TRUE(fs::exists(fs::path(ProgramDirectory()) / "test_tqplay"));
}

}  // namespace
}  // namespace tqplay
