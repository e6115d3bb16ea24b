// Logins against the local test camera with Basic, Digest and both, through the session with the
// real handler and through the filter's Load: right and wrong passwords, Digest enforced, the
// prompt answered by the test or by nobody. A relay between client and camera records what the
// client sent, so that the scheme chosen can be seen; the log must never hold a secret.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RequirePeer.h"
#include "Relay.h"
#include "TestServer.h"
#include "filter/CTarqRtpInFilter.h"
#include "log/Log.h"
#include "platform/com/Automation.h"
#include "platform/com/CUnknown.h"
#include "platform/com/WideString.h"
#include "platform/credui/CredUI.h"
#include "platform/win/DebugOutput.h"
#include "resources/StringIds.h"
#include "session/Rc.h"
#include "session/RTSPSession.h"
#include "session/TqEvents.h"

namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "viewer";
// The default camera password is also the text TearDown looks for in the log, so it has to be
// distinctive enough not to turn up there by chance.
constexpr char kPassword[] = "Pa55-w0rd!x";
constexpr uint32_t kTimeoutMs = 4000;

struct Heard {
  HRESULT code;
  std::string text;
};

// Records events for a test to read afterwards. OnEvent may arrive on a session thread while the
// test calls Events, so both take the lock.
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
  // Lives on the test's stack, longer than whoever holds it.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(OnEvent)(LONG code, BSTR message) override {
    std::lock_guard guard(lock_);
    // SysAllocString makes a copy for Bstr to own, so the caller's string stays the caller's. A
    // null message is kept as an empty text.
    heard_.push_back({code, message ? Bstr::Attach(SysAllocString(message)).Utf8() : ""});
    return S_OK;
  }
  // Returns a copy, so a test can walk the events without holding the lock.
  std::vector<Heard> Events() const {
    std::lock_guard guard(lock_);
    return heard_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<Heard> heard_;
};

// The in and out values of one Connect: user and password start as the test gave them and end as
// the session left them. hr begins as a failure, so an outcome that was never filled in cannot
// pass for a login.
struct Outcome {
  HRESULT hr = E_FAIL;
  std::string errorText;
  bool changed = false;
  std::string user;
  credui::Secret password;
};

class AuthInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_PEER(TestServer::Available(), "/usr/bin/python3 cannot import the server's bindings");
    std::string pattern = (std::filesystem::temp_directory_path() / "tq-auth-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards. dir_
    // is set only once that worked, which keeps TearDown from removing a directory that was never
    // made.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setenv("TQ_REGISTRY_DIR", dir_.c_str(), 1);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the log is reset.
    std::ofstream(dir_ + "/machine.reg")
        << "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarq Communications\\TarqRTPSrcFilterEmb]\n"
           "\"DBGView\"=dword:00000002\n";
    Log::Get().ResetForTest();
    // The sink captures this fixture and may be called from other threads, hence the lock.
    // TearDown must take it out before the fixture goes away.
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard guard(logLock_);
      log_ += text;
    });
    // English is fixed because some cases compare error texts with literal English wording.
    rc_.SelectLanguage(Rc::LanguageIdFromCode("ENG"));
  }
  // Runs even when SetUp stopped early; dir_ is then empty and there is no directory or variable
  // to undo. The prompt handler is cleared as well, so a case that expects no handler does not
  // inherit one from the case before.
  void TearDown() override {
    credui::SetCredentialsHandler({});
    SetDebugOutputSink({});
    Log::Get().ResetForTest();
    if (!dir_.empty()) {
      unsetenv("TQ_REGISTRY_DIR");
      std::filesystem::remove_all(dir_);
    }
    // Every case: the log was written and holds no secret.
    const std::string log = Log();
    // An empty log passes here, so a case that relies on log output has to assert it itself.
    if (!log.empty()) {
      EXPECT_EQ(log.find(kPassword), std::string::npos);
      // Basic sends the password in base64, which the search for the plain password would miss.
      // Looking for the header name covers both schemes, and the next check covers a Digest answer
      // logged without its header.
      EXPECT_EQ(log.find("Authorization"), std::string::npos);
      EXPECT_EQ(log.find("response=\""), std::string::npos);
    }
  }

  // Starts the camera first because the relay needs its port. A second call in the same case
  // replaces both.
  void StartCamera(const std::string& mode, const std::string& password = kPassword) {
    server_ = std::make_unique<TestServer>(std::vector<std::string>{
        "--video", "h264", "--audio", "none", "--width", "160", "--height", "120", "--fps", "5", "--kbps", "64",
        "--auth", mode, "--user", kUser, "--password", password, "--exit-with-parent"});
    ASSERT_TRUE(server_->Start()) << server_->Error();
    const std::string& url = server_->Url();  // rtsp://127.0.0.1:PORT/test
    const size_t colon = url.find(':', 7);
    const size_t slash = url.find('/', colon);
    relay_ = std::make_unique<Relay>("127.0.0.1", std::stoi(url.substr(colon + 1, slash - colon - 1)));
  }
  // Gives the relay's port, not the camera's; a client that went to the camera directly would
  // leave Sent() empty.
  std::string Address(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(relay_->Port()) + "/test";
  }

  // DESCRIBE through the session with the real handler; with play, SETUP and PLAY too.
  Outcome Connect(const std::string& scheme, const std::string& user, const std::string& password,
                  uint32_t popups = 0, bool enforceDigest = false, bool play = false) {
    Outcome out;
    out.user = user;
    out.password = credui::Secret(password);
    // The session is local, so it is destroyed before Connect returns and the caller examines
    // Sent() and Log() after its end.
    RTSPSession session(&rc_, &listener_, 1, "", kTimeoutMs, popups, enforceDigest, false);
    std::string proxyUser;
    credui::Secret proxyPassword;
    out.hr = session.Connect(Address(scheme), out.user, out.password, out.changed, out.errorText, "", proxyUser,
                             proxyPassword, false);
    // The play steps report through their own expectations; out.hr stays the result of the connect
    // alone.
    if (out.hr == S_OK && play) {
      EXPECT_NE(session.GetMediaSource(0), nullptr);
      std::string errorText;
      EXPECT_EQ(session.Setup(errorText, kMediaModeAll), S_OK) << errorText;
      EXPECT_EQ(session.Run(0, -1, false), S_OK);
      EXPECT_EQ(session.Terminate(true), S_OK);
    }
    return out;
  }

  std::string Log() const {
    std::lock_guard guard(logLock_);
    return log_;
  }
  std::string Sent() const { return relay_ ? relay_->Sent() : std::string(); }
  std::string Text(int32_t id) const { return rc_.GetString(id); }

  Rc rc_;
  Listener listener_;
  // Members are destroyed in reverse order, so the relay goes before the camera it forwards to.
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<Relay> relay_;
  std::string dir_;
  mutable std::mutex logLock_;
  std::string log_;
};

TEST_F(AuthInterop, DigestLoginPlaysOverInterleavedTcp) {
  StartCamera("digest");
  const Outcome out = Connect("tqrtsp", kUser, kPassword, 0, false, true);
  EXPECT_EQ(out.hr, S_OK) << out.errorText;
  EXPECT_FALSE(out.changed);
  const std::string sent = Sent();
  // The name is spelled out here, so it has to change together with kUser.
  EXPECT_NE(sent.find("Authorization: Digest username=\"viewer\""), std::string::npos);
  EXPECT_NE(sent.find("SETUP "), std::string::npos);
  EXPECT_EQ(sent.find("Authorization: Basic"), std::string::npos);
  EXPECT_FALSE(Log().empty());
}

TEST_F(AuthInterop, BasicLoginPlaysOverUdp) {
  StartCamera("basic");
  const Outcome out = Connect("tqrtpu", kUser, kPassword, 0, false, true);
  EXPECT_EQ(out.hr, S_OK) << out.errorText;
  EXPECT_FALSE(out.changed);
  EXPECT_NE(Sent().find("Authorization: Basic "), std::string::npos);
}

