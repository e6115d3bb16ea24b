#include "TestServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#ifndef TQ_SOURCE_DIR
#error "TQ_SOURCE_DIR must name the project root"
#endif

namespace {
constexpr const char* kPython = "/usr/bin/python3";
const std::string kScript = std::string(TQ_SOURCE_DIR) + "/tests/interop/server.py";
}  // namespace

TestServer::TestServer(std::vector<std::string> args) : args_(std::move(args)) {}

TestServer::~TestServer() { Stop(); }

bool TestServer::Available() {
  static const bool available = [] {
    const std::string cmd = std::string(kPython) +
                            " -c 'import gi; gi.require_version(\"GstRtspServer\", \"1.0\")' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }();
  return available;
}

bool TestServer::Start(int timeoutMs) {
  if (!Available()) {
    error_ = "gst-rtsp-server bindings not available to /usr/bin/python3";
    return false;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  // A test that crashes must not leave its camera behind.
  std::vector<std::string> argv{kPython, kScript, "--exit-with-parent"};
  argv.insert(argv.end(), args_.begin(), args_.end());
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    // An orphan holding the test's stderr would keep ctest waiting for the pipe to close.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) dup2(devnull, STDERR_FILENO);
    execv(kPython, cargv.data());
    _exit(127);
  }
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    error_ = "fork failed";
    return false;
  }
  stdoutFd_ = out[0];
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "server did not print its URL in time";
      Stop();
      return false;
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = read(stdoutFd_, buf, sizeof buf);
    if (n <= 0) {
      error_ = "server exited before printing its URL";
      Stop();
      return false;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  url_ = line.substr(0, line.find('\n'));
  return true;
}

void TestServer::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void TestServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
  }
  if (stdoutFd_ >= 0) {
    close(stdoutFd_);
    stdoutFd_ = -1;
  }
}

std::string TestServer::WithScheme(const std::string& scheme) const {
  const auto pos = url_.find("://");
  return pos == std::string::npos ? url_ : scheme + url_.substr(pos);
}

std::string TestServer::WithCredentials(const std::string& scheme, const std::string& user,
                                        const std::string& password) const {
  const auto pos = url_.find("://");
  if (pos == std::string::npos) return url_;
  return scheme + "://" + user + ":" + password + "@" + url_.substr(pos + 3);
}
