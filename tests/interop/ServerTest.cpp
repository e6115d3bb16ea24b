// The fixtures themselves: the test cameras come up, answer, and go away when told.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "RequirePeer.h"
#include "TestServer.h"
#include "VlcServer.h"

TEST(TestServer, StartsPrintsItsUrlAndStops) {
  TestServer server({"--video", "h264"});
  TQ_REQUIRE_PEER(server.Start(), server.Error());
  EXPECT_EQ(server.Url().rfind("rtsp://127.0.0.1:", 0), 0u) << server.Url();
  EXPECT_EQ(server.WithScheme("tqrtsp").rfind("tqrtsp://127.0.0.1:", 0), 0u);
  EXPECT_NE(server.WithCredentials("tqrtsp", "u", "p").find("://u:p@127.0.0.1:"), std::string::npos);
  const pid_t pid = server.Pid();
  server.Stop();
  EXPECT_NE(kill(pid, 0), 0);  // reaped
}

// The second server: VLC comes up on loopback, answers, is reaped when stopped, and does not
// outlive a test process that dies without stopping it.
TEST(VlcServer, ServesGoesAwayWhenStoppedAndDiesWithTheTestProcess) {
  TQ_REQUIRE_PEER(VlcServer::Available(), "vlc or ffmpeg is not installed");
  VlcServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  EXPECT_EQ(server.Url(), "rtsp://127.0.0.1:" + std::to_string(server.Port()) + "/test");
  EXPECT_EQ(server.WithScheme("tqrtpu"), "tqrtpu://127.0.0.1:" + std::to_string(server.Port()) + "/test");
  EXPECT_EQ(server.Request("OPTIONS", server.Url(), ""), 200);
  const pid_t pid = server.Pid();
  server.Stop();
  EXPECT_NE(kill(pid, 0), 0);  // reaped

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    VlcServer orphaned;
    const pid_t vlc = orphaned.Start() ? orphaned.Pid() : -1;
    if (write(pipeFds[1], &vlc, sizeof vlc) != sizeof vlc) _exit(1);
    raise(SIGKILL);  // no destructor runs
  }
  close(pipeFds[1]);
  pid_t vlc = -1;
  const bool told = read(pipeFds[0], &vlc, sizeof vlc) == sizeof vlc;
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(told && vlc > 0);
  // Gone, or a zombie waiting for init: either way no longer running.
  const auto running = [vlc] {
    std::ifstream stat("/proc/" + std::to_string(vlc) + "/stat");
    std::string pidText, name, state;
    return stat >> pidText >> name >> state && state != "Z";
  };
  for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running());
}
