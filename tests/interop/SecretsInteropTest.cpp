// The password of a login against the local test camera: how many copies the filter keeps while
// it plays and after its session ended (a scan of this process's memory for a fresh random
// password), the class key that refuses Basic, and the warning for Basic without TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Playback.h"
#include "RequirePeer.h"
#include "SecretProbe.h"
#include "TestServer.h"
#include "filter/CTarqRtpInFilter.h"
#include "filter/Guids.h"
#include "log/Log.h"
#include "platform/com/Automation.h"
#include "platform/com/CUnknown.h"
#include "platform/com/Guid.h"
#include "platform/com/WideString.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/SampleSink.h"
#include "platform/win/DebugOutput.h"

namespace {

using namespace std::chrono_literals;

constexpr HRESULT kBasicRefused = MakeHResult(0x80040242u);
constexpr char kBasicWarning[] = "WARNING: Basic authentication with 127.0.0.1 over a connection without TLS";

class Listener final : public ITqEventListener {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_ITqEventListener) {
      *out = static_cast<ITqEventListener*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the test's stack, longer than the filter that holds it.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(OnEvent)(LONG code, BSTR message) override {
    std::lock_guard guard(lock_);
    heard_.emplace_back(code, message ? Bstr::Attach(SysAllocString(message)).Utf8() : "");
    return S_OK;
  }
  std::string TextOf(HRESULT code) const {
    std::lock_guard guard(lock_);
    for (const auto& [c, text] : heard_) {
      if (c == code) return text;
    }
    return "<not heard>";
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<HRESULT, std::string>> heard_;
};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class SecretsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_PEER(TestServer::Available(), "/usr/bin/python3 cannot import the server's bindings");
    ASSERT_FALSE(dir_.Path().empty());
    Log::Get().ResetForTest();
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard guard(logLock_);
      log_ += text;
    });
  }
  void TearDown() override {
    SetDebugOutputSink({});
    Log::Get().ResetForTest();
  }

  // A fresh password for each camera: copies of an earlier one must not count.
  void NewPassword() {
    if (probe_) {
      EXPECT_EQ(Log().find(probe_->Password()), std::string::npos) << "the log holds the password";
    }
    probe_ = std::make_unique<SecretProbe>();
    ASSERT_TRUE(probe_->Ok());
  }

  // The log on the debugger output, and the class key with the values given.
  void WriteRegistry(const std::string& classKeyValues) const {
    std::ofstream(dir_.Path() / "registry" / "machine.reg")
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarq Communications\\TarqRTPSrcFilterEmb]\n"
           "\"DBGView\"=dword:00000002\n\n[HKEY_CLASSES_ROOT\\CLSID\\"
        << GuidToString(CLSID_TarqRtpInFilter) << "]\n\"net_timeout\"=dword:00001388\n"
        << classKeyValues;
  }

  bool StartCamera(const std::string& mode, const std::string& transports = "udp,tcp") {
    NewPassword();
    const std::string file = (dir_.Path() / "camera-password").string();
    if (!probe_->WritePasswordFile(file)) return false;
    server_ = std::make_unique<TestServer>(std::vector<std::string>{
        "--video", "h264", "--audio", "none", "--width", "160", "--height", "120", "--fps", "10", "--kbps", "64",
        "--auth", mode, "--user", "user", "--password-file", file, "--transports", transports});
    return server_->Start();
  }
  // The camera's address with the probe's password, as wide text inside the probe.
  const wchar_t* Address(const std::wstring& scheme) {
    const std::string& url = server_->Url();  // rtsp://127.0.0.1:PORT/test
    return probe_->WideText(scheme + L"://user:", L"@" + Utf8ToWide(url.substr(url.find("://") + 3)));
  }

  std::string Log() const {
    std::lock_guard guard(logLock_);
    return log_;
  }

  PlaybackDir dir_{"tq-secrets"};
  std::unique_ptr<SecretProbe> probe_;
  std::unique_ptr<TestServer> server_;
  mutable std::mutex logLock_;
  std::string log_;
};

