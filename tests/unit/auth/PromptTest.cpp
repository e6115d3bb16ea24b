/*
 * Checks how LoginPrompt turns stored credentials, the attempt number and the answer of a prompt
 * into a result and a changed context, with handlers standing in for the dialogs. The fixture
 * installs a handler that records what it was shown and replies from a list, while a debug sink
 * collects the log for checks on wording and leaked passwords. The handlers and the sink are
 * process-wide, so each test has to remove what it installed before the objects they capture are
 * gone. The last tests call SecretBuffer and the certificate and confirmation functions directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/Log.h"
#include "net/NetContext.h"
#include "platform/credui/CredUI.h"
#include "platform/win/DebugOutput.h"
#include "rtsp/Authenticator.h"
#include "session/Rc.h"

namespace {

using credui::CancelToken;
using credui::CredentialsPrompt;
using credui::SecretBuffer;

// A scripted prompt: each call takes the next answer; the log lines are captured.
class LoginPromptTest : public ::testing::Test {
 protected:
  // The texts go into the buffers even when result is a failure, so a test can show that they are
  // then ignored.
  struct Answer {
    DWORD result;
    std::string user;
    std::string password;
  };

  void SetUp() override {
    Log::Get().ResetForTest();
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard hold(mutex_);
      log_ += text;
    });
    // Runs inside LoginPrompt. The offered name is recorded before Assign overwrites it, so shown_
    // and offered_ share their indexes. When the list is empty the answer is a cancel, so an
    // unplanned prompt shows up as 1223 in the result.
    credui::SetCredentialsHandler(
        [this](const CredentialsPrompt& p, SecretBuffer& user, SecretBuffer& password, const CancelToken&) {
          shown_.push_back(p);
          offered_.emplace_back(user.View());
          const Answer a = answers_.empty() ? Answer{ERROR_CANCELLED, "", ""} : answers_.front();
          if (!answers_.empty()) answers_.erase(answers_.begin());
          user.Assign(a.user);
          password.Assign(a.password);
          return a.result;
        });
    context_.host = "cam";
    context_.port = 554;
    context_.connectFlags = 3;
  }
  void TearDown() override {
    credui::SetCredentialsHandler({});
    SetDebugOutputSink({});
    Log::Get().ResetForTest();
  }
  // 0 means go on with what the context now holds, -1 that no further attempt is made, and 1223,
  // the value of ERROR_CANCELLED, that the prompt was cancelled or the session is closing.
  int32_t Prompt(int32_t attempt) { return LoginPrompt(context_, attempt, "Realm", rc_, cancel_); }
  std::string LogText() {
    std::lock_guard hold(mutex_);
    return log_;
  }

  Rc rc_;
  CancelToken cancel_;
  NetContext context_;
  std::vector<Answer> answers_;
  std::vector<CredentialsPrompt> shown_;
  std::vector<std::string> offered_;
  std::mutex mutex_;
  std::string log_;
};

TEST_F(LoginPromptTest, StoredCredentialsAreTriedOnceThenTheUserIsAsked) {
  context_.userName = "admin";  // an empty password is a valid camera default
  EXPECT_EQ(Prompt(0), 0);
  EXPECT_TRUE(shown_.empty());

  answers_ = {{ERROR_SUCCESS, "viewer", "s3cret"}};
  // Attempt 1 means the stored credentials were already tried, so the same context now leads to a
  // prompt.
  EXPECT_EQ(Prompt(1), 0);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].caption, "Tarq Login Dialog");
  EXPECT_EQ(shown_[0].message, "The server cam at Realm requires a username and password.");
  EXPECT_EQ(shown_[0].target, "Tarq_Communications_cam:554/Realm");
  EXPECT_EQ(shown_[0].server, "cam:554");
  EXPECT_EQ(shown_[0].realm, "Realm");
  EXPECT_EQ(offered_[0], "admin");  // the user name, never the password, is offered
  EXPECT_EQ(context_.userName, "viewer");
  EXPECT_EQ(context_.password, "s3cret");
  EXPECT_TRUE(context_.credentialsEntered);
  EXPECT_EQ(LogText().find("s3cret"), std::string::npos);
}

TEST_F(LoginPromptTest, AttemptsEndWithoutPopupsOrAfterTheThird) {
  context_.connectFlags = 2;  // no popups
  // Set so that the check below shows that giving up also clears the stored password.
  context_.password = credui::Secret("kept?");
  EXPECT_EQ(Prompt(0), -1);
  EXPECT_TRUE(shown_.empty());
  EXPECT_EQ(context_.password, "");
  EXPECT_NE(LogText().find("Login attempts:0"), std::string::npos);

  context_.connectFlags = 3;
  answers_ = {{ERROR_SUCCESS, "a", "b"}, {ERROR_SUCCESS, "a", "b"}, {ERROR_SUCCESS, "a", "b"}, {ERROR_SUCCESS, "a", "b"}};
  // Attempts 0 to 3 use up the four answers. Were attempt 4 to prompt as well, it would get the
  // cancel of the empty list and return 1223 instead of -1.
  for (int32_t attempt = 0; attempt <= 3; ++attempt) EXPECT_EQ(Prompt(attempt), 0);
  EXPECT_EQ(shown_.size(), 4u);  // without stored credentials, attempt 0 asks too
  EXPECT_EQ(Prompt(4), -1);
  EXPECT_EQ(context_.userName, "");
}

TEST_F(LoginPromptTest, CancelAndFailure) {
  context_.userName = "u";
  context_.password = credui::Secret("p");
  answers_ = {{ERROR_CANCELLED, "typed", "typed"}};
  // A cancel drops both the typed text and the credentials the context had.
  EXPECT_EQ(Prompt(1), 1223);
  EXPECT_EQ(context_.userName, "");
  EXPECT_EQ(context_.password, "");
  EXPECT_NE(LogText().find("User cancelled Login Dialog"), std::string::npos);

  // A failing prompt keeps what the context had.
  context_.userName = "u";
  context_.password = credui::Secret("p");
  answers_ = {{5, "typed", "typed"}};
  // The result is 0 although the prompt failed: the login goes on with the old credentials, and
  // the typed ones are dropped.
  EXPECT_EQ(Prompt(1), 0);
  EXPECT_EQ(context_.userName, "u");
  EXPECT_EQ(context_.password, "p");
  EXPECT_NE(LogText().find("Login Error:5"), std::string::npos);

  // No credential store: asked once more, without saving.
  answers_ = {{ERROR_NO_SUCH_LOGON_SESSION, "", ""}, {ERROR_SUCCESS, "n", "m"}};
  EXPECT_EQ(Prompt(1), 0);
  // Entries 0 and 1 come from the cancelled and the failed prompt above, so this call added 2 and
  // 3. The repeated prompt offers "u" again, not the empty name the first one left in its buffer.
  ASSERT_EQ(shown_.size(), 4u);
  EXPECT_FALSE(shown_[2].doNotPersist);
  EXPECT_TRUE(shown_[3].doNotPersist);
  EXPECT_EQ(offered_[3], "u");
  EXPECT_EQ(context_.userName, "n");
  EXPECT_NE(LogText().find("The credential manager could not be used"), std::string::npos);

  // Without a handler nobody can be asked: no further attempt, and nothing was cancelled.
  credui::SetCredentialsHandler({});
  // The first case logged "User cancelled", which would make the check for "cancelled" below fail.
  log_.clear();
  context_.userName = "u";
  EXPECT_EQ(Prompt(1), -1);
  EXPECT_EQ(context_.userName, "");
  EXPECT_NE(LogText().find("Login attempts:1"), std::string::npos);
  EXPECT_EQ(LogText().find("cancelled"), std::string::npos);
  // The stand-in itself still answers "cancelled" to whoever asks without one.
  SecretBuffer user(8), password(8);
  EXPECT_FALSE(credui::HasCredentialsHandler());
  EXPECT_EQ(credui::CredUIPromptForCredentials({}, user, password, cancel_), ERROR_CANCELLED);
}

TEST_F(LoginPromptTest, ClosingTheSessionEndsAnOpenPrompt) {
  bool sawCancel = false;
  credui::SetCredentialsHandler(
      [&](const CredentialsPrompt&, SecretBuffer& user, SecretBuffer& password, const CancelToken& cancel) {
        user.Assign("late");
        password.Assign("late");
        sawCancel = cancel.WaitFor(10000);
        return ERROR_SUCCESS;  // a host that ignores the token gains nothing
      });
  const auto start = std::chrono::steady_clock::now();
  // The delay lets the handler start first. A token fired before that would keep the prompt from
  // being shown, as the end of this test checks, and sawCancel would stay false.
  std::thread closer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel_.Cancel();
  });
  // No ASSERT may stand between starting the thread and join: it would return early, and
  // destroying a joinable std::thread terminates the process.
  EXPECT_EQ(Prompt(1), 1223);
  closer.join();
  EXPECT_TRUE(sawCancel);
  // The session closed it: the user cancelled nothing.
  EXPECT_NE(LogText().find("Login prompt closed: the session is closing"), std::string::npos);
  EXPECT_EQ(LogText().find("User cancelled"), std::string::npos);
  // Five seconds is less than the handler's own wait of ten, so a prompt that ended only by its
  // timeout fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(context_.password, "");
  // Once fired, the token stays fired: no further prompt is shown.
  bool called = false;
  credui::SetCredentialsHandler([&](const CredentialsPrompt&, SecretBuffer&, SecretBuffer&, const CancelToken&) {
    called = true;
    return ERROR_SUCCESS;
  });
  EXPECT_EQ(Prompt(2), 1223);
  EXPECT_FALSE(called);
}

TEST_F(LoginPromptTest, ServerTextIsShownWithoutControlCharacters) {
  answers_ = {{ERROR_CANCELLED, "", ""}};
  LoginPrompt(context_, 1, "evil\x1b[2J\r\nrealm", rc_, cancel_);
  ASSERT_EQ(shown_.size(), 1u);
  // Escape, CR and LF each become one question mark, while the printable "[2J" after the escape
  // stays.
  EXPECT_EQ(shown_[0].realm, "evil?[2J??realm");
  EXPECT_EQ(shown_[0].message.find('\x1b'), std::string::npos);
  // The target names the realm as the server wrote it.
  EXPECT_EQ(shown_[0].target, "Tarq_Communications_cam:554/evil\x1b[2J\r\nrealm");
  // The message is cut at 512 characters.
  answers_ = {{ERROR_CANCELLED, "", ""}};
  LoginPrompt(context_, 1, std::string(1000, 'r'), rc_, cancel_);
  EXPECT_EQ(shown_[1].message.size(), 512u);
}

TEST(SecretBuffer, KeepsThePlatformLimitsInCharacters) {
  SecretBuffer password(LoginCredentials::kPasswordChars);
  EXPECT_TRUE(password.Assign(std::string(256, 'x')));
  EXPECT_FALSE(password.Assign(std::string(257, 'x')));
  // A refused Assign leaves the buffer empty; the 256 characters accepted before it are gone too.
  EXPECT_EQ(password.View(), "");
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xE2\x82\xAC";  // 256 euro signs, three bytes each
  // These are 768 bytes but 256 characters, so a limit counted in bytes would refuse them.
  EXPECT_TRUE(password.Assign(wide));
  EXPECT_EQ(password.View(), wide);
  EXPECT_FALSE(password.Assign(std::string("a\0b", 3)));
  // Fills the buffer again after the refusal, so that the check after Clear has something to
  // prove.
  password.Assign("abc");
  password.Clear();
  EXPECT_EQ(password.View(), "");
}

TEST(CertificateQuestion, RejectedUnlessTheHostAccepts) {
  credui::CertificateQuestion q{"cam:443", 12045, "CN=cam", "CN=cam", "AB:CD"};
  CancelToken cancel;
  EXPECT_EQ(credui::AskUntrustedCertificate(q, cancel), ERROR_CANCELLED);
  std::string seen;
  credui::SetCertificateHandler([&](const credui::CertificateQuestion& question, const CancelToken&) {
    seen = question.fingerprint;
    // The 7 comes back to the caller as ERROR_CANCELLED, so a handler's own failure code counts as
    // a rejection.
    return question.error == 12045 ? ERROR_SUCCESS : 7u;
  });
  EXPECT_EQ(credui::AskUntrustedCertificate(q, cancel), ERROR_SUCCESS);
  EXPECT_EQ(seen, "AB:CD");
  q.error = 12038;
  EXPECT_EQ(credui::AskUntrustedCertificate(q, cancel), ERROR_CANCELLED);
  // Back to the error the handler accepts, so that the fired token is the only reason left for the
  // rejection.
  q.error = 12045;
  cancel.Cancel();
  EXPECT_EQ(credui::AskUntrustedCertificate(q, cancel), ERROR_CANCELLED);
  credui::SetCertificateHandler({});
}

TEST(ConfirmCredentials, ReachesTheHostOrNobody) {
  // With no handler installed the call still reports success.
  EXPECT_EQ(credui::CredUIConfirmCredentials("t", true), ERROR_SUCCESS);
  std::vector<std::pair<std::string, bool>> seen;
  credui::SetConfirmHandler([&](const std::string& target, bool good) { seen.emplace_back(target, good); });
  credui::CredUIConfirmCredentials(CredentialTarget("cam", 554, "R"), false);
  // Removed before the ASSERT, which can leave the test early while the handler still refers to
  // the local `seen`.
  credui::SetConfirmHandler({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::pair<std::string, bool>("Tarq_Communications_cam:554/R", false)));
}

}  // namespace