TEST_F(AuthInterop, BothOfferedDigestIsChosen) {
  StartCamera("both");
  // No play is needed: the scheme is already visible in the requests of the connect.
  const Outcome out = Connect("tqrtsp", kUser, kPassword);
  EXPECT_EQ(out.hr, S_OK) << out.errorText;
  const std::string sent = Sent();
  EXPECT_NE(sent.find("Authorization: Digest "), std::string::npos);
  EXPECT_EQ(sent.find("Authorization: Basic"), std::string::npos);
}

TEST_F(AuthInterop, WrongPasswordFailsWithTheLoginError) {
  StartCamera("digest");
  const Outcome out = Connect("tqrtsp", kUser, "not-the-password");
  EXPECT_EQ(out.hr, MakeHResult(0x80040909u));
  EXPECT_EQ(out.errorText, Text(IDS_WRONG_CREDENTIALS));
  // The line above ties the error to its string resource, this one to the wording itself, so a
  // changed text is noticed too.
  EXPECT_EQ(out.errorText, "Wrong Username or Password");
  EXPECT_FALSE(out.changed);
  // One login was sent and refused. Compare the case without a prompt handler, which expects 0
  // because there were no credentials to send.
  EXPECT_NE(Log().find("Login attempts:1"), std::string::npos);
}

TEST_F(AuthInterop, EnforcedDigestRefusesABasicOnlyServer) {
  StartCamera("basic");
  const Outcome out = Connect("tqrtsp", kUser, kPassword, 0, true);
  EXPECT_EQ(out.hr, MakeHResult(0x80040242u));
  EXPECT_EQ(out.errorText, Text(IDS_BASIC_AUTH_NOT_ALLOWED));
  EXPECT_FALSE(out.errorText.empty());
  // The refusal must come before any credentials leave the client, so not even the header name may
  // appear in what was sent.
  EXPECT_EQ(Sent().find("Authorization"), std::string::npos);
}

TEST_F(AuthInterop, NoPromptHandlerMeansNobodyWasAskedNotCancelled) {
  StartCamera("digest");
  // Prompts allowed, but the host installed none: the login failed, nothing was cancelled.
  const Outcome out = Connect("tqrtsp", "", "", 3);
  EXPECT_EQ(out.hr, MakeHResult(0x80040909u));
  EXPECT_EQ(out.errorText, "Wrong Username or Password");
  EXPECT_FALSE(out.changed);
  EXPECT_NE(Log().find("Login attempts:0"), std::string::npos);
  EXPECT_EQ(Log().find("cancelled"), std::string::npos);
  EXPECT_EQ(Sent().find("Authorization"), std::string::npos);
}

TEST_F(AuthInterop, APromptShownAndCancelledIsNoWrongLogin) {
  StartCamera("digest");
  credui::SetCredentialsHandler([](const credui::CredentialsPrompt&, credui::SecretBuffer&, credui::SecretBuffer&,
                                   const credui::CancelToken&) { return static_cast<DWORD>(ERROR_CANCELLED); });
  // The wrong password is refused first, which brings up the prompt. Cancelling it must still fail
  // the connect, but with a code other than the wrong-login one.
  const Outcome out = Connect("tqrtsp", kUser, "not-the-password", 3);
  EXPECT_TRUE(FAILED(out.hr));
  EXPECT_NE(out.hr, MakeHResult(0x80040909u));
  EXPECT_FALSE(out.changed);
  EXPECT_NE(Log().find("User cancelled Login Dialog"), std::string::npos);
}

