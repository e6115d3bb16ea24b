// The 401 procedure against servers that check the Digest uri strictly: the stream path first,
// the Request-URI once more when that is refused, the form that worked kept for the session;
// and the errors and credentials that a refused login leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/Log.h"
#include "net/NetContext.h"
#include "platform/credui/CredUI.h"
#include "platform/win/DebugOutput.h"
#include "rtsp/Authenticator.h"
#include "rtsp/RTSPAuthHook.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/RTSPResponse.h"
#include "session/ErrorCommand.h"
#include "session/MainThread.h"

namespace {

using Uri = Authenticator::DigestUri;
using Policy = Authenticator::DigestUriPolicy;

constexpr char kUser[] = "user";
constexpr char kPassword[] = "secret";
constexpr char kPath[] = "/stream";
constexpr char kUrl[] = "rtsp://cam/stream";
constexpr HRESULT kLoginFailed = MakeHResult(0x80040909u);

// Collects what the hook posts; never started.
class Session final : public MainThread {
 public:
  ~Session() override { Shutdown(); }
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

// A server that accepts one Digest uri form only (or either), checking the response with the
// uri the answer names and the method of the request line.
struct StrictServer {
  enum class Wants { kRequestUri, kStreamPath, kEither };
  Wants wants = Wants::kRequestUri;
  std::string password = kPassword;
  std::vector<std::string> urisSeen;  // of each Digest answer, in order
  int requests = 0;

  std::unique_ptr<RTSPResponse> Answer(const RTSPRequest& request) {
    ++requests;
    const std::string& text = request.GetText();
    const std::string method = text.substr(0, text.find(' '));
    const size_t urlStart = text.find(' ') + 1;
    const std::string url = text.substr(urlStart, text.find(' ', urlStart) - urlStart);
    const std::string cseq = Header(text, "CSeq");
    const std::string authorization = Header(text, "Authorization");
    if (!authorization.empty()) {
      std::map<std::string, std::string> f;
      for (const auto& [name, value] : ParseAuthParams(authorization.substr(7))) f[name] = value;
      urisSeen.push_back(f["uri"]);
      const bool formOk = wants == Wants::kEither || (wants == Wants::kRequestUri && f["uri"] == url) ||
                          (wants == Wants::kStreamPath && f["uri"] == kPath);
      const std::string expected = Authenticator::DigestHash(
          {Authenticator::Algorithm::kMD5, f["username"], "cam", password, f["nonce"], f["cnonce"], f["nc"], f["qop"],
           method, f["uri"]});
      if (formOk && f["nonce"] == "n1" && f["response"] == expected) {
        return Response("RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n\r\n");
      }
    }
    return Response("RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                    "\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\"\r\n\r\n");
  }

  static std::string Header(const std::string& text, const std::string& name) {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find("\r\n", from) - from);
  }
  static std::unique_ptr<RTSPResponse> Response(std::string text) {
    auto response = std::make_unique<RTSPResponse>(std::move(text));
    response->Parse();
    return response;
  }
};

class StrictDigest : public ::testing::Test {
 protected:
  void SetUp() override {
    Log::Get().ResetForTest();
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard hold(lock_);
      log_ += text;
    });
    context_.host = "cam";
    context_.port = 554;
    context_.path = kPath;
    context_.userName = kUser;
    context_.password = credui::Secret(kPassword);
    context_.connectFlags = 3;
  }
  void TearDown() override {
    credui::SetCredentialsHandler({});
    SetDebugOutputSink({});
    Log::Get().ResetForTest();
  }

  // One request through the handler's send path: credentials once a challenge was met, the
  // 401 procedure on a 401. The final status.
  int32_t Send(RTSPAuthHook& hook, StrictServer& server, const std::string& method, const std::string& url) {
    context_.method = method;
    int32_t cseq = 0;
    const RTSPRequest request = method == "DESCRIBE" ? RTSPRequest::Describe(url, cseq)
                                                     : RTSPRequest::Setup(url, "", 5000, 2, cseq);
    RTSPRequest copy = request;
    hook.AddCredentials(copy, context_);
    std::unique_ptr<RTSPResponse> response = server.Answer(copy);
    if (response->GetStatusCode() == 401) {
      response = hook.OnUnauthorized(request, std::move(response), context_,
                                     [&server](const RTSPRequest& retry, int32_t, bool&) { return server.Answer(retry); });
    }
    return response ? response->GetStatusCode() : -1;
  }
  int32_t Send(const std::string& method, const std::string& url) { return Send(hook_, server_, method, url); }
  std::string LogText() {
    std::lock_guard hold(lock_);
    return log_;
  }

  NetContext context_;
  Session session_;
  RTSPAuthHook hook_{session_, nullptr};
  StrictServer server_;
  std::mutex lock_;
  std::string log_;
};

