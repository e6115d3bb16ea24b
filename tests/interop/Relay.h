#pragma once
// A loopback relay between the client under test and a camera: every connection made to Port()
// is passed through to the camera. What the clients wrote is recorded; the camera's RTSP
// messages (headers and body) can be rewritten on the way, while interleaved data ("$" frames)
// passes as it came.
//
//   Relay relay("127.0.0.1", cameraPort, [](std::string m) { return Relay::DropHeader(m, "RTP-Info"); });
//   std::string url = "tqrtsp://127.0.0.1:" + std::to_string(relay.Port()) + "/test";
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class Relay {
 public:
  // Gets one whole RTSP message of the camera, returns what the client gets instead.
  using Rewrite = std::function<std::string(const std::string& message)>;

  // Without a rewrite the camera's bytes pass untouched.
  Relay(const std::string& host, int port, Rewrite rewrite = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int Port() const { return port_; }
  // Everything the clients wrote, all connections in the order read.
  std::string Sent() const;
  // Camera messages the rewrite changed.
  size_t Rewritten() const { return rewritten_.load(); }

  // The message without its header lines of that name (any case).
  static std::string DropHeader(const std::string& message, std::string_view name);

 private:
  struct Downstream;
  void Run();
  // Forwards what is complete in the camera's bytes; false when the client is gone.
  bool Forward(Downstream& down, int client);

  int listen_ = -1;
  int port_ = 0;
  sockaddr_in upstream_{};
  Rewrite rewrite_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> rewritten_{0};
  mutable std::mutex lock_;
  std::string sent_;
  std::thread thread_;
};
