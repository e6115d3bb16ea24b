/*
 * Runs helper servers on loopback for tests. FreeLoopbackPort picks a port, the derived Start
 * writes a configuration naming it, and PeerProcess::Start forks the program and polls the port
 * until a connection succeeds. On failure Start returns false and error_ holds the reason, with
 * the program's own output when it exited early. pid_ is positive only while there is a child to
 * reap, and Stop relies on that.
 */
#include "TunnelPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

// Binds to port 0, so that the kernel picks a free port, and reads the number back. The socket is
// closed again, so the port is not reserved and should be used soon. Returns 0 when bind or
// getsockname fails.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

int PortOf(const std::string& url) {
  const size_t host = url.find("://");
  const size_t colon = url.find(':', host + 3);
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

namespace {
bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}
}  // namespace

bool PeerProcess::Start(const std::vector<std::string>& argv, int port, const std::filesystem::path& logFile,
                        int timeoutMs) {
  if (access(argv[0].c_str(), X_OK) != 0) {
    error_ = argv[0] + " is not installed (scripts/setup installs it)";
    return false;
  }
  // execv takes an array of writable char pointers ended by a null, hence a copy of argv; args
  // must stay alive until the exec.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string log = logFile.string();
  pid_ = fork();
  if (pid_ == 0) {
    // O_CLOEXEC closes this descriptor at the exec, while the copies dup2 makes do not carry the
    // flag and stay open as stdout and stderr.
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in >= 0) dup2(in, STDIN_FILENO);
    execv(cargv[0], cargv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers inherited
    // from the test process, which exit would run and flush a second time.
    _exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before the port, so that a program that dies at once, say on a bad configuration, is
    // reported with its log instead of using up the time-out. The child is reaped here, so pid_ is
    // cleared to keep Stop from signalling a reused pid.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(logFile);
      error_ = argv[0] + " exited: " + std::string(std::istreambuf_iterator<char>(in), {});
      return false;
    }
    if (Accepts(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  error_ = argv[0] + " did not listen in time";
  Stop();
  return false;
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 100 waits of 10 ms give the program about a second to end by itself before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

TlsFront::TlsFront(std::filesystem::path dir, std::filesystem::path cert, std::filesystem::path key, int backendPort)
    : dir_(std::move(dir)), cert_(std::move(cert)), key_(std::move(key)), backend_(backendPort) {}

bool TlsFront::Start() {
  port_ = FreeLoopbackPort();
  const std::filesystem::path conf = dir_ / ("stunnel-" + std::to_string(port_) + ".conf");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // stunnel reads it. "foreground = yes" keeps stunnel in the forked process; if it went to the
  // background, Start would see its child exit.
  std::ofstream(conf) << "foreground = yes\npid =\ndebug = 4\n[front]\naccept = 127.0.0.1:" << port_
                      << "\nconnect = 127.0.0.1:" << backend_ << "\ncert = " << cert_.string()
                      << "\nkey = " << key_.string() << "\n";
  return PeerProcess::Start({"/usr/bin/stunnel4", conf.string()}, port_, dir_ / ("stunnel-" + std::to_string(port_) + ".log"),
                            10000);
}

HttpProxy::HttpProxy(std::filesystem::path dir, std::string user, std::string password)
    : dir_(std::move(dir)), user_(std::move(user)), password_(std::move(password)) {}

bool HttpProxy::Start() {
  port_ = FreeLoopbackPort();
  const std::filesystem::path conf = dir_ / ("tinyproxy-" + std::to_string(port_) + ".conf");
  std::ofstream out(conf);
  out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\nMaxClients 50\nLogLevel Connect\n"
      << "DisableViaHeader Yes\n";
  // Run as root, it drops to nobody, which must be able to read its configuration.
  if (geteuid() == 0) out << "User nobody\nGroup nogroup\n";
  if (!user_.empty()) out << "BasicAuth " << user_ << " " << password_ << "\n";
  // Flushes the configuration to disk before tinyproxy starts and reads it.
  out.close();
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  // -d keeps tinyproxy in the foreground, so that pid_ stays the pid of the server itself.
  return PeerProcess::Start({"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, port_,
                            dir_ / ("tinyproxy-" + std::to_string(port_) + ".log"), 10000);
}

// Reads what is in the file at this moment, and can be called while the proxy runs. The next Start
// on the same port would truncate it.
std::string HttpProxy::Log() const {
  std::ifstream in(dir_ / ("tinyproxy-" + std::to_string(port_) + ".log"));
  return std::string(std::istreambuf_iterator<char>(in), {});
}
