// Basic credentials over a connection without TLS: the hook warns once per session, however many
// requests carry them; over TLS, and for Digest, it says nothing. With Digest enforced nothing
// is sent at all.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/Log.h"
#include "net/NetContext.h"
#include "platform/win/DebugOutput.h"
#include "rtsp/RTSPAuthHook.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/RTSPResponse.h"
#include "session/ErrorCommand.h"
#include "session/MainThread.h"

namespace {

// Warnings() looks for this exact text in the captured log. "cam" is both the host set in SetUp()
// and the realm in the challenges, so changing the wording or that name makes the counts drop to
// zero.
constexpr char kWarning[] = "WARNING: Basic authentication with cam over a connection without TLS";

class Session final : public MainThread {
 public:
  // Shutdown() runs here while this class's overrides are still in place; once the base destructor
  // runs, virtual calls no longer reach them.
  ~Session() override { Shutdown(); }
  // Empties the queue, so a second call returns only what was posted since. Commands other than
  // errors are dropped, and the code is copied out before the command may be destroyed.
  std::vector<HRESULT> TakeErrors() {
    std::vector<HRESULT> codes;
    while (CommandItem* cmd = Queue().PopFront()) {
      if (auto* error = dynamic_cast<ErrorCommand*>(cmd)) codes.push_back(error->code);
      if (cmd->autoDelete) DestroyCommand(cmd);
    }
    return codes;
  }

 protected:
  HRESULT HandleCommand(CommandItem*) override { return S_OK; }
  HRESULT HandleRequest(Request*) override { return S_OK; }
};

// Each header in `headers` must bring its own CRLF, because the last one added here is the blank
// line that ends the head. Answer("200 OK") gives the status line, CSeq: 1 and the blank line.
std::unique_ptr<RTSPResponse> Answer(const std::string& status, const std::string& headers = "") {
  auto response = std::make_unique<RTSPResponse>("RTSP/1.0 " + status + "\r\nCSeq: 1\r\n" + headers + "\r\n");
  response->Parse();
  return response;
}

class BasicWarning : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::Get().ResetForTest();
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard hold(lock_);
      log_ += text;
    });
    context_.host = "cam";
    context_.port = 554;
    context_.path = "/stream";
    context_.userName = "user";
    context_.password = credui::Secret("secret");
  }
  void TearDown() override {
    // The sink holds `this` and writes to log_, so it is detached before the fixture's members are
    // destroyed.
    SetDebugOutputSink({});
    Log::Get().ResetForTest();
  }

  // A DESCRIBE answered 401 with `challenge`, then 200; then `more` requests with credentials.
  // What went out with the last of them.
  std::string Login(RTSPAuthHook& hook, const std::string& challenge, int more) {
    context_.method = "DESCRIBE";
    int32_t cseq = 0;
    const RTSPRequest describe = RTSPRequest::Describe("rtsp://cam/stream", cseq);
    std::string sent;
    // The callback takes the place of the network: it records the request it is handed and answers
    // 200. The returned response is not needed, since the result is read from `sent`.
    hook.OnUnauthorized(describe, Answer("401 Unauthorized", "WWW-Authenticate: " + challenge + "\r\n"), context_,
                        [&sent](const RTSPRequest& copy, int32_t, bool&) {
                          sent = copy.GetText();
                          return Answer("200 OK");
                        });
    for (int i = 0; i < more; ++i) {
      RTSPRequest request = RTSPRequest::Play("rtsp://cam/stream", "1", cseq);
      hook.AddCredentials(request, context_);
      sent = request.GetText();
    }
    return sent;
  }
  size_t Warnings() {
    std::lock_guard hold(lock_);
    size_t n = 0;
    // Resuming at `at + 1` moves past the match just counted; without it the loop would find the
    // same one forever.
    for (size_t at = log_.find(kWarning); at != std::string::npos; at = log_.find(kWarning, at + 1)) ++n;
    return n;
  }

  NetContext context_;
  Session session_;
  std::mutex lock_;
  std::string log_;
};

TEST_F(BasicWarning, BasicWithoutTlsIsWarnedOfOnceAndOverTlsNot) {
  const struct {
    bool overTls;
    const char* challenge;
    size_t warnings;
    const char* sent;  // the scheme of the last request's credentials
  } cases[] = {
      {false, "Basic realm=\"cam\"", 1, "Authorization: Basic "},
      {true, "Basic realm=\"cam\"", 0, "Authorization: Basic "},
      {false, "Digest realm=\"cam\", nonce=\"n1\"", 0, "Authorization: Digest "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    {
      // The rows share one fixture, so the log starts empty for each. The inner scope frees the
      // lock before the hook runs, as the sink takes the same non-recursive mutex.
      std::lock_guard hold(lock_);
      log_.clear();
    }
    RTSPAuthHook hook(session_, nullptr, 0, c.overTls);
    // The answer to the challenge and three more requests make four with credentials, yet the
    // first row expects one warning.
    const std::string sent = Login(hook, c.challenge, 3);
    EXPECT_NE(sent.find(c.sent), std::string::npos) << sent;
    EXPECT_EQ(Warnings(), c.warnings);
    // A new session warns again.
    RTSPAuthHook next(session_, nullptr, 0, c.overTls);
    Login(next, c.challenge, 1);
    // The log was not cleared in between, so the first row now holds 1 + 1 = 2 and the others stay
    // at 0.
    EXPECT_EQ(Warnings(), 2 * c.warnings);
  }
}

TEST_F(BasicWarning, EnforcedDigestSendsNoBasicCredentialsAndSaysWhy) {
  context_.httpFlagA = true;
  RTSPAuthHook hook(session_, nullptr);
  std::string sent;
  int32_t cseq = 0;
  const RTSPRequest describe = RTSPRequest::Describe("rtsp://cam/stream", cseq);
  const std::unique_ptr<RTSPResponse> final =
      hook.OnUnauthorized(describe, Answer("401 Unauthorized", "WWW-Authenticate: Basic realm=\"cam\"\r\n"), context_,
                          [&sent](const RTSPRequest& copy, int32_t, bool&) {
                            sent = copy.GetText();
                            return Answer("200 OK");
                          });
  ASSERT_TRUE(final);
  EXPECT_EQ(final->GetStatusCode(), 401);
  // Still empty, so the callback never ran and no second DESCRIBE went out.
  EXPECT_TRUE(sent.empty()) << sent;
  RTSPRequest play = RTSPRequest::Play("rtsp://cam/stream", "1", cseq);
  hook.AddCredentials(play, context_);
  EXPECT_EQ(play.GetText().find("Authorization"), std::string::npos);
  EXPECT_EQ(Warnings(), 0u);
  // Comparing the whole vector also checks that the error was posted exactly once.
  EXPECT_EQ(session_.TakeErrors(), std::vector<HRESULT>{MakeHResult(0x80040242u)});
}

}  // namespace