// Credentials in the address, percent-decoded; they are the host's own, so the filter reports
// no change, whether the server asks for them or not.
TEST_F(AuthInterop, AddressCredentialsArePercentDecodedAndNoChangeIsReported) {
  for (const std::string mode : {"digest", "basic", "none"}) {
    SCOPED_TRACE(mode);
    // Holds the characters that separate the parts of an address, and the percent sign itself. In
    // the address below %40 stands for @, %3A for the colon, %2F for the slash and %25 for %, so a
    // login with digest or basic succeeds only if all four are decoded.
    const std::string password = "p@ss:w/rd%";
    StartCamera(mode, password);
    HRESULT hr = S_OK;
    auto filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
    ASSERT_EQ(hr, S_OK);
    Listener listener;
    filter->SetEventListener(&listener);
    const std::string address = "tqrtpu://" + std::string(kUser) + ":p%40ss%3Aw%2Frd%25@127.0.0.1:" +
                                std::to_string(relay_->Port()) + "/test";
    EXPECT_EQ(filter->Load(Utf8ToWide(address).c_str(), nullptr), S_OK);
    // The source's own fields stay empty: credentials from the address are used for the login but
    // not stored as if they had been typed.
    EXPECT_EQ(filter->GetSource(0).userName, "");
    EXPECT_EQ(filter->GetSource(0).password, "");
    for (const Heard& h : listener.Events()) EXPECT_NE(h.code, kEventCredentialsChanged);
    // The listener was declared after the filter and would be destroyed before it, so the filter
    // is released here while its listener still exists.
    filter.Reset();
    // TearDown searches only for kPassword, so this case has to look for its own password.
    EXPECT_EQ(Log().find(password), std::string::npos);
  }
}

// The prompt answers from the test: the session writes the typed credentials back.
TEST_F(AuthInterop, PromptAnswerIsWrittenBackBySession) {
  StartCamera("digest");
  // Atomic because the handler may be called on a thread other than the test's.
  std::atomic<int> prompts{0};
  credui::SetCredentialsHandler([&prompts](const credui::CredentialsPrompt&, credui::SecretBuffer& user,
                                           credui::SecretBuffer& password, const credui::CancelToken&) {
    ++prompts;
    user.Assign(kUser);
    password.Assign(kPassword);
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
  const Outcome out = Connect("tqrtsp", "", "", 3);
  EXPECT_EQ(out.hr, S_OK) << out.errorText;
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(out.user, kUser);
  EXPECT_EQ(out.password, kPassword);
  // A right answer ends the asking: the prompt must not come up a second time.
  EXPECT_EQ(prompts.load(), 1);
}

TEST_F(AuthInterop, PromptAnswerReachesTheFilterAndLoadReportsTheChange) {
  StartCamera("digest");
  std::atomic<int> prompts{0};
  credui::SetCredentialsHandler([&prompts](const credui::CredentialsPrompt&, credui::SecretBuffer& user,
                                           credui::SecretBuffer& password, const credui::CancelToken&) {
    ++prompts;
    user.Assign(kUser);
    password.Assign(kPassword);
    return static_cast<DWORD>(ERROR_SUCCESS);
  });

  // The filter keeps them and tells its listener with 9555.
  HRESULT hr = S_OK;
  auto filter = MakeComObject<CTarqRtpInFilter>(nullptr, &hr);
  ASSERT_EQ(hr, S_OK);
  Listener listener;
  filter->SetEventListener(&listener);
  EXPECT_EQ(filter->Load(Utf8ToWide(Address("tqrtpu")).c_str(), nullptr), S_OK);
  EXPECT_EQ(prompts.load(), 1);
  // Unlike credentials from the address, typed ones are stored in the source, where the host can
  // read them back after the event.
  EXPECT_EQ(filter->GetSource(0).userName, kUser);
  EXPECT_EQ(filter->GetSource(0).password, kPassword);
  bool reported = false;
  // Load may report other events too, so the code is accepted at any position.
  for (const Heard& h : listener.Events()) reported = reported || h.code == kEventCredentialsChanged;
  EXPECT_TRUE(reported);
  // Released before the listener goes out of scope, and before the log is printed, so that output
  // from the filter's shutdown is included.
  filter.Reset();
  if (HasFailure()) std::cerr << Log();
}

}  // namespace
