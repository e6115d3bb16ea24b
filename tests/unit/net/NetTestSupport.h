/*
 * Lets a test bind, listen, send and receive on numeric IPv4 or IPv6 addresses with blocking
 * sockets. Address builds the socket address that Bound, Listening and SendTo use, and LocalPort
 * reads back the port the kernel chose when port 0 was asked for. A failed Bound or Listening
 * returns an Fd holding -1, and Receive returns a marker text, so the caller has to check the
 * result.
 */
#pragma once
// Plain loopback sockets that play the server's side in the connection tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace nettest {

// Owns one descriptor, with -1 for none. Declaring the moves removes the copies, so two objects
// never close the same descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and keep -1.
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

inline sockaddr_storage Address(const char* host, uint16_t port, socklen_t& length) {
  sockaddr_storage s{};
  if (inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in&>(s).sin_addr) == 1) {
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    inet_pton(AF_INET6, host, &in6.sin6_addr);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    length = sizeof in6;
  }
  return s;
}

inline uint16_t LocalPort(int fd) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  getsockname(fd, reinterpret_cast<sockaddr*>(&s), &length);
  return ntohs(s.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(s).sin_port
                                      : reinterpret_cast<sockaddr_in6&>(s).sin6_port);
}

// A socket bound to host:port (0: any free port).
inline Fd Bound(const char* host, uint16_t port, int type) {
  socklen_t length;
  sockaddr_storage s = Address(host, port, length);
  Fd fd(socket(s.ss_family, type | SOCK_CLOEXEC, 0));
  if (fd.get() >= 0 && bind(fd.get(), reinterpret_cast<sockaddr*>(&s), length) != 0) fd.Reset();
  return fd;
}

inline Fd Listening(const char* host, int backlog = 16) {
  Fd fd = Bound(host, 0, SOCK_STREAM);
  if (fd.get() >= 0 && listen(fd.get(), backlog) != 0) fd.Reset();
  return fd;
}

// A port that was free a moment ago.
inline uint16_t FreeUdpPort(const char* host = "127.0.0.1") {
  Fd fd = Bound(host, 0, SOCK_DGRAM);
  return LocalPort(fd.get());
}

inline bool Readable(int fd, int timeoutMs) {
  // poll also returns 1 for a hang-up or a socket error, so true does not promise data.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}

inline std::string Receive(int fd, int timeoutMs = 2000) {
  if (!Readable(fd, timeoutMs)) return "<nothing>";
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  // A closed TCP peer and an empty datagram both give an empty string.
  return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
}

inline bool SendTo(int fd, const std::string& data, const char* host, uint16_t port) {
  socklen_t length;
  sockaddr_storage to = Address(host, port, length);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), length) ==
         static_cast<ssize_t>(data.size());
}

inline long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace nettest
