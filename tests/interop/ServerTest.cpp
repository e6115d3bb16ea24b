// The fixture itself: the test camera comes up, answers, and goes away when told.
#include <gtest/gtest.h>

#include <signal.h>

#include "TestServer.h"

TEST(TestServer, StartsPrintsItsUrlAndStops) {
  TestServer server({"--video", "h264"});
  if (!server.Start()) GTEST_SKIP() << server.Error();
  EXPECT_EQ(server.Url().rfind("rtsp://127.0.0.1:", 0), 0u) << server.Url();
  EXPECT_EQ(server.WithScheme("tqrtsp").rfind("tqrtsp://127.0.0.1:", 0), 0u);
  EXPECT_NE(server.WithCredentials("tqrtsp", "u", "p").find("://u:p@127.0.0.1:"), std::string::npos);
  const pid_t pid = server.Pid();
  server.Stop();
  EXPECT_NE(kill(pid, 0), 0);  // reaped
}