TEST_F(StrictDigest, TheFormTheServerAcceptsIsFoundAndKeptForTheSession) {
  struct Case {
    StrictServer::Wants wants;
    std::vector<std::string> describeUris;  // the Digest answers to DESCRIBE
    Uri kept;
  } cases[] = {
      {StrictServer::Wants::kRequestUri, {kPath, kUrl}, Uri::kRequestUri},
      {StrictServer::Wants::kStreamPath, {kPath}, Uri::kStreamPath},
      {StrictServer::Wants::kEither, {kPath}, Uri::kStreamPath},
  };
  // Each case on a fresh hook and server.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.wants));
    Session session;
    RTSPAuthHook hook(session, nullptr);
    StrictServer server;
    server.wants = c.wants;
    auto send = [&](const std::string& method, const std::string& url) { return Send(hook, server, method, url); };
    EXPECT_EQ(send("DESCRIBE", kUrl), 200);
    EXPECT_EQ(server.urisSeen, c.describeUris);
    EXPECT_EQ(hook.GetAuthenticator().GetDigestUri(), c.kept);
    // Later requests carry the kept form at once: one request each, no 401.
    const int before = server.requests;
    EXPECT_EQ(send("SETUP", std::string(kUrl) + "/track1"), 200);
    EXPECT_EQ(server.requests, before + 1);
    EXPECT_EQ(server.urisSeen.back(), c.kept == Uri::kRequestUri ? std::string(kUrl) + "/track1" : kPath);
    EXPECT_TRUE(session.TakeErrors().empty());
  }
  EXPECT_NE(LogText().find("Digest answers name the request URI for this session"), std::string::npos);
}

TEST_F(StrictDigest, AKeptFormIsNotChangedByALaterRefusal) {
  server_.wants = StrictServer::Wants::kStreamPath;
  ASSERT_EQ(Send("DESCRIBE", kUrl), 200);
  // The server now refuses everything (its password changed): the path form stays, no retry
  // with the Request-URI, and without a prompt the login fails at once.
  server_.password = "changed";
  server_.urisSeen.clear();
  EXPECT_EQ(Send("SETUP", std::string(kUrl) + "/track1"), 401);
  EXPECT_EQ(server_.urisSeen, std::vector<std::string>(2, kPath));
  EXPECT_EQ(hook_.GetAuthenticator().GetDigestUri(), Uri::kStreamPath);
  EXPECT_EQ(session_.TakeErrors(), std::vector<HRESULT>{kLoginFailed});
}

TEST_F(StrictDigest, WrongCredentialsTryBothFormsThenEachPromptAnswerTriesBothAgain) {
  server_.wants = StrictServer::Wants::kRequestUri;
  context_.password = credui::Secret("wrong");
  int prompts = 0;
  credui::SetCredentialsHandler([&](const credui::CredentialsPrompt& prompt, credui::SecretBuffer& user,
                                    credui::SecretBuffer& password, const credui::CancelToken&) {
    ++prompts;
    EXPECT_EQ(prompt.message.find("wrong"), std::string::npos);
    user.Assign(kUser);
    password.Assign(prompts == 1 ? "still-wrong" : kPassword);
    return ERROR_SUCCESS;
  });
  EXPECT_EQ(Send("DESCRIBE", kUrl), 200);
  EXPECT_EQ(prompts, 2);
  // Stored credentials: path, Request-URI; first answer: path, Request-URI; second: path,
  // Request-URI (accepted).
  const std::vector<std::string> expected = {kPath, kUrl, kPath, kUrl, kPath, kUrl};
  EXPECT_EQ(server_.urisSeen, expected);
  EXPECT_TRUE(context_.credentialsEntered);
  EXPECT_EQ(context_.password, kPassword);
  EXPECT_TRUE(session_.TakeErrors().empty());
  EXPECT_EQ(LogText().find(kPassword), std::string::npos);
}

