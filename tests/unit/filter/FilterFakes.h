#pragma once
// A test rig for the filter: session parts whose RTSP handler plays a scripted server per
// address instead of the network, a registry in a temporary directory, a listener that records
// what it hears, and a capture of the log's debugger output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "filter/CTarqRtpInFilter.h"
#include "log/Log.h"
#include "net/NetContext.h"
#include "platform/com/Automation.h"
#include "platform/com/ComPtr.h"
#include "platform/com/WideString.h"
#include "platform/win/DebugOutput.h"
#include "platform/win/Event.h"
#include "session/ErrorCommand.h"
#include "session/MainThread.h"
#include "session/SessionParts.h"
#include "session/TqEvents.h"
#include "../session/EventTestSupport.h"

namespace filter_fakes {

constexpr DWORD kLongMs = 10000;  // a bound only a broken build reaches

inline const char* const kOneVideo =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=test\r\n"
    "t=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=control:trackID=1\r\n";

// What the server behind one address does when it is described.
struct Server {
  HRESULT result = S_OK;  // a failure is posted to the session as an ErrorCommand first
  std::string errorText;
  bool blockUntilClose = false;  // the connection hangs until the reader is closed
  bool blockSetup = false;       // SETUP hangs until the test releases it
  std::string typedUser;         // not empty: a prompt gave these credentials
  std::string typedPassword;
};

// What a session's handler saw when it described.
struct Attempt {
  std::string url;
  std::string userName;
  std::string password;
  uint32_t timeoutMs = 0;
  std::string multicastInterface;
  bool enforceDigest = false;
};

class Rig {
 public:
  // By the session's rewritten url ("http://host/path"); success when it returns the default.
  std::function<Server(const std::string& url)> serve = [](const std::string&) { return Server(); };

  void Record(Attempt attempt) {
    std::lock_guard guard(lock_);
    attempts_.push_back(std::move(attempt));
  }
  std::vector<Attempt> Attempts() const {
    std::lock_guard guard(lock_);
    return attempts_;
  }
  std::atomic<int> handlersCreated{0};
  std::atomic<int> descriptionsFetched{0};
  Event describing{true, false};  // a blocking Describe has begun
  std::atomic<int> setups{0};
  Event settingUp{true, false};     // a blocking Setup has begun
  Event releaseSetup{true, false};  // lets it return
  std::atomic<bool> setupHeldToTheEnd{false};  // nobody released it: it gave up after kLongMs

 private:
  mutable std::mutex lock_;
  std::vector<Attempt> attempts_;
};

class Handler final : public IRTSPHandler {
 public:
  Handler(Rig& rig, NetContext& context, MainThread& session) : rig_(rig), context_(context), session_(session) {}

  HRESULT Describe() override {
    rig_.Record(
        {context_.url, context_.userName, std::string(context_.password.View()), context_.connectTimeoutMs,
         context_.multicastInterface, context_.httpFlagA});
    const Server server = rig_.serve(context_.url);
    if (server.blockUntilClose) {
      rig_.describing.Set();
      closed_.Wait(kLongMs);
      return E_FAIL;
    }
    if (FAILED(server.result)) {
      session_.PostCommand(std::make_unique<ErrorCommand>(1, server.result, server.errorText, 200));
      return server.result;
    }
    if (!server.typedUser.empty()) {
      context_.userName = server.typedUser;
      context_.password = credui::Secret(server.typedPassword);
      context_.credentialsEntered = true;
    }
    return S_OK;
  }
  uint32_t GetSDP(char* buffer, uint32_t capacity) override {
    const auto length = static_cast<uint32_t>(std::strlen(kOneVideo));
    if (length < capacity) std::memcpy(buffer, kOneVideo, length);
    return length;
  }
  void SetRange(double, double) override {}

  HRESULT InitStream(int32_t) override { return S_OK; }
  HRESULT Close() override {
    closed_.Set();
    return 0;
  }
  HRESULT Play(int64_t, int64_t) override { return S_OK; }
  HRESULT Pause() override { return S_OK; }
  bool IsPlaying() override { return false; }
  void StartReading() override {}
  int32_t ReceivePacket(RTPPacket&, int32_t, int32_t&) override { return -1; }

  bool Options() override { return true; }
  bool Setup(int32_t) override {
    ++rig_.setups;
    if (rig_.serve(context_.url).blockSetup) {
      rig_.settingUp.Set();
      if (!rig_.releaseSetup.Wait(kLongMs)) rig_.setupHeldToTheEnd = true;
    }
    return true;
  }
  bool KeepAlive() override { return true; }
  bool DoRestartStream() override { return true; }
  void Teardown() override {}
  int32_t GetKeepAliveInterval() override { return 30000; }

 private:
  Rig& rig_;
  NetContext& context_;
  MainThread& session_;
  Event closed_{true, false};
};

class Parts final : public SessionParts {
 public:
  explicit Parts(std::shared_ptr<Rig> rig) : rig_(std::move(rig)) {}
  std::unique_ptr<IRTSPHandler> CreateRTSPHandler(NetContext& context, int32_t, MainThread& session,
                                                  const Rc*) override {
    ++rig_->handlersCreated;
    return std::make_unique<Handler>(*rig_, context, session);
  }
  HRESULT FetchDescription(SessionManager&, NetContext&) override {
    ++rig_->descriptionsFetched;
    return E_FAIL;
  }

 private:
  std::shared_ptr<Rig> rig_;
};

// A listener as a host writes one: the event tests' own.
using event_test::Heard;
using event_test::MakeListener;
using Listener = event_test::TestListener;

// The log's debugger lines while it lives; the log keeps what the test's registry configured.
struct LogCapture : event_test::LogCapture {
  LogCapture() : event_test::LogCapture(false) {}
};

// Each test: a registry of its own with the filter's class key (net_timeout as registration
// writes it, unless the test gives its own lines) and the log's debugger output on, fake
// session parts, and a log capture.
class FilterTest : public ::testing::Test {
 protected:
  static constexpr const char* kClassKey = "[HKEY_CLASSES_ROOT\\CLSID\\{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57}]\n";

  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tq-filter-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
    WriteRegistry(std::string(kClassKey) + "\"net_timeout\"=dword:00003a98\n");
    SetSessionPartsFactory([rig = rig_] { return std::make_unique<Parts>(rig); });
  }
  void TearDown() override {
    SetSessionPartsFactory(nullptr);
    log_.reset();
    Log::Get().ResetForTest();
    unsetenv("TQ_REGISTRY_DIR");
    std::filesystem::remove_all(dir_);
  }

  // The hive with the log's debugger output at level 2 and the given class key lines; the log
  // reads its configuration again at the next filter's construction.
  void WriteRegistry(const std::string& classKeyLines) {
    std::ofstream(dir_ + "/machine.reg")
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarq Communications\\TarqRTPSrcFilterEmb]\n"
           "\"DBGView\"=dword:00000002\n\n"
        << classKeyLines;
    chmod((dir_ + "/machine.reg").c_str(), 0600);
    log_.reset();
    Log::Get().ResetForTest();
    log_ = std::make_unique<LogCapture>();
  }

  static ComPtr<CTarqRtpInFilter> MakeFilter() {
    HRESULT hr = S_OK;
    auto filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    return filter;
  }
  static HRESULT Load(CTarqRtpInFilter& filter, const std::string& text) {
    return filter.Load(Utf8ToWide(text).c_str(), nullptr);
  }

  std::string dir_;
  std::shared_ptr<Rig> rig_ = std::make_shared<Rig>();
  std::unique_ptr<LogCapture> log_;
};

}  // namespace filter_fakes
