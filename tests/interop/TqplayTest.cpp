// tqplay run as users run it, against the local test camera.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RequirePeer.h"
#include "SecretProbe.h"
#include "TestServer.h"

#ifndef TQ_TQPLAY_PATH
#error "TQ_TQPLAY_PATH must name the built tqplay"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class TqplayTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tqplay-interop-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::create_directory(dir_ / "registry");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs tqplay without a terminal (it cannot prompt) and with an empty registry of its own.
  // whileRunning, when given, is called once with tqplay's pid while it runs.
  Outcome Tqplay(std::vector<std::string> args, std::chrono::seconds patience = 60s,
                 const std::function<void(pid_t)>& whileRunning = {}) const {
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    // Everything the child needs is made before fork: other threads may hold locks.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("TQ_REGISTRY_DIR=") || entry.starts_with("TQ_DEBUG_OUTPUT=") ||
          entry.starts_with("TQPLAY_MODULE=")) {
        continue;
      }
      env.emplace_back(entry);
    }
    env.push_back("TQ_REGISTRY_DIR=" + (dir_ / "registry").string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TQ_TQPLAY_PATH));
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      execve(TQ_TQPLAY_PATH, argv.data(), envp.data());
      _exit(127);
    }
    close(in);
    close(o);
    close(e);
    Outcome run;
    int status = 0;
    if (pid > 0 && whileRunning) whileRunning(pid);
    const auto until = std::chrono::steady_clock::now() + patience;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "tqplay did not end within " << patience.count() << " s";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadAll(out);
    run.err = ReadAll(err);
    return run;
  }

  fs::path dir_;
};

TEST_F(TqplayTest, PlaysTheTestCameraIntoAFileOrSaysThatNoSampleArrived) {
  TestServer server({"--video", "h264"});
  TQ_REQUIRE_PEER(server.Start(), server.Error());
  const fs::path output = dir_ / "out";
  const Outcome run = Tqplay({"-t", "3", "--json", "-o", output.string(), server.Url()});
  if (run.out.find("\"pins\":[]") != std::string::npos) {
    // The filter loaded and connected, but offered no pin to play.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("tqplay: no sample arrived"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("load failed"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("\"error\":\"no sample arrived"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(output / "video.h264"));
    return;
  }
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("\"name\":\"video\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"error\":null"), std::string::npos) << run.out;
  const std::string file = ReadAll(output / "video.h264");
  // Annex B, beginning with the sequence parameter set.
  ASSERT_GE(file.size(), 4u);
  EXPECT_EQ(file.substr(0, 3), std::string("\0\0\1", 3));
  EXPECT_EQ(file[3] & 0x1F, 7);
}