TEST_F(StrictDigest, RefusedWithoutAPromptIsTheLoginErrorAndNeverACancel) {
  // Credentials given, prompts allowed, but no host prompt installed: nobody was asked.
  context_.password = credui::Secret("wrong");
  EXPECT_EQ(Send("DESCRIBE", kUrl), 401);
  EXPECT_EQ(server_.urisSeen, (std::vector<std::string>{kPath, kUrl}));
  EXPECT_EQ(session_.TakeErrors(), std::vector<HRESULT>{kLoginFailed});
  EXPECT_NE(LogText().find("Login attempts:1"), std::string::npos);
  EXPECT_EQ(LogText().find("cancelled"), std::string::npos);
  EXPECT_FALSE(context_.credentialsEntered);

  // A prompt that is shown and cancelled: no login error, and the log says so.
  context_.userName = kUser;
  context_.password = credui::Secret("wrong");
  credui::SetCredentialsHandler([](const credui::CredentialsPrompt&, credui::SecretBuffer&, credui::SecretBuffer&,
                                   const credui::CancelToken&) { return ERROR_CANCELLED; });
  EXPECT_EQ(Send("DESCRIBE", kUrl), 401);
  EXPECT_TRUE(session_.TakeErrors().empty());
  EXPECT_NE(LogText().find("User cancelled Login Dialog"), std::string::npos);
}

TEST_F(StrictDigest, AFixedPolicyNeverSwitches) {
  for (const Policy policy : {Policy::kStreamPath, Policy::kRequestUri}) {
    SCOPED_TRACE(static_cast<int>(policy));
    Session session;
    RTSPAuthHook hook(session, nullptr);
    hook.GetAuthenticator().SetDigestUriPolicy(policy);
    StrictServer server;
    server.wants = policy == Policy::kStreamPath ? StrictServer::Wants::kRequestUri : StrictServer::Wants::kStreamPath;
    context_.method = "DESCRIBE";
    int32_t cseq = 0;
    const RTSPRequest request = RTSPRequest::Describe(kUrl, cseq);
    auto response = hook.OnUnauthorized(request, server.Answer(request), context_,
                                        [&](const RTSPRequest& retry, int32_t, bool&) { return server.Answer(retry); });
    ASSERT_TRUE(response);
    EXPECT_EQ(response->GetStatusCode(), 401);
    const std::string only = policy == Policy::kStreamPath ? kPath : kUrl;
    EXPECT_EQ(server.urisSeen, std::vector<std::string>{only});
    EXPECT_EQ(session.TakeErrors(), std::vector<HRESULT>{kLoginFailed});
    context_.userName = kUser;
    context_.password = credui::Secret(kPassword);
  }
}

TEST_F(StrictDigest, AStaleNonceIsNoReasonToSwitchForms) {
  Authenticator auth;
  ASSERT_EQ(auth.OnChallenge({"Digest realm=\"cam\", nonce=\"n1\", qop=\"auth\""}, false),
            Authenticator::Next::kAskCredentials);
  auth.AuthorizationFor("DESCRIBE", Authenticator::DigestUris{kPath, kUrl}, kUser, kPassword);
  EXPECT_EQ(auth.OnChallenge({"Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\", stale=true"}, false),
            Authenticator::Next::kResendNow);
  EXPECT_EQ(auth.GetDigestUri(), Uri::kStreamPath);
  // Where the Request-URI is the stream path there is no other form to try.
  Authenticator tunnel;
  tunnel.OnChallenge({"Digest realm=\"cam\", nonce=\"n1\""}, false);
  tunnel.AuthorizationFor("GET", kPath, kUser, kPassword);
  EXPECT_EQ(tunnel.OnChallenge({"Digest realm=\"cam\", nonce=\"n1\""}, false), Authenticator::Next::kAskCredentials);
  // A fresh refusal switches; Forget (another server) starts from the stream path again.
  auth.OnChallenge({"Digest realm=\"cam\", nonce=\"n2\", qop=\"auth\""}, false);
  EXPECT_EQ(auth.GetDigestUri(), Uri::kRequestUri);
  auth.Forget();
  EXPECT_EQ(auth.GetDigestUri(), Uri::kStreamPath);
}

}  // namespace
