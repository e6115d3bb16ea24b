// The built module, as a host meets it: registered under its class id and created by
// CoCreateInstance, which loads it with dlopen and asks its DllGetClassObject.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

// Registration writes the classes under their templates' names.
TEST(ModuleTemplates, TheFilterIsTemplatedUnderItsRegisteredName) {
  const std::span<const CFactoryTemplate> templates = ModuleFactoryTemplates();
  ASSERT_EQ(templates.size(), 1u);
  EXPECT_EQ(std::wstring(templates[0].m_Name), L"TarqRTPSrcFilterEmb");
  EXPECT_EQ(*templates[0].m_ClsID, kFilterClsidGuid);
  EXPECT_NE(templates[0].m_lpfnNew, nullptr);
}
