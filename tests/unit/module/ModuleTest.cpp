// The built module, as a host meets it: registered under its class id and created by
// CoCreateInstance, which loads it with dlopen and asks its DllGetClassObject.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

#include "platform/com/ComPtr.h"
#include "platform/com/CoCreate.h"
#include "platform/com/WideString.h"
#include "platform/dshow/Interfaces.h"
#include "module/FactoryTemplates.h"
#include "platform/registry/Registry.h"

#ifndef TQ_MODULE_PATH
#error "TQ_MODULE_PATH must name the built module"
#endif

namespace {

constexpr char kFilterClsid[] = "{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57}";
constexpr GUID kFilterClsidGuid = MakeGuid("5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57");

class ModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tq-module-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TQ_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  static void Register(const std::string& module) {
    HKEY key = nullptr;
    const std::string path = std::string("CLSID\\") + kFilterClsid + "\\InprocServer32";
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                            static_cast<DWORD>(module.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  std::filesystem::path dir_;
};

// A value of a key under HKEY_CLASSES_ROOT; nothing when the key or the value is missing.
std::optional<std::string> ClassesValue(const std::string& path, const char* name) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
  char text[1024] = {};
  DWORD type = 0, size = sizeof text;
  const LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return type == REG_DWORD ? std::to_string(*reinterpret_cast<DWORD*>(text)) : std::string(text);
}

}  // namespace

TEST_F(ModuleTest, UnregisteredClassIsNotFound) {
  ComPtr<IBaseFilter> filter;
  EXPECT_EQ(CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             filter.ReleaseAndGetVoidAddress()),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ModuleTest, FilterIsCreatedFromTheBuiltModule) {
  Register(TQ_MODULE_PATH);
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             filter.ReleaseAndGetVoidAddress()),
            S_OK);
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, kFilterClsidGuid);

  ComPtr<IFileSourceFilter> source;
  ASSERT_EQ(filter.As(source), S_OK);
  LPOLESTR name = nullptr;
  AM_MEDIA_TYPE* unused = nullptr;
  // Nothing loaded yet: no address to report.
  EXPECT_TRUE(FAILED(source->GetCurFile(&name, unused)) || name == nullptr || name[0] == L'\0');
  // An address without any "tq" source is refused before any connection is tried.
  EXPECT_EQ(source->Load(L"rtsp://127.0.0.1:1/none", nullptr), E_FAIL);
}

TEST_F(ModuleTest, ARelativeModulePathIsNeverLoaded) {
  Register("TarqRTPSrcFilter.ax");
  ComPtr<IBaseFilter> filter;
  const HRESULT hr = CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      filter.ReleaseAndGetVoidAddress());
  EXPECT_TRUE(FAILED(hr));
  EXPECT_FALSE(filter);
}

// What regsvr32 does with the module: DllRegisterServer makes it creatable by class id and lists
// it in the filter category; DllUnregisterServer takes both back and leaves the filter's settings.
TEST_F(ModuleTest, RegistersItselfAndUnregistersLeavingTheFiltersSettings) {
  void* module = dlopen(TQ_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using Entry = HRESULT (*)();
  auto doRegister = reinterpret_cast<Entry>(dlsym(module, "DllRegisterServer"));
  auto doUnregister = reinterpret_cast<Entry>(dlsym(module, "DllUnregisterServer"));
  ASSERT_TRUE(doRegister && doUnregister);

  ASSERT_EQ(doRegister(), S_OK);
  const std::string classKey = std::string("CLSID\\") + kFilterClsid;
  const std::string category =
      std::string("CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\") + kFilterClsid;
  EXPECT_EQ(ClassesValue(classKey, nullptr), "TarqRTPSrcFilterEmb");
  EXPECT_EQ(ClassesValue(classKey + "\\InprocServer32", nullptr),
            std::filesystem::canonical(TQ_MODULE_PATH).string());
  EXPECT_EQ(ClassesValue(classKey + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_EQ(ClassesValue(category, "FriendlyName"), "TarqRTPSrcFilterEmb");
  EXPECT_EQ(ClassesValue(category, "CLSID"), kFilterClsid);
  ComPtr<IBaseFilter> filter;
  EXPECT_EQ(CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             filter.ReleaseAndGetVoidAddress()),
            S_OK);
  filter.Reset();

  // An administrator's setting under the class key.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_CLASSES_ROOT, classKey.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  const DWORD timeout = 20000;
  RegSetValueEx(key, "net_timeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&timeout), sizeof timeout);
  RegCloseKey(key);
  ASSERT_EQ(doUnregister(), S_OK);
  EXPECT_EQ(ClassesValue(classKey + "\\InprocServer32", nullptr), std::nullopt);
  EXPECT_EQ(ClassesValue(category, "FriendlyName"), std::nullopt);
  EXPECT_EQ(ClassesValue(classKey, "net_timeout"), "20000");
  EXPECT_EQ(CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             filter.ReleaseAndGetVoidAddress()),
            REGDB_E_CLASSNOTREG);
  // Unregistering what is not registered is no failure.
  EXPECT_EQ(doUnregister(), S_OK);
  dlclose(module);
}

// Registration writes the classes under their templates' names.
TEST(ModuleTemplates, TheFilterIsTemplatedUnderItsRegisteredName) {
  const std::span<const CFactoryTemplate> templates = ModuleFactoryTemplates();
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(std::wstring(templates[0].m_Name), L"TarqRTPSrcFilterEmb");
  EXPECT_EQ(*templates[0].m_ClsID, kFilterClsidGuid);
  EXPECT_NE(templates[0].m_lpfnNew, nullptr);
}
