/*
 * Builds an emulated network link between a camera and a client, each a network namespace of its
 * own. In each one a vde_switch provides the tap tq0, and wirefilter joins the two switches and
 * adds the delay; nft rules count UDP on both sides and drop a share of it on the client's. The
 * Link constructor works in a fixed order, since each stage needs the one before, and stops at the
 * first failure with error_ set. Child runs and reaps the programs, and Probe and Counts then
 * measure the finished link.
 */
#include "Link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <utility>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The client's probe socket binds this port and SendProbe aims at it; the sending socket gets its
// own port from the kernel.
constexpr uint16_t kProbePort = 9999;

// A file that cannot be opened reads as an empty string, so error texts can append a log that was
// never written.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The program's path: as given when it holds a slash, else the first match on PATH.
std::string Which(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    // The last entry has no colon after it, so npos is cut to the length. For "/usr/bin:/bin" (13
    // characters) the entries end at 8 and 13, then start becomes 14 and the loop ends.
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// "A=1" gives "A"; an entry without "=" is returned whole, which lets Child use a bare name to
// remove a variable.
std::string Key(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// ---- NetNamespace ------------------------------------------------------------------------------

NetNamespace::NetNamespace() {
  // unshare moves only the calling thread: a thread of its own makes the namespace and leaves
  // the test's threads where they were.
  std::thread([this] {
    // /proc/thread-self names the namespace of this thread, not that of the process. The open
    // descriptor keeps the namespace alive after the thread has ended.
    if (unshare(CLONE_NEWNET) == 0) fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
}

NetNamespace::~NetNamespace() {
  if (fd_ >= 0) close(fd_);
}

// Enters the namespace on a temporary thread, so the caller's thread never changes its own. The
// join makes it fine for body to capture the caller's locals by reference, but body must not
// throw: an exception leaving a thread ends the process. Returns false, without running body, when
// the namespace cannot be entered.
bool NetNamespace::Run(const std::function<void()>& body) const {
  bool entered = false;
  std::thread([&] {
    entered = setns(fd_, CLONE_NEWNET) == 0;
    if (entered) body();
  }).join();
  return entered;
}

// ---- Child -------------------------------------------------------------------------------------

Child::Child(const std::vector<std::string>& argv, const Options& options) {
  // The search of PATH is done here, before the fork, so that the child can call execve with a
  // ready path.
  const std::string program = Which(argv.at(0));
  if (program.empty()) return;
  // Everything the child needs is made before fork: other threads may hold locks.
  std::vector<std::string> env;
  // Inherited variables are kept unless options.env names them. With {"A=1", "B"} an inherited A
  // is replaced and an inherited B is left out, as the loop below adds only entries that hold "=".
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& mine : options.env) replaced = replaced || Key(mine) == Key(entry);
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& mine : options.env)
    if (mine.find('=') != std::string::npos) env.push_back(mine);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv, cenv;
  for (std::string& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (std::string& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const std::string out = options.out.string(), err = options.err.string();
  const int nsFd = options.ns ? options.ns->Fd() : -1;
  int in[2];
  // The child reads its stdin from this pipe and the parent keeps the write end. Without O_CLOEXEC
  // the program would inherit that write end too, and never see end of file when Stop closes the
  // parent's.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Dies with the test, even when the test is killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal will come; a changed parent
    // pid shows that case.
    if (getppid() != parent) _exit(126);
    // The child has a single thread after fork, so this moves the whole program into the
    // namespace, and execve keeps it there.
    if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) _exit(126);
    setpgid(0, 0);  // a Ctrl-C at the terminal is the test's to handle
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (o < 0 || e < 0) _exit(126);
    // The copies on 0, 1 and 2 do not carry O_CLOEXEC and survive execve; the descriptors they
    // were made from are closed by it.
    dup2(in[0], 0);
    dup2(o, 1);
    dup2(e, 2);
    execve(program.c_str(), cargv.data(), cenv.data());
    _exit(127);
  }
  close(in[0]);
  if (pid_ < 0) {
    close(in[1]);
    return;
  }
  stdin_ = in[1];
}

Child::~Child() { Stop(); }

Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Ends the process this object holds before taking over the other's. The source is left without
// pid or pipe, so its destructor has nothing to stop.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::exchange(other.stdin_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Also reaps: when the process has ended, its status is kept in status_ and later calls answer
// from that, because a second waitpid on a reaped pid would fail.
bool Child::Alive() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

// Returns the exit code, or 128 plus the signal number: a program killed by SIGKILL (9) gives 137.
// That is also the result when patience runs out and the kill here ends it, so timedOut tells the
// two apart. Returns -1 when there is no process.
int Child::Wait(std::chrono::milliseconds patience, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (pid_ <= 0) return -1;
  const auto until = Clock::now() + patience;
  while (Alive()) {
    if (Clock::now() > until) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
      if (timedOut) *timedOut = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // status_ is set on both ways out of the loop: Alive stored it on returning false, or the
  // time-out branch did.
  const int status = *status_;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Closes the program's stdin first, then sends SIGTERM, and SIGKILL if it is still alive a second
// later. A process already reaped is not signalled, and a second call does nothing because pid_ is
// then -1.
void Child::Stop() {
  if (stdin_ >= 0) {
    close(stdin_);
    stdin_ = -1;
  }
  if (pid_ <= 0) return;
  if (Alive()) {
    kill(pid_, SIGTERM);
    const auto until = Clock::now() + 1s;
    while (Alive() && Clock::now() < until) std::this_thread::sleep_for(10ms);
    if (Alive()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
    }
  }
  pid_ = -1;
}

// Output goes to files rather than pipes, so a program that writes a lot cannot block on a full
// pipe while Wait only polls for its end.
RunResult RunProgram(const std::vector<std::string>& argv, const NetNamespace* ns,
                     std::chrono::milliseconds patience, const std::vector<std::string>& env) {
  RunResult result;
  std::string pattern = (fs::temp_directory_path() / "tq-run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return result;
  const fs::path dir = pattern;
  {
    // The inner block ends the Child before the directory with its output files is removed.
    Child child(argv, {.ns = ns, .out = dir / "out", .err = dir / "err", .env = env});
    if (child.Started()) {
      result.exitCode = child.Wait(patience, &result.timedOut);
      result.out = ReadAll(dir / "out");
      result.err = ReadAll(dir / "err");
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return result;
}

// ---- Link --------------------------------------------------------------------------------------

Link::Link(const LinkSpec& spec) {
  // Failures return instead of throwing, so the object is complete and its destructor still stops
  // what was started and removes the directory.
  if (geteuid() != 0) {
    error_ = "needs root (network namespaces)";
    return;
  }
  for (const char* tool : {"ip", "nft", "vde_switch", "wirefilter"}) {
    if (Which(tool).empty()) {
      error_ = std::string("needs ") + tool + " (scripts/setup installs it)";
      return;
    }
  }
  if (!camera_.Ok() || !client_.Ok()) {
    error_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
    return;
  }
  std::string pattern = (fs::temp_directory_path() / "tq-netem-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    error_ = "no temporary directory";
    return;
  }
  dir_ = pattern;
  // The switches and wirefilter pass frames through Unix datagram sockets, whose queue of 10
  // datagrams (the kernel's default) drops the bursts of a key frame.
  for (const NetNamespace* ns : {&camera_, &client_}) {
    bool set = false;
    // The kernel shows the settings of the calling thread's namespace under /proc/sys/net, so the
    // write must happen inside Run. The flush forces it out at once, so that a refusal shows in
    // the stream's state.
    ns->Run([&] { set = static_cast<bool>(std::ofstream("/proc/sys/net/unix/max_dgram_qlen") << 1000 << std::flush); });
    if (!set) {
      error_ = "cannot set net.unix.max_dgram_qlen in the namespace";
      return;
    }
  }
  // The switches come first because they create the tq0 that the ip and tc steps below configure.
  if (!StartSwitch(camera_, "camera", cameraSwitch_) || !StartSwitch(client_, "client", clientSwitch_)) return;
  const struct {
    const NetNamespace* ns;
    const char* address;
  } ends[] = {{&camera_, kCameraAddress}, {&client_, kClientAddress}};
  for (const auto& end : ends) {
    // The /24 gives tq0 a route to its own subnet, so the far end is reached by ARP, without a
    // gateway.
    if (!Step({"ip", "link", "set", "lo", "up"}, end.ns) ||
        !Step({"ip", "addr", "add", std::string(end.address) + "/24", "dev", "tq0"}, end.ns) ||
        !Step({"ip", "link", "set", "tq0", "up"}, end.ns)) {
      return;
    }
  }

  // The camera sends at most 100 Mbit/s, as on its own port of a switch: the Unix sockets
  // between the switches and wirefilter hold about a hundred frames, and a key frame sent at
  // once would overflow them on a link meant to lose nothing.
  if (!Step({"tc", "qdisc", "replace", "dev", "tq0", "root", "tbf", "rate", "100mbit", "burst", "16k", "latency",
             "500ms"},
            &camera_)) {
    return;
  }

  // -N: a packet whose delay ends first leaves first, so packets overtake each other.
  std::vector<std::string> wire{"wirefilter", "-v", (dir_ / "camera").string() + ":" + (dir_ / "client").string(),
                                "-N"};
  if (!spec.delay.empty()) {
    wire.push_back("-d");
    wire.push_back(spec.delay);
  }
  // Unix sockets named by a path can be reached from another network namespace, so one wirefilter,
  // run in the client's, can connect both switches.
  wire_ = Child(wire, {.ns = &client_, .err = dir_ / "wirefilter.log", .env = {}});
  if (!wire_.Started()) {
    error_ = "wirefilter did not start";
    return;
  }

  // This side only counts what leaves through tq0, before the link can delay or lose it.
  std::ofstream(dir_ / "camera.nft") << "table inet tqlink {\n"
                                        "  chain out {\n"
                                        "    type filter hook output priority 0; policy accept;\n"
                                        "    oifname \"tq0\" meta l4proto udp counter\n"
                                        "  }\n"
                                        "}\n";
  std::ofstream client(dir_ / "client.nft");
  // The plain counter stands before the drop rule, so it sees lost datagrams too. Counts relies on
  // this order.
  client << "table inet tqlink {\n"
            "  chain in {\n"
            "    type filter hook input priority 0; policy accept;\n"
            "    iifname \"tq0\" meta l4proto udp counter\n";
  // numgen draws 0 to 99 for each datagram: with lossPercent 5 the draws 0 to 4 are dropped, about
  // 5 in 100. At 0 the rule is left out, and the chain has one counter.
  if (spec.lossPercent > 0) {
    client << "    iifname \"tq0\" meta l4proto udp numgen random mod 100 < " << spec.lossPercent << " counter drop\n";
  }
  client << "  }\n}\n";
  client.close();
  if (!Step({"nft", "-f", (dir_ / "camera.nft").string()}, &camera_) ||
      !Step({"nft", "-f", (dir_ / "client.nft").string()}, &client_)) {
    return;
  }
  // The rules are already loaded, so the datagrams WaitUp sends are counted as well. A caller that
  // wants the numbers of its own traffic must take the difference of two Counts.
  if (!WaitUp()) error_ = "no datagram crossed the link within 10 s: " + ReadAll(dir_ / "wirefilter.log");
}

// The programs are stopped before the directory that holds their sockets and logs is removed.
Link::~Link() {
  wire_.Stop();
  cameraSwitch_.Stop();
  clientSwitch_.Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

// Runs one set-up command with a limit of 10 s. On failure error_ gets the command line, the exit
// code and what the command wrote to stderr.
bool Link::Step(const std::vector<std::string>& argv, const NetNamespace* ns) {
  const RunResult r = RunProgram(argv, ns, 10s);
  if (r.exitCode == 0) return true;
  std::string line;
  for (const std::string& a : argv) line += (line.empty() ? "" : " ") + a;
  error_ = "\"" + line + "\" failed (" + std::to_string(r.exitCode) + "): " + r.err;
  return false;
}

bool Link::StartSwitch(const NetNamespace& ns, const std::string& name, Child& sw) {
  // The tap is made in the switch's namespace, and goes with the switch.
  sw = Child({"vde_switch", "-tap", "tq0", "-sock", (dir_ / name).string()},
             {.ns = &ns, .err = dir_ / (name + "-switch.log"), .env = {}});
  const auto until = Clock::now() + 10s;
  while (sw.Alive() && Clock::now() < until) {
    // Ready means both that the control socket exists, for wirefilter to connect to, and that the
    // tap is visible in the namespace. If the switch exits early, the loop ends at once and its
    // log goes into error_.
    if (fs::exists(dir_ / name / "ctl") && RunProgram({"ip", "link", "show", "tq0"}, &ns, 5s).exitCode == 0) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  error_ = "vde_switch did not make its tap: " + ReadAll(dir_ / (name + "-switch.log"));
  return false;
}

namespace {

// A socket belongs to the namespace it was created in, so the descriptor can be used from the
// test's threads afterwards. With a null bindAddress it stays unbound, for sending. Returns -1
// when the namespace, the socket or the bind fails.
int UdpSocket(const NetNamespace& ns, const char* bindAddress) {
  int fd = -1;
  ns.Run([&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bindAddress == nullptr) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kProbePort);
    inet_pton(AF_INET, bindAddress, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

// The number travels in the first four bytes, in network byte order, and zeros fill the datagram
// up to 1200 bytes. True means the local stack took it, not that it arrived.
bool SendProbe(int fd, uint32_t n) {
  char datagram[1200] = {};
  const uint32_t net = htonl(n);
  std::memcpy(datagram, &net, sizeof net);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  inet_pton(AF_INET, Link::kClientAddress, &to.sin_addr);
  return sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(sizeof datagram);
}

// The number of the next datagram to arrive within `wait`, or -1.
int64_t ReceiveProbe(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return -1;
  char datagram[2048];
  const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
  if (n < 4) return -1;
  uint32_t net = 0;
  std::memcpy(&net, datagram, sizeof net);
  // The 32-bit number is widened to 64 bits, so no valid number can be mistaken for the -1 of a
  // failure.
  return ntohl(net);
}

}  // namespace

bool Link::WaitUp() {
  const int tx = UdpSocket(camera_, nullptr), rx = UdpSocket(client_, kClientAddress);
  bool up = false;
  const auto until = Clock::now() + 10s;
  // The first datagrams wait for ARP, or meet the loss rule.
  while (!up && tx >= 0 && rx >= 0 && Clock::now() < until) {
    SendProbe(tx, 0);
    up = ReceiveProbe(rx, 100ms) >= 0;
  }
  if (up) {
    // Reads until 300 ms pass in silence, so that delayed start-up datagrams do not reach a later
    // Probe, which binds the same port, and get counted there.
    while (ReceiveProbe(rx, 300ms) >= 0) {
    }
  }
  if (tx >= 0) close(tx);
  if (rx >= 0) close(rx);
  return up;
}

// Sends numbered datagrams from the camera while a second thread counts arrivals at the client.
// The receiver writes only received and late, the sender only sent, and the join comes before the
// result is read.
ProbeResult Link::Probe(int count, std::chrono::milliseconds spacing) const {
  ProbeResult r;
  const int tx = UdpSocket(camera_, nullptr), rx = UdpSocket(client_, kClientAddress);
  if (tx >= 0 && rx >= 0) {
    std::atomic<bool> sent{false};
    std::thread receiver([&] {
      int64_t top = -1;
      auto quietUntil = Clock::time_point::max();
      while (Clock::now() < quietUntil) {
        // The end is open until sending is done, then fixed one second ahead for stragglers;
        // arrivals do not extend it. The 50 ms limit on each receive lets the loop notice the flag
        // on a silent link.
        if (sent && quietUntil == Clock::time_point::max()) quietUntil = Clock::now() + 1s;
        const int64_t n = ReceiveProbe(rx, 50ms);
        if (n < 0) continue;
        ++r.received;
        // Late means a higher number came first: for arrivals 0, 2, 1, 3 only the 1 is late, as
        // top is already 2. A repeat of the highest number is not late.
        if (n < top) ++r.late;
        top = std::max(top, n);
      }
    });
    for (int i = 0; i < count; ++i) {
      if (SendProbe(tx, static_cast<uint32_t>(i))) ++r.sent;
      std::this_thread::sleep_for(spacing);
    }
    sent = true;
    receiver.join();
  }
  if (tx >= 0) close(tx);
  if (rx >= 0) close(rx);
  return r;
}

std::optional<LinkCounts> Link::Counts() const {
  // In a listed rule such as "counter packets 120 bytes 147360" this captures 120, so read returns
  // one value for each counter, in the order of the rules.
  const std::regex packets("packets ([0-9]+)");
  auto read = [&](const NetNamespace& ns, const char* chain) {
    std::vector<uint64_t> values;
    const RunResult r = RunProgram({"nft", "list", "chain", "inet", "tqlink", chain}, &ns, 10s);
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), packets); it != std::sregex_iterator(); ++it)
      values.push_back(std::stoull((*it)[1]));
    return values;
  };
  const std::vector<uint64_t> out = read(camera_, "out"), in = read(client_, "in");
  // A chain without counters means that nft failed or the rules were not loaded, which must not
  // pass for a count of zero.
  if (out.empty() || in.empty()) return std::nullopt;
  // The values are the datagrams that left the camera, those that reached the client before the
  // loss rule, and those it dropped; without a loss rule the last is 0.
  return LinkCounts{out[0], in[0], in.size() > 1 ? in[1] : 0};
}
