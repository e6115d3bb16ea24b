#pragma once
// A link with delay, reordering and loss between two network namespaces of the test's own:
//
//   camera namespace                                       client namespace
//   tq0 10.201.0.2 - vde_switch = wirefilter = vde_switch - tq0 10.201.0.1, nftables loss rule
//   (100 Mbit/s)
//
// wirefilter delays (and lets packets overtake each other); an nftables rule in the client's
// namespace drops a share of the UDP packets that reach it; nftables counters on both ends count
// what was sent and what arrived. The namespaces are unnamed and held only by this process and
// its children: the switches die with this process (their stdin is a pipe it holds, and they
// get SIGKILL when it goes), so a test that crashes or is killed leaves nothing behind.
//
//   Link link({.delay = "20+10", .lossPercent = 0});
//   if (!link.Ok()) ... link.Error();
//   link.InCamera([&] { server.Start(); });          // processes started there live there
//   RunResult r = RunProgram({"tqplay", ...}, &link.Client());
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// A network namespace made for the test, held by a descriptor.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool Ok() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Runs body on a thread inside the namespace: sockets and processes it makes live there.
  // False (and body not run) when the thread cannot enter it.
  bool Run(const std::function<void()>& body) const;

 private:
  int fd_ = -1;
};

struct RunResult {
  int exitCode = -1;  // 128 + signal when killed; -1 when it could not start
  bool timedOut = false;
  std::string out;
  std::string err;
};

// A program started by the test: inside `ns` (or the test's own namespace), with stdout and
// stderr into files, stdin from a pipe the parent holds (closed when the parent goes), and
// SIGKILL when the starting thread ends. Ended by its pid when the object goes.
class Child {
 public:
  struct Options {
    const NetNamespace* ns = nullptr;
    std::filesystem::path out = "/dev/null";
    std::filesystem::path err = "/dev/null";
    std::vector<std::string> env;  // NAME=VALUE replaces NAME in the test's environment; NAME alone removes it
  };
  Child() = default;
  Child(const std::vector<std::string>& argv, const Options& options);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  bool Alive();
  // Waits until it ends; kills it (SIGKILL) after `patience`. The exit code as in RunResult.
  int Wait(std::chrono::milliseconds patience, bool* timedOut = nullptr);
  // SIGTERM, then SIGKILL after a second; reaps it.
  void Stop();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
};

// Runs a program to its end (killed after `patience`), its output in memory.
RunResult RunProgram(const std::vector<std::string>& argv, const NetNamespace* ns = nullptr,
                     std::chrono::milliseconds patience = std::chrono::seconds(30),
                     const std::vector<std::string>& env = {});

struct LinkSpec {
  std::string delay;    // wirefilter's -d: "20+10" is 10 to 30 ms, uniformly; "" for none
  int lossPercent = 0;  // share of UDP packets to the client dropped by nftables
};

// What crossed the link towards the client: UDP packets, from the nftables counters.
struct LinkCounts {
  uint64_t sent = 0;     // left the camera's namespace
  uint64_t arrived = 0;  // reached the client's namespace
  uint64_t dropped = 0;  // of those, dropped by the loss rule
};

// Datagrams sent from the camera to the client, and how many arrived after a later one.
struct ProbeResult {
  int sent = 0;
  int received = 0;
  int late = 0;
};

class Link {
 public:
  static constexpr const char* kCameraAddress = "10.201.0.2";
  static constexpr const char* kClientAddress = "10.201.0.1";

  explicit Link(const LinkSpec& spec);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  const NetNamespace& Camera() const { return camera_; }
  const NetNamespace& Client() const { return client_; }
  const std::filesystem::path& Dir() const { return dir_; }
  bool InCamera(const std::function<void()>& body) const { return camera_.Run(body); }

  // `count` datagrams of 1200 bytes, `spacing` apart, from the camera to the client.
  ProbeResult Probe(int count, std::chrono::milliseconds spacing) const;
  std::optional<LinkCounts> Counts() const;

 private:
  bool Step(const std::vector<std::string>& argv, const NetNamespace* ns);
  bool StartSwitch(const NetNamespace& ns, const std::string& name, Child& sw);
  bool WaitUp();

  NetNamespace camera_;
  NetNamespace client_;
  std::filesystem::path dir_;
  Child cameraSwitch_;
  Child clientSwitch_;
  Child wire_;
  std::string error_;
};
