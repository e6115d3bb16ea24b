#include "VlcServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kVlc = "/usr/bin/vlc";

// The user VLC runs as when the tests run as root.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
  bool drop = false;
};

RunAs Unprivileged() {
  RunAs who;
  if (geteuid() != 0) return who;
  who.drop = true;
  const passwd* nobody = getpwnam("nobody");
  who.uid = nobody ? nobody->pw_uid : 65534;
  who.gid = nobody ? nobody->pw_gid : 65534;
  return who;
}

// The directory of the test program's VLC files, removed when the program ends: the clips
// ffmpeg made, one a shape, and each server's HOME, so that even the HOME of a server whose
// test process was killed goes with its parent program.
class Scratch {
 public:
  ~Scratch() {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }
  // The path of the clip, made on first use; empty with `error` set when ffmpeg failed.
  std::string Clip(const VlcServer::Options& o, std::string& error) {
    std::lock_guard guard(lock_);
    const std::string name = std::to_string(o.width) + "x" + std::to_string(o.height) + "-" + std::to_string(o.fps) +
                             "-" + std::to_string(o.seconds) + ".mp4";
    if (auto it = made_.find(name); it != made_.end()) return it->second;
    if (!MakeDirLocked(error)) return {};
    const fs::path clip = dir_ / name;
    const fs::path log = dir_ / (name + ".log");
    // No B-frames: the RTP times of the pictures rise in the order they are sent.
    std::ostringstream cmd;
    cmd << "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" << o.width << "x" << o.height << ":rate=" << o.fps
        << " -f lavfi -i sine=frequency=440:sample_rate=48000 -t " << o.seconds
        << " -c:v libx264 -preset ultrafast -bf 0 -g " << o.fps
        << " -b:v 800k -pix_fmt yuv420p -c:a aac -b:a 32k -shortest '" << clip.string() << "' >'" << log.string()
        << "' 2>&1";
    if (std::system(cmd.str().c_str()) != 0 || !fs::exists(clip)) {
      std::ifstream in(log);
      error = "ffmpeg could not make the clip: " + std::string(std::istreambuf_iterator<char>(in), {});
      return {};
    }
    chmod(clip.c_str(), 0644);
    made_[name] = clip.string();
    return clip.string();
  }
  // A new empty directory for one server's HOME; empty with `error` set on failure.
  std::string NewHome(std::string& error) {
    std::lock_guard guard(lock_);
    if (!MakeDirLocked(error)) return {};
    std::string pattern = (dir_ / "home-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error = "mkdtemp failed";
      return {};
    }
    return pattern;
  }

 private:
  bool MakeDirLocked(std::string& error) {
    if (!dir_.empty()) return true;
    std::string pattern = (fs::temp_directory_path() / "tq-vlc-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error = "mkdtemp failed";
      return false;
    }
    dir_ = pattern;
    chmod(dir_.c_str(), 0755);  // VLC may run as another user
    return true;
  }

  std::mutex lock_;
  fs::path dir_;
  std::map<std::string, std::string> made_;
};

Scratch& TheScratch() {
  static Scratch scratch;
  return scratch;
}

// A loopback port nobody listens on just now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  int port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

// The status of one request on a fresh connection, every wait bounded by `deadline`; -1 without
// an answer.
int StatusOf(int port, const std::string& request, Clock::time_point deadline) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto left = [&] {
    return static_cast<int>(
        std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
  };
  int status = -1;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 || errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if (poll(&p, 1, left()) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      std::string answer;
      char buf[512];
      while (answer.find("\r\n") == std::string::npos && answer.size() < 4096) {
        pollfd r{s, POLLIN, 0};
        if (poll(&r, 1, left()) != 1) break;
        const ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<size_t>(n));
      }
      int code = 0;
      if (std::sscanf(answer.c_str(), "RTSP/1.0 %3d", &code) == 1) status = code;
    }
  }
  close(s);
  return status;
}

std::string Tail(const fs::path& path, size_t most) {
  std::ifstream in(path);
  std::string text(std::istreambuf_iterator<char>(in), {});
  return text.size() > most ? text.substr(text.size() - most) : text;
}

}  // namespace

