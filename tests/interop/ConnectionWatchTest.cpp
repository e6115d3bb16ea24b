// The RTSP connection watched while playing, through tqplay as users run it: a server's requests
// during play are answered, a closed connection is reported at once, silence, stalls, unanswered
// keep-alives and a begun interleaved frame that never ends are time-outs, each over UDP and
// TCP with its event, its time and tqplay's exit code. The scripted server plays the parts no
// real server plays on demand; the test camera (gst-rtsp-server) shows that a server killed
// mid-play is reported at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ScriptedServer.h"
#include "TestServer.h"

#ifndef TQ_TQPLAY_PATH
#error "TQ_TQPLAY_PATH must name the built tqplay"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLostText =
    "Connection lost for the media stream. This may be due to changes made in the TARQ device.";
constexpr const char* kNoDataText =
    "It was not possible to start playing the stream. Check if the stream can be transferred to this PC.";

struct Line {
  Clock::time_point at;
  std::string text;
};

struct Played {
  int exitCode = -1;
  std::string json;
  std::vector<Line> lines;  // stderr, each line when it came
  Clock::time_point started;

  // The first stderr line that begins with `prefix`.
  std::optional<Line> Find(std::string_view prefix) const {
    for (const Line& l : lines)
      if (l.text.starts_with(prefix)) return l;
    return std::nullopt;
  }
  std::string Last() const { return lines.empty() ? std::string() : lines.back().text; }
  std::string Err() const {
    std::string out;
    for (const Line& l : lines) out += l.text + "\n";
    return out;
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A peer that cannot start fails the test in CI, and skips it elsewhere.
#define REQUIRE_PEER(started, why)                               \
  do {                                                           \
    if (!(started)) {                                            \
      const char* ci = std::getenv("CI");                        \
      if (ci && std::string_view(ci) == "true") FAIL() << (why); \
      GTEST_SKIP() << (why);                                     \
    }                                                            \
  } while (0)

class ConnectionWatch : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tq-watch-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    fs::create_directory(dir_ / "registry");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // tqplay without a terminal and with a registry of its own; stderr is read as it comes.
  Played Tqplay(std::vector<std::string> args, std::chrono::seconds patience = 60s) const {
    const fs::path out = dir_ / "stdout";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (entry.starts_with("TQ_REGISTRY_DIR=") || entry.starts_with("TQ_DEBUG_OUTPUT=") ||
          entry.starts_with("TQPLAY_MODULE="))
        continue;
      env.emplace_back(entry);
    }
    env.push_back("TQ_REGISTRY_DIR=" + (dir_ / "registry").string());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(TQ_TQPLAY_PATH)};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Played run;
    run.started = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      dup2(in, 0);
      dup2(o, 1);
      dup2(pipeFds[1], 2);
      execve(TQ_TQPLAY_PATH, argv.data(), envp.data());
      _exit(127);
    }
    close(in);
    close(o);
    close(pipeFds[1]);
    std::thread reader([&run, fd = pipeFds[0]] {
      std::string partial;
      char chunk[4096];
      for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        const Clock::time_point now = Clock::now();
        partial.append(chunk, static_cast<size_t>(n));
        for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
          std::string text = partial.substr(0, end);
          // A status line redrawn in place ends with a carriage return.
          const size_t cr = text.rfind('\r');
          if (cr != std::string::npos) text.erase(0, cr + 1);
          run.lines.push_back({now, text});
        }
      }
      close(fd);
    });
    int status = 0;
    const auto until = Clock::now() + patience;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "tqplay did not end within " << patience.count() << " s";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    reader.join();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream json(out);
    run.json.assign(std::istreambuf_iterator<char>(json), std::istreambuf_iterator<char>());
    return run;
  }

  fs::path dir_;
};

// What a scripted server does, and what tqplay must make of it.
struct Case {
  const char* name;
  ScriptedServer::Options script;
  bool udp;
  bool tcp;
  const char* event;  // the event line's start; null: none
  const char* text;   // its text
  // When the event must come, in seconds after the reference point of the script (its close,
  // stall, begun frame, or PLAY), and how late it may be.
  double after;
  double slack;
  int exitCode;
  const char* end;  // --json "end"
};

constexpr int kTimeoutMs = 2000;

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](Case c, auto&& set) {
    set(c.script);
    cases.push_back(c);
  };
  // A request of the server during play is answered; play goes on to the end.
  add({"options", {}, true, true, nullptr, nullptr, 0, 0, 0, "duration"}, [](auto& s) { s.optionsAfterMs = 1000; });
  // Closed after 3 s: reported at once, with the lost-connection event.
  add({"close", {}, true, true, "event 0x80040200", kLostText, 0.0, 0.5, 1, "connection-lost"},
      [](auto& s) { s.closeAfterMs = 3000; });
  // Media and answers stop, the connection stays open: a time-out after data.
  add({"stall", {}, true, true, "event 0x80040201", kLostText, kTimeoutMs / 1000.0, 1.0, 1, "timeout"},
      [](auto& s) { s.stallAfterMs = 2000; });
  // PLAY answered, then nothing: a time-out before data, on both transports alike.
  add({"silent", {}, true, true, "event 0x80040202", kNoDataText, kTimeoutMs / 1000.0, 1.0, 1, "timeout"},
      [](auto& s) { s.sendMedia = false; });
  // Media flows, keep-alives (every second) go unanswered: the first one ends the session.
  add({"keep-alive", {}, true, true, "event 0x80040201", kLostText, 1.0 + kTimeoutMs / 1000.0, 1.5, 1, "timeout"},
      [](auto& s) {
        s.answerKeepAlives = false;
        s.sessionTimeoutSec = 4;
      });
  // A begun frame that never completes: one deadline over the whole frame.
  add({"frame-then-nothing", {}, false, true, "event 0x80040202", kNoDataText, kTimeoutMs / 1000.0, 1.0, 1, "timeout"},
      [](auto& s) {
        s.sendMedia = false;
        s.partialFrameAfterMs = 0;
      });
  add({"frame-byte-by-byte", {}, false, true, "event 0x80040202", kNoDataText, kTimeoutMs / 1000.0, 1.0, 1, "timeout"},
      [](auto& s) {
        s.sendMedia = false;
        s.partialFrameAfterMs = 0;
        s.partialFrameByteMs = 500;  // well inside the time-out of each read
      });
  return cases;
}