// During play the filter holds the password once; once the filter is gone, nowhere. The figures
// go to the test's output.
TEST_F(SecretsInterop, TheFilterKeepsOneCopyOfThePasswordAndNoneAfterTheSession) {
  for (const char* mode : {"digest", "basic"}) {
    SCOPED_TRACE(mode);
    WriteRegistry("");
    TQ_REQUIRE_PEER(StartCamera(mode), server_->Error());
    const SecretProbe::Counts before = probe_->Count(0, "user");
    {
      HRESULT hr = S_OK;
      ComPtr<CTarqRtpInFilter> filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
      ASSERT_EQ(hr, S_OK);
      ASSERT_EQ(filter->Load(Address(L"tqrtsp"), nullptr), S_OK);
      // The host's own text is the host's business.
      probe_->WipeText();
      ASSERT_EQ(filter->GetPinCount(), 1);
      ComPtr<CFilterGraph> graph = MakeComObject<CFilterGraph>();
      Received received;
      ComPtr<CSampleSink> sink = MakeComObject<CSampleSink>(received.Callback());
      ASSERT_EQ(graph->AddFilter(filter.Get(), L"source"), S_OK);
      ASSERT_EQ(graph->AddFilter(sink.Get(), L"sink"), S_OK);
      ASSERT_EQ(graph->Connect(filter->GetPin(0), sink->InputPin()), S_OK);
      ASSERT_EQ(graph->Run(), S_OK);
      ASSERT_TRUE(received.WaitFirstFrame(15s)) << "no picture";
      std::this_thread::sleep_for(1s);
      const SecretProbe::Counts playing = probe_->Count(0, "user");
      graph->Stop();
      graph.Reset();
      sink.Reset();
      filter.Reset();
      const SecretProbe::Counts after = probe_->Count(0, "user");
      std::printf("%s login: before the load %s; while playing %s; after the session %s\n", mode,
                  Describe(before).c_str(), Describe(playing).c_str(), Describe(after).c_str());
      ASSERT_GT(playing.scannedBytes, 0u) << Describe(playing);
      EXPECT_EQ(before.Total(), 0u) << Describe(before);
      EXPECT_LE(playing.narrow, 1u) << Describe(playing);
      EXPECT_EQ(playing.wide + playing.basic, 0u) << Describe(playing);
      EXPECT_EQ(after.Total(), 0u) << Describe(after);
    }
    server_.reset();
  }
  NewPassword();
}

// "enforce_digest_auth" under the class key: a camera that offers only Basic is refused with the
// event and text for it, before any password goes out; one that offers Digest too plays with it.
TEST_F(SecretsInterop, TheClassKeyRefusesBasicAndKeepsDigest) {
  WriteRegistry("\"enforce_digest_auth\"=dword:00000001\n");
  for (const char* mode : {"basic", "both"}) {
    SCOPED_TRACE(mode);
    TQ_REQUIRE_PEER(StartCamera(mode), server_->Error());
    HRESULT hr = S_OK;
    ComPtr<CTarqRtpInFilter> filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    Listener listener;
    filter->SetEventListener(&listener);
    const HRESULT loaded = filter->Load(Address(L"tqrtpu"), nullptr);
    if (std::string(mode) == "basic") {
      EXPECT_EQ(loaded, E_FAIL);
      EXPECT_EQ(listener.TextOf(kBasicRefused), "Basic authentication is not allowed");
      EXPECT_EQ(filter->GetSource(0).lastResult, kBasicRefused);
    } else {
      EXPECT_EQ(loaded, S_OK);
      EXPECT_EQ(listener.TextOf(kBasicRefused), "<not heard>");
    }
    filter->SetEventListener(nullptr);
    filter.Reset();
    EXPECT_NE(Log().find("EnforceDigestAuth = 1"), std::string::npos);
    EXPECT_EQ(Log().find(kBasicWarning), std::string::npos);
    server_.reset();
  }
  NewPassword();
}

// Basic over a connection without TLS works, and the log says once what it costs, however many
// requests carry the credentials (DESCRIBE, SETUP, PLAY, TEARDOWN); Digest says nothing.
TEST_F(SecretsInterop, BasicWithoutTlsIsWarnedOfOncePerSession) {
  WriteRegistry("");
  for (const char* mode : {"basic", "digest"}) {
    SCOPED_TRACE(mode);
    TQ_REQUIRE_PEER(StartCamera(mode), server_->Error());
    {
      std::lock_guard guard(logLock_);
      log_.clear();
    }
    Playback playback;
    PlayThroughFilter(std::string(WideToUtf8(Address(L"tqrtsp"))), 1.0, playback);
    probe_->WipeText();
    EXPECT_FALSE(playback.samples.empty());
    EXPECT_EQ(Occurrences(Log(), kBasicWarning), std::string(mode) == "basic" ? 1u : 0u) << Log();
    server_.reset();
  }
  NewPassword();
}

}  // namespace
