#pragma once
// A second real RTSP server for the interop tests: VLC's own, serving a short H.264 + AAC file
// that ffmpeg makes once per test program, in a loop, through `#rtp{sdp=rtsp://...}` on a free
// loopback port.
//
//   VlcServer server;
//   TQ_REQUIRE_PEER(VlcServer::Available(), "no vlc or ffmpeg");  // RequirePeer.h
//   ASSERT_TRUE(server.Start()) << server.Error();
//   std::string url = server.WithScheme("tqrtpu");   // tqrtpu://127.0.0.1:PORT/test
//
// VLC's RTSP output carries RTP over UDP only: SETUP with RTP/AVP/TCP is answered 461.
//
// VLC will not run as root: then it runs as "nobody". Each server gets a private HOME in a
// directory of the test program that goes when the program ends. VLC dies with the test process
// (parent-death signal of the thread that called Start) and is otherwise killed by its pid when
// the object goes.
#include <string>

#include <sys/types.h>

class VlcServer {
 public:
  struct Options {
    // The file: picture size, rate and length. Each loop of the file gets new track ids from
    // VLC, which ends the sessions set up before, so it is made longer than any test plays.
    int width = 640;
    int height = 360;
    int fps = 25;
    int seconds = 15;
    // --rtsp-timeout: how long VLC keeps a session without a sign of life (0: its default, 60 s).
    int sessionTimeoutSec = 0;
  };

  VlcServer();
  explicit VlcServer(Options options);
  ~VlcServer();
  VlcServer(const VlcServer&) = delete;
  VlcServer& operator=(const VlcServer&) = delete;

  // Makes the file (first use only), starts VLC and waits, at most timeoutMs, until a DESCRIBE
  // is answered with 200. False with Error() saying why.
  bool Start(int timeoutMs = 20000);
  // SIGTERM, SIGKILL when VLC has not ended within a second; reaps it and removes its HOME.
  void Stop();

  const Options& GetOptions() const { return options_; }
  int Port() const { return port_; }
  const std::string& Url() const { return url_; }
  // The URL with the scheme replaced, e.g. WithScheme("tqrtpu") -> tqrtpu://127.0.0.1:PORT/test.
  std::string WithScheme(const std::string& scheme) const;
  const std::string& Error() const { return error_; }
  // The status of one request on a new connection (headers: whole lines, each ending in CRLF),
  // or -1 when no answer came within timeoutMs.
  int Request(const std::string& method, const std::string& url, const std::string& headers,
              int timeoutMs = 3000) const;
  pid_t Pid() const { return pid_; }

  // True when /usr/bin/vlc and ffmpeg are installed.
  static bool Available();

 private:
  bool Launch(const std::string& clip, int port);
  bool WaitUntilServing(int timeoutMs);

  Options options_;
  std::string home_;
  std::string url_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};