TEST_F(ConnectionWatch, ScriptedServersEndEachPlayWithItsEventTimeAndExitCode) {
  for (const Case& c : Cases()) {
    for (const bool udp : {true, false}) {
      if ((udp && !c.udp) || (!udp && !c.tcp)) continue;
      SCOPED_TRACE(std::string(c.name) + (udp ? " over UDP" : " over TCP"));
      ScriptedServer server(c.script);
      ASSERT_TRUE(server.Start()) << server.Error();
      const Played run = Tqplay({"-t", "4", "--json", "--timeout", std::to_string(kTimeoutMs), "--transport",
                              udp ? "udp" : "tcp", "-o", (dir_ / "out").string(), server.Url()});
      EXPECT_EQ(run.exitCode, c.exitCode) << run.Err();
      EXPECT_NE(run.json.find(std::string("\"end\":\"") + c.end + "\""), std::string::npos) << run.json;
      if (c.event) {
        const std::optional<Line> event = run.Find(c.event);
        if (!event) {
          ADD_FAILURE() << "no " << c.event << ":\n" << run.Err();
          continue;
        }
        EXPECT_EQ(event->text, std::string(c.event) + ": " + c.text);
        // The reason is the last line, with the event's text.
        EXPECT_NE(run.Last().find(c.text), std::string::npos) << run.Err();
        std::optional<Clock::time_point> from = server.ClosedAt();
        if (!from) from = server.StalledAt();
        if (!from) from = server.PartialFrameAt();
        if (!from) from = server.PlayedAt();
        if (!from) {
          ADD_FAILURE() << "PLAY was never answered";
          continue;
        }
        const double took = Seconds(event->at - *from);
        std::printf("[ watch    ] %s over %s: %s %.1f ms after the reference\n", c.name, udp ? "UDP" : "TCP", c.event,
                    took * 1000);
        EXPECT_GE(took, c.after - 0.3);
        EXPECT_LE(took, c.after + c.slack);
      } else {
        EXPECT_EQ(run.Err().find("event 0x800402"), std::string::npos) << run.Err();
      }
      if (c.script.optionsAfterMs >= 0) {
        // The client's reply to the server's OPTIONS, at once rather than with some later request.
        std::optional<Clock::time_point> replied;
        for (const ScriptedServer::Request& r : server.Received())
          if (r.method.empty() && r.cseq == 500 && r.status == 200) replied = r.at;
        const std::optional<Clock::time_point> asked = server.OptionsSentAt();
        ASSERT_TRUE(replied && asked);
        std::printf("[ watch    ] options over %s: answered %.1f ms after it was sent\n", udp ? "UDP" : "TCP",
                    Seconds(*replied - *asked) * 1000);
        EXPECT_LT(*replied - *asked, 500ms);
      }
    }
  }
}

// A real server killed mid-play: the closed connection is the event, at once, over UDP as over
// TCP; the play before it is as it always was.
TEST_F(ConnectionWatch, ACameraKilledMidPlayIsReportedAtOnce) {
  for (const bool udp : {true, false}) {
    SCOPED_TRACE(udp ? "UDP" : "TCP");
    TestServer server({"--video", "h264", "--transports", udp ? "udp" : "tcp"});
    REQUIRE_PEER(server.Start(), server.Error());
    std::optional<Clock::time_point> killed;
    std::thread killer([&] {
      std::this_thread::sleep_for(4s);
      killed = Clock::now();
      server.Kill();
    });
    // The time-out is far longer than "at once" may take.
    const Played run = Tqplay({"--json", "--timeout", "15000", "--transport", udp ? "udp" : "tcp", "-o",
                               (dir_ / "out").string(), server.Url()});
    killer.join();
    EXPECT_EQ(run.exitCode, 1) << run.Err();
    EXPECT_NE(run.json.find("\"end\":\"connection-lost\""), std::string::npos) << run.json;
    const std::optional<Line> event = run.Find("event 0x80040200");
    ASSERT_TRUE(event) << run.Err();
    EXPECT_EQ(event->text, std::string("event 0x80040200: ") + kLostText);
    EXPECT_NE(run.Last().find(kLostText), std::string::npos) << run.Err();
    const double took = Seconds(event->at - *killed);
    std::printf("[ watch    ] camera killed over %s: event 0x80040200 %.1f ms after the kill\n", udp ? "UDP" : "TCP",
                took * 1000);
    EXPECT_LT(took, 1.0);
    // Some seconds of frames came before.
    const size_t frames = run.json.find("\"frames\":");
    ASSERT_NE(frames, std::string::npos) << run.json;
    EXPECT_GT(std::atoi(run.json.c_str() + frames + 9), 60) << run.json;
  }
}

}  // namespace