TEST_F(TqplayTest, AFailedLoadExitsWithTheEventsText) {
  // Nothing listens on port 1: the connection is refused at once.
  const Outcome run = Tqplay({"--json", "rtsp://127.0.0.1:1/none"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("event 0x80040200: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("tqplay: load failed: "), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("\"exit_code\":1,\"error\":\"load failed: "), std::string::npos) << run.out;
}

// Each failure says what failed, and a refused transport points to the other one.
TEST_F(TqplayTest, ConnectionFailuresSayWhatFailedAndPointTheRightWay) {
  TestServer udpOnly({"--video", "h264", "--transports", "udp"});
  TestServer tcpOnly({"--video", "h264", "--transports", "tcp"});
  TQ_REQUIRE_PEER(udpOnly.Start(), udpOnly.Error());
  TQ_REQUIRE_PEER(tcpOnly.Start(), tcpOnly.Error());
  const struct {
    std::vector<std::string> args;
    std::string last;  // the last line
  } cases[] = {
      {{"rtsp://127.0.0.1:1/none"},
       "tqplay: load failed: The server 127.0.0.1 refused the connection on port 1. Check the address and the port."},
      {{"rtsp://cam.invalid/none"},
       "tqplay: load failed: The server name cam.invalid could not be resolved. Check the address."},
      {{udpOnly.Url()},
       "tqplay: load failed: The server does not support the transport RTP/AVP/TCP (interleaved) (RTSP status 461). "
       "(the server does not carry RTP over TCP: try UDP, --transport udp or tqrtpu://)"},
      {{"--transport", "udp", tcpOnly.Url()},
       "tqplay: load failed: The server does not support the transport RTP/AVP (UDP unicast) (RTSP status 461). "
       "(the server does not carry RTP over UDP: try TCP, --transport tcp or tqrtsp://)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    const Outcome run = Tqplay(c.args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    ASSERT_FALSE(run.err.empty());
    std::string err = run.err;
    if (err.back() == '\n') err.pop_back();
    EXPECT_EQ(err.substr(err.rfind('\n') + 1), c.last) << run.err;
  }
}

TEST_F(TqplayTest, AFailedLoginExitsWithTheEventsTextAndNeverShowsThePassword) {
  TestServer server({"--video", "h264", "--auth", "digest", "--user", "user", "--password", "secret"});
  TQ_REQUIRE_PEER(server.Start(), server.Error());
  const fs::path file = dir_ / "pw";
  std::ofstream(file) << "Wr0ngPassw0rd\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  for (const std::vector<std::string>& credentials :
       {std::vector<std::string>{"-u", "user", "--password-file", file.string()},
        std::vector<std::string>{"-v", "-u", "user", "-p", "Wr0ngPassw0rd"}}) {
    std::vector<std::string> args = credentials;
    args.push_back(server.Url());
    const Outcome run = Tqplay(args);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("tqplay: load failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("event 0x"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Wr0ngPassw0rd"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Wr0ngPassw0rd"), std::string::npos) << run.out;
  }
}

// A password given on the command line, in the address or with -p, leaves the command line others
// can read once the options are parsed; while tqplay plays, its memory holds one copy (the
// filter's), however the password was given. The figures go to the test's output.
TEST_F(TqplayTest, APasswordLeavesTheCommandLineAndIsKeptOnceWhilePlaying) {
  const std::string cases[] = {"address", "-p", "--password-file"};
  for (const std::string& given : cases) {
    SCOPED_TRACE(given);
    SecretProbe probe;
    ASSERT_TRUE(probe.Ok());
    const fs::path secretFile = dir_ / "pw";
    ASSERT_TRUE(probe.WritePasswordFile(secretFile.string()));
    TestServer server({"--video", "h264", "--width", "160", "--height", "120", "--fps", "10", "--kbps", "64", "--auth",
                       "digest", "--user", "user", "--password-file", secretFile.string()});
    TQ_REQUIRE_PEER(server.Start(), server.Error());
    const std::string password(probe.Password());  // in this process only, which is not scanned
    const std::string hostPath = server.Url().substr(std::string("rtsp://").size());
    std::vector<std::string> args = {"-t", "4", "-o", (dir_ / "out").string()};
    if (given == "address") {
      args.push_back("rtsp://user:" + password + "@" + hostPath);
    } else if (given == "-p") {
      args.insert(args.end(), {"-u", "user", "-p", password, "rtsp://" + hostPath});
    } else {
      args.insert(args.end(), {"-u", "user", "--password-file", secretFile.string(), "rtsp://" + hostPath});
    }
    std::string cmdline;
    SecretProbe::Counts playing;
    const fs::path video = dir_ / "out" / "video.h264";
    fs::remove(video);
    const Outcome run = Tqplay(args, 60s, [&](pid_t pid) {
      // Playing: the first pictures are in the file.
      for (int i = 0; i < 200 && !(fs::exists(video) && fs::file_size(video) > 0); ++i) std::this_thread::sleep_for(50ms);
      cmdline = ReadAll(fs::path("/proc") / std::to_string(pid) / "cmdline");
      playing = probe.Count(pid, "user");
    });
    std::printf("tqplay with the password by %s, while playing: %s\n", given.c_str(), Describe(playing).c_str());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(cmdline.find("127.0.0.1"), std::string::npos) << "cmdline read while tqplay ran";
    EXPECT_EQ(cmdline.find(password), std::string::npos) << "the command line shows the password";
    EXPECT_GT(playing.scannedBytes, 0u) << Describe(playing);
    EXPECT_LE(playing.narrow, 1u) << Describe(playing);
    EXPECT_EQ(playing.wide + playing.basic, 0u) << Describe(playing);
    EXPECT_EQ(run.err.find(password), std::string::npos) << run.err;
  }
}

// What other users' process listings show (/proc/PID/cmdline) once tqplay has read its options:
// no password, of an address (plain or percent-encoded, one of several) or of -p. tqplay is
// looked at while its load waits on a server that accepts and never answers.
TEST_F(TqplayTest, TheCommandLineShowsNoPasswordOnceTheOptionsAreRead) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"rtsp://user:Pw-0f-tqplay@" + server + "/s"}, {"rtsp://user:xxxx@" + server + "/s"}},
      {{"rtsp://user@" + server + "/s"}, {"rtsp://user@" + server + "/s"}},
      {{"rtsp://user:Pw%40of%3Atqplay@" + server + "/s"}, {"rtsp://user:xxxx@" + server + "/s"}},
      {{"rtsp://a:Pw-0f-tqplay@" + server + "/1", "rtsp://" + server + "/2", "tqrtpu://b:Pw-0f-tqplay@" + server + "/3"},
       {"rtsp://a:xxxx@" + server + "/1", "rtsp://" + server + "/2", "tqrtpu://b:xxxx@" + server + "/3"}},
      {{"-u", "user", "-p", "Pw-0f-tqplay", "rtsp://" + server + "/s"},
       {"-u", "user", "-p", "xxxx", "rtsp://" + server + "/s"}},
      {{"-u", "user", "--password=Pw-0f-tqplay", "rtsp://" + server + "/s"},
       {"-u", "user", "--password=xxxx", "rtsp://" + server + "/s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"--timeout", "5000"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string cmdline;
    Tqplay(args, 30s, [&](pid_t pid) {
      // Its load has begun: the options were read long before.
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 10000) == 1) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        cmdline = ReadAll(fs::path("/proc") / std::to_string(pid) / "cmdline");
        if (connection >= 0) close(connection);
      }
      kill(pid, SIGKILL);
    });
    ASSERT_FALSE(cmdline.empty()) << "tqplay never connected";
    std::vector<std::string> shown;
    for (size_t from = 0; from < cmdline.size();) {
      const size_t end = std::min(cmdline.find('\0', from), cmdline.size());
      if (end > from) shown.push_back(cmdline.substr(from, end - from));
      from = end + 1;
    }
    std::vector<std::string> expected = {TQ_TQPLAY_PATH, "--timeout", "5000"};
    expected.insert(expected.end(), c.shown.begin(), c.shown.end());
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(cmdline.find("tqplay@"), std::string::npos);
    EXPECT_EQ(cmdline.find("Pw-0f"), std::string::npos);
  }
  close(listener);
}

}  // namespace
