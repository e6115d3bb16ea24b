#pragma once
// Starts tests/interop/server.py (gst-rtsp-server on loopback) for one test and stops it again.
//
//   TestServer server({"--video", "h264", "--transports", "tcp"});
//   TQ_REQUIRE_PEER(server.Start(), server.Error());  // RequirePeer.h
//   std::string url = server.Url();   // rtsp://127.0.0.1:PORT/test
//
// The server is killed by its pid when the object goes; nothing else is touched.
#include <string>
#include <vector>

#include <sys/types.h>

class TestServer {
 public:
  explicit TestServer(std::vector<std::string> args = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the server and waits (at most timeoutMs) for the URL line. False when the server
  // cannot run here (no gi bindings) or did not come up; Error() says why.
  bool Start(int timeoutMs = 20000);
  // Kills the server (SIGKILL when it does not end on SIGTERM within a second) and reaps it.
  void Stop();
  // Sends SIGKILL at once: a server that dies mid-stream.
  void Kill();

  const std::string& Url() const { return url_; }
  // The URL with the scheme replaced, e.g. WithScheme("tqrtsp") -> tqrtsp://127.0.0.1:PORT/test.
  std::string WithScheme(const std::string& scheme) const;
  // The URL with credentials, e.g. tqrtsp://user:secret@127.0.0.1:PORT/test.
  std::string WithCredentials(const std::string& scheme, const std::string& user, const std::string& password) const;
  const std::string& Error() const { return error_; }
  pid_t Pid() const { return pid_; }

  // True when /usr/bin/python3 can import the server's bindings.
  static bool Available();

 private:
  std::vector<std::string> args_;
  std::string url_;
  std::string error_;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
};
