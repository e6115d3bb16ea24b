// The installed version of a component registered by class id: the registry names the module,
// the module's version record gives "FileVersion", compared as one 64-bit value.
#include "log/ComponentVersion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry/Registry.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/VersionInfo.h"

namespace {

namespace fs = std::filesystem;

// Register writes under this id and the tests look it up again, so both sides must use the same
// constant.
constexpr CLSID kComponent = MakeGuid("0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");

// The accepted cases fix the grammar: dots or commas as separators, blanks around numbers, a note
// after a blank, and missing trailing parts read as 0, so "2.1" equals 2.1.0.0. Each part must fit
// 16 bits, and four times 65535 fills all 64 bits. An empty part, a fifth part, or a letter or
// sign attached to a number is refused.
TEST(ParseFileVersion, FourNumbersOfSixteenBits) {
  const struct {
    const char* text;
    bool ok;
    uint64_t version;
  } cases[] = {
      {"2.1.1.0", true, MakeComponentVersion(2, 1, 1, 0)},
      {"1, 0, 11, 0", true, MakeComponentVersion(1, 0, 11, 0)},
      {"1,0,11,0", true, MakeComponentVersion(1, 0, 11, 0)},
      {"6.1.7601.17514 (a build note)", true, MakeComponentVersion(6, 1, 7601, 17514)},
      {"65535.65535.65535.65535", true, ~uint64_t{0}},
      {"2.1", true, MakeComponentVersion(2, 1, 0, 0)},
      {"3", true, MakeComponentVersion(3, 0, 0, 0)},
      {" 1 . 2 . 3 . 4 ", true, MakeComponentVersion(1, 2, 3, 4)},
      {"1.2.3.65536", false, 0},
      {"99999999999999999999", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1.2.3.4x", false, 0},
      {"1..2", false, 0},
      {"1.2.", false, 0},
      {"v1.0", false, 0},
      {"", false, 0},
      {"-1.0.0.0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No case expects 77, so a parser that reports success without storing a result fails the
    // comparison below. After a refusal the value is left unchecked.
    uint64_t v = 77;
    EXPECT_EQ(ParseFileVersion(c.text, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.version);
    }
  }
  // The way back to text always prints four parts, and a full 65535 must not spill into its
  // neighbours.
  EXPECT_EQ(ComponentVersionText(MakeComponentVersion(2, 1, 65535, 0)), "2.1.65535.0");
}

class ComponentVersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tq-component-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // dir_ can be taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // The environment belongs to the whole process, so this is set before any registry call of a
    // test and removed again in TearDown. A new directory per test keeps registrations from
    // carrying over.
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
    SetDebugOutputSink([](const char*) {});
    // Only the path is formed here; no file exists until a test writes one.
    module_ = (dir_ / "component.dll").string();
  }
  void TearDown() override {
    SetDebugOutputSink({});
    unsetenv("TQ_REGISTRY_DIR");
    fs::remove_all(dir_);
  }
  // The class's InprocServer32 key with `module` as its default value; no value when null.
  void Register(const char* module) {
    // RegCreateKeyEx opens the key if it already exists, so a test can call Register repeatedly
    // and a later module replaces the earlier value.
    const std::string path = "CLSID\\" + GuidToString(kComponent) + "\\InprocServer32";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (module) {
      // The null value name selects the key's default value. The size includes the terminating
      // null, so an empty module is stored as one byte rather than none.
      ASSERT_EQ(RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module),
                              static_cast<DWORD>(std::strlen(module) + 1)),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }
  // Opening the stream truncates the file, so each call replaces the whole record. The temporary
  // stream closes at the end of the statement, which puts the text on disk before the next read.
  void Version(const std::string& text) { std::ofstream(VersionRecordPath(module_)) << "FileVersion=" << text << "\n"; }

  fs::path dir_;
  std::string module_;
};

TEST_F(ComponentVersionTest, NotRegisteredAndUnreadableAreMissing) {
  // Both outputs start with leftovers so that the checks below prove they are cleared, not merely
  // left alone.
  uint64_t version = 5;
  std::string module = "stale";
  EXPECT_EQ(ReadComponentVersion(kComponent, version, &module), ComponentStatus::kNotRegistered);
  EXPECT_EQ(version, 0u);
  EXPECT_EQ(module, "");
  // Even a required version of 0 needs an installed component.
  EXPECT_EQ(CheckComponentVersion(0, kComponent), kComponentMissing);

  // A key without a module, or with an empty one, registers nothing.
  Register(nullptr);
  EXPECT_EQ(ReadComponentVersion(kComponent, version), ComponentStatus::kNotRegistered);
  Register("");
  EXPECT_EQ(ReadComponentVersion(kComponent, version), ComponentStatus::kNotRegistered);

  // Registered, but the version cannot be read: no record, no FileVersion, not a version.
  Register(module_.c_str());
  EXPECT_EQ(ReadComponentVersion(kComponent, version, &module), ComponentStatus::kUnreadable);
  // Unlike the unregistered case, the module path is still reported when its version cannot be
  // read.
  EXPECT_EQ(module, module_);
  EXPECT_EQ(CheckComponentVersion(0, kComponent), kComponentMissing);
  // The record now exists but lacks the one entry that is looked up.
  std::ofstream(VersionRecordPath(module_)) << "ProductVersion=2.0.0.0\n";
  EXPECT_EQ(ReadComponentVersion(kComponent, version), ComponentStatus::kUnreadable);
  Version("two");
  EXPECT_EQ(ReadComponentVersion(kComponent, version), ComponentStatus::kUnreadable);
  EXPECT_EQ(CheckComponentVersion(0, kComponent), kComponentMissing);
}

TEST_F(ComponentVersionTest, OlderEqualAndNewer) {
  Register(module_.c_str());
  // The module is never loaded: this one is not even a module.
  std::ofstream(module_) << "not a module";
  Version("2.1.0.0");
  uint64_t version = 0;
  ASSERT_EQ(ReadComponentVersion(kComponent, version), ComponentStatus::kInstalled);
  EXPECT_EQ(version, MakeComponentVersion(2, 1, 0, 0));
  EXPECT_EQ(CheckComponentVersion(MakeComponentVersion(2, 1, 0, 0), kComponent), S_OK);
  EXPECT_EQ(CheckComponentVersion(MakeComponentVersion(2, 0, 65535, 65535), kComponent), S_OK);
  // A difference of one in the last part is enough to be too old.
  EXPECT_EQ(CheckComponentVersion(MakeComponentVersion(2, 1, 0, 1), kComponent), kComponentTooOld);
  // The parts are compared as one number: 1.65535 is older than 2.0.
  Version("1.65535.65535.65535");
  EXPECT_EQ(CheckComponentVersion(MakeComponentVersion(2, 0, 0, 0), kComponent), kComponentTooOld);
  Version("10.0.0.0");
  // Parts compare as numbers; as text, "10" would sort before "9".
  EXPECT_EQ(CheckComponentVersion(MakeComponentVersion(9, 65535, 0, 0), kComponent), S_OK);
  // With a readable version installed, a requirement of 0 is always met.
  EXPECT_EQ(CheckComponentVersion(0, kComponent), S_OK);
}

// The class ids of the companion components, as the other components register them.
TEST(ComponentIds, AreThoseTheComponentsRegisterUnder) {
  // The expected texts are spelled out rather than derived from the constants, so changing an id
  // by accident fails here. They also pin the form GuidToString gives, braces and upper-case
  // digits, which Register relies on for its key path.
  EXPECT_EQ(GuidToString(CLSID_TarqMpeg4VideoDecoder), "{E5A09B73-2C64-4D1F-B38A-7F14C6D850E2}");
  EXPECT_EQ(GuidToString(CLSID_TarqH264VideoDecoder), "{B47D2A19-5C3E-4F81-9A06-E2D7C4B1F583}");
  EXPECT_EQ(GuidToString(CLSID_TarqMjpegVideoDecoder), "{6E1F93C8-A2B4-4D57-8C19-53F0A7E2D6B4}");
  EXPECT_EQ(GuidToString(CLSID_TarqG7xxAudioDecoder), "{D2C85E4A-17F9-4B3C-A6E0-9B4D21F7C385}");
  EXPECT_EQ(GuidToString(CLSID_TarqG7xxDecoderVersion), "{8B2F6D05-E147-4C3A-9D58-A07E61B42C9D}");
  EXPECT_EQ(GuidToString(CLSID_TarqAacAudioDecoder), "{4C1D8E2A-73B5-4F90-8A6E-D25B09C7F134}");
  EXPECT_EQ(GuidToString(CLSID_TarqOverlayMixer), "{9E41B7C2-0D6A-4E38-A5F1-62C8D04B7E19}");
  EXPECT_EQ(GuidToString(CLSID_TarqAudioProcessor), "{8F3A61D7-C92E-4E05-B7A4-1D6C58E9F2A0}");
  EXPECT_EQ(GuidToString(CLSID_TarqRecordWriter), "{3C9E5A17-D246-4B80-9F3A-6E1B72C48D05}");
  // This one identifies an interface, not a class.
  EXPECT_EQ(GuidToString(IID_IRecordWriter), "{E7B4F219-08C3-4D6A-B5E1-92A3C06F4D78}");
}

}  // namespace
