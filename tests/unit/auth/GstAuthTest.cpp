// DESCRIBE against gst-rtsp-server (tests/interop/server.py) with Basic, Digest and both.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../../interop/RequirePeer.h"
#include "log/Log.h"
#include "net/NetContext.h"
#include "net/TCPClient.h"
#include "platform/win/DebugOutput.h"
#include "rtsp/Authenticator.h"
#include "rtsp/RTSPParser.h"
#include "rtsp/RTSPRequest.h"
#include "rtsp/RTSPResponse.h"

// Passed to posix_spawn so that the server inherits the environment of the test process.
extern char** environ;

namespace {

constexpr char kUser[] = "viewer";
constexpr char kPassword[] = "Pa55-w0rd!x";

// Probes the same interpreter that GstServer spawns, so a gi module installed only for another
// Python does not count.
bool GstAvailable() { return std::system("/usr/bin/python3 -c 'import gi' >/dev/null 2>&1") == 0; }

// The server process: started with its arguments, its URL read from the first line it prints,
// killed by pid at the end.
class GstServer {
 public:
  // Failures are not thrown: when the pipe, the spawn or the read fails, url_ stays empty, and the
  // URL check in Start reports it.
  explicit GstServer(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(TQ_SOURCE_DIR) + "/tests/interop/server.py",
                                     "--port", "0", "--video", "h264", "--width", "160", "--height", "120",
                                     "--fps", "5", "--kbps", "64"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer into the strings of args, so args must not change from here until the
    // spawn. The closing null ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps both original descriptors out of the child; the dup2 copy on its stdout does
    // not carry the flag and survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // -1 makes ReadUrl skip its loop and keeps the destructor from signalling anything.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Closed before reading: while this process held a write end, a server that died early would
    // never produce end of file, and ReadUrl would wait out its whole deadline.
    close(out[1]);
    ReadUrl(out[0]);
    close(out[0]);
  }
  ~GstServer() {
    // The guard matters because kill with pid -1 would signal every process this one may signal.
    // waitpid then reaps the child, and blocks until it has ended.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Url() const { return url_; }

 private:
  // The 30 seconds cover the whole line, not each read, since every poll gets only the time left.
  // A timeout, an error or end of file before the newline returns with url_ still empty, even if
  // part of a line had arrived.
  void ReadUrl(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string line;
    while (pid_ > 0 && line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    url_ = line.substr(0, line.find('\n'));
  }

  pid_t pid_ = -1;
  std::string url_;
};

// One connection, parser and Authenticator serve all requests of a test, so the nonce learned from
// one challenge is there for the next request. Members are destroyed in reverse order, so client_
// goes before the context_ it was given and before server_ stops the process.
class GstAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    TQ_REQUIRE_PEER(GstAvailable(), "/usr/bin/python3 cannot import gi");
    Log::Get().ResetForTest();
    SetDebugOutputSink([this](const char* text) {
      std::lock_guard hold(mutex_);
      log_ += text;
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to be removed before log_ and mutex_ are
    // destroyed.
    SetDebugOutputSink({});
    Log::Get().ResetForTest();
  }

  // Starts the server and connects; the request URL leaves the port out, as the handler's does.
  void Start(const std::string& mode, const std::string& password = kPassword) {
    server_ = std::make_unique<GstServer>(
        std::vector<std::string>{"--auth", mode, "--user", kUser, "--password", password});
    const std::string& url = server_->Url();
    ASSERT_EQ(url.rfind("rtsp://127.0.0.1:", 0), 0u) << "server did not start: " << url;
    const size_t slash = url.find('/', 7);
    context_.host = "127.0.0.1";
    context_.port = std::stoi(url.substr(17, slash - 17));
    context_.path = url.substr(slash);
    context_.connectTimeoutMs = 5000;
    requestUrl_ = "rtsp://127.0.0.1" + context_.path;
    ASSERT_TRUE(client_.Connect(&context_, 0));
  }

  std::unique_ptr<RTSPResponse> Send(const RTSPRequest& request, int32_t cseq) {
    bool timedOut = false;
    bool sendFailed = false;
    return request.Send(&client_, &client_, parser_, true, false, 5000, timedOut, sendFailed, 2, false, cseq);
  }

  // DESCRIBE, and on 401 the challenge answered as the handler's 401 procedure does. The status
  // of the last answer; the Authorization value sent, in `sent`.
  int32_t Describe(const std::string& password, std::string& sent, Authenticator::Next& next) {
    int32_t cseq = 0;
    const RTSPRequest request = RTSPRequest::Describe(requestUrl_, cseq);
    auto response = Send(request, cseq);
    if (!response) return -1;
    // At most two answers, so a server that keeps refusing ends the loop with 401. The refusal of
    // the second answer is not given to auth_; `next` then tells what the second challenge led to.
    for (int retry = 0; response->GetStatusCode() == 401 && retry < 2; ++retry) {
      next = auth_.OnChallenge(response->GetHeaders("WWW-Authenticate"), false);
      if (next != Authenticator::Next::kAskCredentials && next != Authenticator::Next::kResendNow) break;
      // Each retry starts from the request without credentials, so it carries one Authorization
      // value, under a new CSeq.
      RTSPRequest copy = request;
      copy.RenewCSeq(cseq);
      sent = auth_.AuthorizationFor("DESCRIBE", context_.path, kUser, password);
      EXPECT_TRUE(copy.AddAuthorization(sent));
      response = Send(copy, cseq);
      if (!response) return -1;
      if (response->GetStatusCode() == 200) {
        EXPECT_TRUE(auth_.CheckAuthenticationInfo(response->GetHeader("Authentication-Info"), kUser, password));
        EXPECT_NE(response->GetBody().find("m=video"), std::string::npos);
      }
    }
    return response->GetStatusCode();
  }

  // Looks for the value after the scheme word, as Basic credentials are merely encoded and reveal
  // the password. `sent` must not be empty: an empty string is found at position 0 and fails the
  // check.
  void ExpectNoSecretInLog(const std::string& sent) {
    std::lock_guard hold(mutex_);
    EXPECT_EQ(log_.find(kPassword), std::string::npos);
    EXPECT_EQ(log_.find(sent.substr(sent.find(' ') + 1)), std::string::npos);
  }

  std::unique_ptr<GstServer> server_;
  NetContext context_;
  std::string requestUrl_;
  TCPClient client_;
  RTSPParser parser_{nullptr};
  Authenticator auth_;
  std::mutex mutex_;
  std::string log_;
};

TEST_F(GstAuth, DescribeWithDigest) {
  Start("digest");
  std::string sent;
  Authenticator::Next next{};
  EXPECT_EQ(Describe(kPassword, sent, next), 200);
  EXPECT_EQ(auth_.GetScheme(), Authenticator::kDigest);
  EXPECT_EQ(sent.rfind("Digest ", 0), 0u) << sent;
  EXPECT_NE(sent.find("uri=\"" + context_.path + "\""), std::string::npos);
  // Later requests on the same nonce go out with credentials at once.
  int32_t cseq = 0;
  RTSPRequest again = RTSPRequest::Describe(requestUrl_, cseq);
  again.AddAuthorization(auth_.AuthorizationFor("DESCRIBE", context_.path, kUser, kPassword));
  auto response = Send(again, cseq);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->GetStatusCode(), 200);
  ExpectNoSecretInLog(sent);
}

TEST_F(GstAuth, DescribeWithBasic) {
  Start("basic");
  std::string sent;
  Authenticator::Next next{};
  EXPECT_EQ(Describe(kPassword, sent, next), 200);
  // A Basic value depends on the user and password alone, so it can be compared whole, unlike a
  // Digest answer, which varies with the nonce.
  EXPECT_EQ(sent, Authenticator::BasicValue(kUser, kPassword));
  ExpectNoSecretInLog(sent);
}

TEST_F(GstAuth, BothOfferedAnswersDigestAndAWrongPasswordIsRefused) {
  Start("both");
  std::string sent;
  Authenticator::Next next{};
  EXPECT_EQ(Describe("wrong", sent, next), 401);
  EXPECT_EQ(auth_.GetScheme(), Authenticator::kDigest);
  EXPECT_EQ(sent.rfind("Digest ", 0), 0u) << sent;
  // Asked again for credentials, not answered at once as for a stale nonce.
  EXPECT_EQ(next, Authenticator::Next::kAskCredentials);
  // Describe begins without credentials again, so the same auth_ meets a new challenge and must
  // recover from the earlier refusals.
  EXPECT_EQ(Describe(kPassword, sent, next), 200);
}

}  // namespace
