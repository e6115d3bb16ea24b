/*
 * Follows COM objects from class lookup to release. A class is found through a template table, a
 * factory registered in the process, or a module path in the registry, and a factory then makes
 * the object, alone or inside an outer one. Object counts taken before and after show whether a
 * refused or finished creation left anything behind. The registry tests depend on a process-wide
 * environment variable, which the fixture has to put back.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/com/ClassFactory.h"
#include "platform/com/CoCreate.h"
#include "platform/com/CUnknown.h"
#include "platform/registry/Registry.h"

namespace {

struct IWidget : IUnknown {
  STDMETHOD_(int, Value)() = 0;

 protected:
  // Protected and non-virtual, so nobody can delete a widget through the interface; it goes away
  // through Release.
  ~IWidget() = default;
};
}  // namespace
// The unnamed namespace is closed and reopened around this line so that the macro expands at
// global scope.
TQ_DECLARE_IID(IWidget, "7A51B2C0-3E44-4F6B-9C1D-2E8F0A6B4D11");
namespace {
constexpr CLSID CLSID_Widget = MakeGuid("7A51B2C1-3E44-4F6B-9C1D-2E8F0A6B4D11");

class Widget final : public CUnknown, public IWidget {
 public:
  explicit Widget(IUnknown* outer) : CUnknown(outer) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
    // The cast matters because the class has two bases: the caller must receive the address of the
    // IWidget part, not that of the whole object.
    if (iid == IidOf<IWidget>::value) return GetInterface(static_cast<IWidget*>(this), out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
  STDMETHOD_(int, Value)() override { return 42; }

  // Shared by all widgets, so a test that sets a failure must set S_OK again before anything else
  // creates one.
  static HRESULT s_failWith;
  // Returns an object even when it reports a failure, which leaves the caller to dispose of it. hr
  // is written only on failure, so passing null, as Outer does, works only while s_failWith is a
  // success code.
  static CUnknown* Create(IUnknown* outer, HRESULT* hr) {
    if (FAILED(s_failWith)) *hr = s_failWith;
    return new Widget(outer);
  }
};
HRESULT Widget::s_failWith = S_OK;

const CFactoryTemplate kTemplates[] = {{L"Widget", &CLSID_Widget, &Widget::Create, nullptr}};

// An outer object that aggregates a Widget and exposes its interface as its own.
class Outer final : public IUnknown {
 public:
  // Asks through the non-delegating method to get the widget's own IUnknown. The ordinary
  // QueryInterface of an aggregated widget is forwarded here, and would hand Outer a pointer to
  // itself.
  Outer() { Widget::Create(this, nullptr)->NonDelegatingQueryInterface(IID_IUnknown, inner_.ReleaseAndGetVoidAddress()); }
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    // IUnknown is answered here and not passed on, because a COM object must show one identity
    // whichever interface is asked.
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return inner_->QueryInterface(iid, out);
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs; }
  STDMETHOD_(ULONG, Release)() override { return --refs; }  // lives on the stack
  // Starts at 1 for the variable on the stack itself.
  ULONG refs = 1;
  ComPtr<IUnknown> inner_;
};

}  // namespace

TEST(ComUnknown, AggregatedObjectForwardsToItsOuterObject) {
  const long before = CUnknown::ObjectCount();
  {
    Outer outer;
    // Declared after outer and so destroyed before it, while the object that counts its reference
    // still exists.
    ComPtr<IWidget> widget;
    ASSERT_EQ(outer.QueryInterface(IidOf<IWidget>::value, widget.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(widget->Value(), 42);
    // One for the stack variable plus one for the widget pointer.
    EXPECT_EQ(outer.refs, 2u);  // the interface's reference is the outer object's
    ComPtr<IUnknown> identity;
    ASSERT_EQ(widget->QueryInterface(IID_IUnknown, identity.ReleaseAndGetVoidAddress()), S_OK);
    EXPECT_EQ(identity.Get(), static_cast<IUnknown*>(&outer));
    // Only the widget is counted: Outer implements IUnknown directly and does not derive from
    // CUnknown.
    EXPECT_EQ(CUnknown::ObjectCount(), before + 1);
  }
  EXPECT_EQ(CUnknown::ObjectCount(), before);  // the inner object went with its owner's reference
}

TEST(ComClassFactory, CreatesThroughTemplatesAndDiscardsFailures) {
  const long before = CUnknown::ObjectCount();
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObjectFromTemplates(kTemplates, 1, CLSID_Widget, IID_IClassFactory,
                                           factory.ReleaseAndGetVoidAddress()),
            S_OK);
  EXPECT_EQ(DllGetClassObjectFromTemplates(kTemplates, 1, GUID_NULL, IID_IClassFactory, factory.ReleaseAndGetVoidAddress()),
            CLASS_E_CLASSNOTAVAILABLE);
  // Fetched again because the refused lookup above was given the same pointer, which let go of the
  // first factory.
  ASSERT_EQ(DllGetClassObjectFromTemplates(kTemplates, 1, CLSID_Widget, IID_IClassFactory,
                                           factory.ReleaseAndGetVoidAddress()),
            S_OK);
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);  // the factory itself is alive

  ComPtr<IWidget> widget;
  EXPECT_EQ(factory->CreateInstance(nullptr, IidOf<IWidget>::value, widget.ReleaseAndGetVoidAddress()), S_OK);
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->Value(), 42);
  widget.Reset();

  Outer someOuter;
  // A non-null start value, so the null check below proves that the failed call cleared the
  // pointer.
  void* out = reinterpret_cast<void*>(1);
  // An aggregating caller may ask only for IUnknown, since that is the one interface through which
  // it can control the inner object.
  EXPECT_EQ(factory->CreateInstance(&someOuter, IidOf<IWidget>::value, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // The class exists but lacks this interface, so the new object has to be thrown away again.
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);

  // Create now returns a widget along with the error. The factory must pass on the error and still
  // delete the widget, which the final count checks.
  Widget::s_failWith = HResultFromWin32(ERROR_ACCESS_DENIED);
  EXPECT_EQ(factory->CreateInstance(nullptr, IidOf<IWidget>::value, &out), HResultFromWin32(ERROR_ACCESS_DENIED));
  Widget::s_failWith = S_OK;
  EXPECT_EQ(out, nullptr);

  factory.Reset();
  // someOuter lives to the end of the test, and its widget would otherwise still be counted below.
  someOuter.inner_.Reset();
  EXPECT_EQ(CUnknown::ObjectCount(), before);  // no leak from the refused creations
}

namespace {
// Points the registry stand-in at a directory of its own for one test.
class ComCreateRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char pattern[] = "/tmp/tq-cocreate-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = getenv("TQ_REGISTRY_DIR");
    // The value is copied because setenv may invalidate the pointer from getenv. The flag tells a
    // variable that was set to an empty string from one that was not set.
    if (old) saved_ = old, hadOld_ = true;
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) {
      setenv("TQ_REGISTRY_DIR", saved_.c_str(), 1);
    } else {
      unsetenv("TQ_REGISTRY_DIR");
    }
    std::filesystem::remove_all(dir_);
  }
  // Stores the path as the key's unnamed value. A failed ASSERT here returns only from this
  // helper, so the calling test carries on.
  static void RegisterModule(REFCLSID clsid, const std::string& module) {
    const std::string path = "CLSID\\" + GuidToString(clsid) + "\\InprocServer32";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size includes the terminating NUL, as REG_SZ data requires.
    ASSERT_EQ(RegSetValueEx(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(module.c_str()),
                            static_cast<DWORD>(module.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  std::string dir_, saved_;
  bool hadOld_ = false;
};
}  // namespace

TEST_F(ComCreateRegistry, FindsRegisteredFactoriesAndRefusesUnknownClasses) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(DllGetClassObjectFromTemplates(kTemplates, 1, CLSID_Widget, IID_IClassFactory,
                                           factory.ReleaseAndGetVoidAddress()),
            S_OK);
  ComPtr<IWidget> widget;
  {
    // Registered for this block only; the destructor revokes it.
    InprocFactoryRegistration registration(CLSID_Widget, factory.Get());
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_ALL, IidOf<IWidget>::value, widget.ReleaseAndGetVoidAddress()),
              S_OK);
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->Value(), 42);
    EXPECT_EQ(OleRun(widget.Get()), S_OK);
    // Only in-process servers exist.
    EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_LOCAL_SERVER, IidOf<IWidget>::value,
                               widget.ReleaseAndGetVoidAddress()),
              REGDB_E_CLASSNOTREG);
  }
  // Revoked, and the empty registry does not know it either.
  EXPECT_EQ(CoCreateInstance(CLSID_Widget, nullptr, CLSCTX_INPROC_SERVER, IidOf<IWidget>::value,
                             widget.ReleaseAndGetVoidAddress()),
            REGDB_E_CLASSNOTREG);
  // S_FALSE means there was nothing left to revoke, so leaving the block had already done it.
  EXPECT_EQ(RevokeInprocFactory(CLSID_Widget), S_FALSE);
}

TEST_F(ComCreateRegistry, LoadsOnlyAbsoluteModulesThatExportTheEntry) {
  constexpr CLSID kClass = MakeGuid("7A51B2C2-3E44-4F6B-9C1D-2E8F0A6B4D11");
  void* out = nullptr;
  EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);

  // A loadable library without DllGetClassObject: the one that holds pthread_self.
  Dl_info info{};
  // dladdr reports the file that holds a given function, which yields a real library without a
  // path fixed in the test.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&pthread_self), &info), 0);
  const std::string library = info.dli_fname;
  // The table needs a full path to cut down. From /lib/libc.so.6, for example, the second case
  // would register just libc.so.6 and be refused, while the last would load the full path and fail
  // for want of the entry point.
  ASSERT_EQ(library.front(), '/') << library;

  const struct {
    std::string module;
    HRESULT expected;
  } cases[] = {
      {"", REGDB_E_CLASSNOTREG},
      {std::filesystem::path(library).filename().string(), HResultFromWin32(ERROR_MOD_NOT_FOUND)},  // searched: refused
      {dir_ + "/missing.ax", HResultFromWin32(ERROR_MOD_NOT_FOUND)},
      {library, CO_E_ERRORINDLL},
  };
  for (const auto& c : cases) {
    // Each pass overwrites the module of the pass before, as the class stays the same.
    RegisterModule(kClass, c.module);
    EXPECT_EQ(CoCreateInstance(kClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &out), c.expected) << c.module;
    EXPECT_EQ(out, nullptr);
  }
}
