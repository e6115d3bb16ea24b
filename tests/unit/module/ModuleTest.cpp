// The built module, as a host meets it: registered under its class id and created by
// CoCreateInstance, which loads it with dlopen and asks its DllGetClassObject.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/ComponentVersion.h"
#include "platform/com/ComPtr.h"
#include "platform/com/CoCreate.h"
#include "platform/com/WideString.h"
#include "platform/dshow/Interfaces.h"
#include "module/FactoryTemplates.h"
#include "platform/registry/Registry.h"
#include "platform/credui/CredUI.h"
#include "session/TqEvents.h"

#ifndef TQ_MODULE_PATH
#error "TQ_MODULE_PATH must name the built module"
#endif

namespace {

// The same class id in two forms: braced text for the registry path and a GUID for
// CoCreateInstance. Change both together, or Register writes a key for a class that the tests do
// not ask for.
constexpr char kFilterClsid[] = "{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57}";
constexpr GUID kFilterClsidGuid = MakeGuid("5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57");

class ModuleTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name gives test processes that run at the same time separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("tq-module-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // Replaces the mode left by the umask with 0700, so group and others have no access.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TQ_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }
  // A failing ASSERT here returns from Register alone; the calling test is marked failed but goes
  // on.
  static void Register(const std::string& module) {
    HKEY key = nullptr;
    const std::string path = std::string("CLSID\\") + kFilterClsid + "\\InprocServer32";
    ASSERT_EQ(RegCreateKeyEx(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // REG_SZ data counts its terminating zero, hence size() + 1.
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

// The module carries a version record that is read without loading it.
TEST_F(ModuleTest, TheModulesVersionIsReadWithoutLoadingIt) {
  Register(TQ_MODULE_PATH);
  const bool loadedBefore = dlopen(TQ_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD) != nullptr;
  uint64_t version = 0;
  std::string module;
  ASSERT_EQ(ReadComponentVersion(kFilterClsidGuid, version, &module), ComponentStatus::kInstalled);
  EXPECT_EQ(module, TQ_MODULE_PATH);
  EXPECT_EQ(ComponentVersionText(version), TQ_MODULE_VERSION);
  EXPECT_EQ(CheckComponentVersion(version, kFilterClsidGuid), S_OK);
  EXPECT_EQ(CheckComponentVersion(version + 1, kFilterClsidGuid), kComponentTooOld);
  if (!loadedBefore) {
    EXPECT_EQ(dlopen(TQ_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  }
}

TEST_F(ModuleTest, UnregisteredClassIsNotFound) {
  ComPtr<IBaseFilter> filter;
  EXPECT_EQ(CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             filter.ReleaseAndGetVoidAddress()),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ModuleTest, FilterIsCreatedFromTheBuiltModule) {
  Register(TQ_MODULE_PATH);
  ComPtr<IBaseFilter> filter;
  // ASSERT rather than EXPECT, because the lines below call through the pointer.
  ASSERT_EQ(CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             filter.ReleaseAndGetVoidAddress()),
            S_OK);
  CLSID clsid{};
  EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
  EXPECT_EQ(clsid, kFilterClsidGuid);

  ComPtr<IFileSourceFilter> source;
  ASSERT_EQ(filter.As(source), S_OK);
  LPOLESTR name = nullptr;
  // Stays null: the test asks for the name and gives no media type to fill.
  AM_MEDIA_TYPE* unused = nullptr;
  // Nothing loaded yet: no address to report.
  EXPECT_TRUE(FAILED(source->GetCurFile(&name, unused)) || name == nullptr || name[0] == L'\0');
  // An address without any "tq" source is refused before any connection is tried.
  EXPECT_EQ(source->Load(L"rtsp://127.0.0.1:1/none", nullptr), E_FAIL);
}

namespace {

// One RTSP connection on loopback answered from a script: each request gets the next answer
// (the text after "CSeq: n\r\n"), or the last one again. What came in is kept.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  int Port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard hold(lock_);
    return requests_;
  }

 private:
  void Run() {
    int client = -1;
    std::string buffer;
    size_t answered = 0;
    while (!stop_) {
      pollfd p{client < 0 ? listen_ : client, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      if (client < 0) {
        client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        continue;
      }
      char chunk[2048];
      const ssize_t n = read(client, chunk, sizeof chunk);
      if (n <= 0) {
        close(client);
        client = -1;
        buffer.clear();
        continue;
      }
      buffer.append(chunk, static_cast<size_t>(n));
      for (size_t end = buffer.find("\r\n\r\n"); end != std::string::npos; end = buffer.find("\r\n\r\n")) {
        const std::string request = buffer.substr(0, end + 4);
        buffer.erase(0, end + 4);
        {
          std::lock_guard hold(lock_);
          requests_.push_back(request);
        }
        const size_t at = request.find("CSeq: ");
        const std::string cseq = request.substr(at + 6, request.find("\r\n", at) - at - 6);
        const std::string& answer = answers_[std::min(answered++, answers_.size() - 1)];
        const std::string reply = answer.substr(0, answer.find("\r\n") + 2) + "CSeq: " + cseq + "\r\n" +
                                  answer.substr(answer.find("\r\n") + 2);
        if (write(client, reply.data(), reply.size()) < 0) break;
      }
    }
    if (client >= 0) close(client);
  }

  std::vector<std::string> answers_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class Events final : public ITqEventListener {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_ITqEventListener) return E_NOINTERFACE;
    *out = static_cast<ITqEventListener*>(this);
    return S_OK;
  }
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(OnEvent)(LONG code, BSTR message) override {
    std::lock_guard hold(lock_);
    heard.emplace_back(code, message ? WideToUtf8(message) : "");
    return S_OK;
  }
  std::mutex lock_;
  std::vector<std::pair<HRESULT, std::string>> heard;
};

constexpr char kBasicChallenge[] = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n";

}  // namespace

// The host's prompt handler is the one the module's 401 procedure calls: no second load.
TEST_F(ModuleTest, TheHostsPromptAnswersTheModulesLogin) {
  Register(TQ_MODULE_PATH);
  ScriptedServer server({kBasicChallenge, "RTSP/1.0 404 Not Found\r\n\r\n"});
  ASSERT_GT(server.Port(), 0);
  std::vector<credui::CredentialsPrompt> asked;
  credui::SetCredentialsHandler([&asked](const credui::CredentialsPrompt& prompt, credui::SecretBuffer& user,
                                         credui::SecretBuffer& password, const credui::CancelToken&) {
    asked.push_back(prompt);
    user.Assign("user");
    password.Assign("secret");
    return ERROR_SUCCESS;
  });
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             filter.ReleaseAndGetVoidAddress()),
            S_OK);
  ComPtr<IFileSourceFilter> source;
  ASSERT_EQ(filter.As(source), S_OK);
  const std::wstring address = L"tqrtsp://127.0.0.1:" + std::to_wstring(server.Port()) + L"/stream";
  EXPECT_EQ(source->Load(address.c_str(), nullptr), E_FAIL);
  credui::SetCredentialsHandler({});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "The server 127.0.0.1 at cam requires a username and password.");
  EXPECT_EQ(asked[0].server, "127.0.0.1:" + std::to_string(server.Port()));
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
  EXPECT_NE(requests[1].find("\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos) << requests[1];
}

// Without a host prompt, credentials from the address that the server refuses are a wrong
// login, decoded as given.
TEST_F(ModuleTest, RefusedAddressCredentialsWithoutAPromptAreAWrongLogin) {
  Register(TQ_MODULE_PATH);
  ScriptedServer server({kBasicChallenge});
  ASSERT_GT(server.Port(), 0);
  ComPtr<IBaseFilter> filter;
  ASSERT_EQ(CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             filter.ReleaseAndGetVoidAddress()),
            S_OK);
  Events events;
  ComPtr<ITqEventNotifier> notifier;
  ASSERT_EQ(filter.As(notifier), S_OK);
  notifier->SetEventListener(&events);
  ComPtr<IFileSourceFilter> source;
  ASSERT_EQ(filter.As(source), S_OK);
  const std::wstring address = L"tqrtsp://us%65r:p%40ss@127.0.0.1:" + std::to_wstring(server.Port()) + L"/stream";
  EXPECT_EQ(source->Load(address.c_str(), nullptr), E_FAIL);
  notifier->SetEventListener(nullptr);
  const std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);  // once without credentials, once with them, then no more
  EXPECT_NE(requests[1].find("\r\nAuthorization: Basic " + std::string("dXNlcjpwQHNz") + "\r\n"), std::string::npos)
      << requests[1];
  std::lock_guard hold(events.lock_);
  ASSERT_FALSE(events.heard.empty());
  EXPECT_EQ(events.heard.back(), (std::pair<HRESULT, std::string>(MakeHResult(0x80040909u), "Wrong Username or Password")));
}

TEST_F(ModuleTest, ARelativeModulePathIsNeverLoaded) {
  // A name without a slash makes dlopen search the library directories, so what it loads would
  // depend on the environment.
  Register("TarqRTPSrcFilter.ax");
  ComPtr<IBaseFilter> filter;
  const HRESULT hr = CoCreateInstance(kFilterClsidGuid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                      filter.ReleaseAndGetVoidAddress());
  // Which error comes back is left open; what counts is a failure that also leaves the pointer
  // empty.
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