VlcServer::VlcServer() : VlcServer(Options{}) {}

VlcServer::VlcServer(Options options) : options_(options) {}

VlcServer::~VlcServer() { Stop(); }

bool VlcServer::Available() {
  static const bool available =
      access(kVlc, X_OK) == 0 && std::system("ffmpeg -nostdin -version >/dev/null 2>&1") == 0;
  return available;
}

bool VlcServer::Start(int timeoutMs) {
  if (!Available()) {
    error_ = "vlc or ffmpeg is not installed";
    return false;
  }
  const std::string clip = TheScratch().Clip(options_, error_);
  if (clip.empty()) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The port may be taken between the probe and VLC's bind: then try another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = FreePort();
    if (port == 0) {
      error_ = "no free loopback port";
      return false;
    }
    if (!Launch(clip, port)) return false;
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (WaitUntilServing(std::max(left, 0))) return true;
    const std::string why = error_;
    Stop();
    error_ = why;
    if (Clock::now() >= deadline) break;
  }
  return false;
}

bool VlcServer::Launch(const std::string& clip, int port) {
  const RunAs who = Unprivileged();
  home_ = TheScratch().NewHome(error_);
  if (home_.empty()) return false;
  if (who.drop && chown(home_.c_str(), who.uid, who.gid) != 0) {
    error_ = "cannot hand the private HOME to the unprivileged user";
    return false;
  }
  port_ = port;
  url_ = "rtsp://127.0.0.1:" + std::to_string(port) + "/test";
  const std::string log = (fs::path(home_) / "vlc.log").string();

  std::vector<std::string> argv{kVlc, "-I", "dummy", "--no-dbus", "--no-audio", "--no-video", "--no-stats", "--loop"};
  if (options_.sessionTimeoutSec > 0) {
    argv.push_back("--rtsp-timeout");
    argv.push_back(std::to_string(options_.sessionTimeoutSec));
  }
  argv.push_back(clip);
  // The host in the URL makes VLC listen on loopback only.
  argv.push_back("--sout");
  argv.push_back("#rtp{sdp=" + url_ + "}");
  std::vector<std::string> env{"HOME=" + home_, "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  const pid_t parent = getpid();
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  pid_ = fork();
  if (pid_ == 0) {
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in >= 0) dup2(in, STDIN_FILENO);
    // VLC must not hold the test's stdout or stderr: ctest would wait for them to close.
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    if (who.drop && (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0)) _exit(126);
    // After the change of user, which clears it; the parent may have gone meanwhile.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(125);
    execve(kVlc, cargv.data(), cenv.data());
    _exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  return true;
}

bool VlcServer::WaitUntilServing(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const fs::path log = fs::path(home_) / "vlc.log";
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "vlc exited (status " + std::to_string(status) + "): " + Tail(log, 2000);
      return false;
    }
    // Each try gets at most a second, so a VLC that accepts and never answers is tried again.
    const auto tryDeadline = std::min(deadline, Clock::now() + std::chrono::seconds(1));
    const std::string describe = "DESCRIBE " + url_ + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
    if (StatusOf(port_, describe, tryDeadline) == 200) return true;
    if (Clock::now() >= deadline) {
      error_ = "vlc did not answer DESCRIBE on " + url_ + " in time: " + Tail(log, 2000);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void VlcServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    bool reaped = false;
    for (int i = 0; i < 100 && !reaped; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (!home_.empty()) {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
    home_.clear();
  }
}

int VlcServer::Request(const std::string& method, const std::string& url, const std::string& headers,
                       int timeoutMs) const {
  const std::string request = method + " " + url + " RTSP/1.0\r\nCSeq: 1\r\n" + headers + "\r\n";
  return StatusOf(port_, request, Clock::now() + std::chrono::milliseconds(timeoutMs));
}

std::string VlcServer::WithScheme(const std::string& scheme) const {
  const auto pos = url_.find("://");
  return pos == std::string::npos ? url_ : scheme + url_.substr(pos);
}
