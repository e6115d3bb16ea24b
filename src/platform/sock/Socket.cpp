/*
 * Implements the socket calls on Linux as thin wrappers over the system's own, with failures left
 * in errno for SocketError to read before another call overwrites it. Sockets are opened
 * non-blocking, so a transfer that cannot proceed returns at once and the caller waits in
 * SocketPoll. The eventfd of SocketWakeup can sit in the same poll array, which lets another
 * thread end that wait. FindNetworkInterface yields the index and IPv4 address that
 * SocketJoinGroup takes.
 */
#include "platform/sock/Socket.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

int SocketError() { return errno; }

// The sign tells the two code ranges apart: the resolver's codes are negative, errno values are
// not.
std::string SocketErrorText(int code) { return code < 0 ? gai_strerror(code) : std::strerror(code); }

// Both flags are set as the socket is created, which leaves no moment in which a fork and exec in
// another thread could inherit it.
SocketHandle SocketOpen(int family, int type) { return socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

void SocketClose(SocketHandle socket) { close(socket); }

void SocketShutdown(SocketHandle socket) { shutdown(socket, SHUT_RDWR); }

int SocketSetOption(SocketHandle socket, int level, int name, const void* value, socklen_t size) {
  return setsockopt(socket, level, name, value, size);
}

int SocketBind(SocketHandle socket, const sockaddr* address, socklen_t length) {
  return bind(socket, address, length);
}

int SocketBindMulticast(SocketHandle socket, const sockaddr* group, socklen_t length) {
  // Linux delivers multicast only to sockets bound to the group or to the wildcard; the group
  // keeps out the traffic of other groups that share the port.
  return bind(socket, group, length);
}

int SocketJoinGroup(SocketHandle socket, const sockaddr* group, unsigned interfaceIndex, const in_addr& interfaceAddress) {
  if (group->sa_family == AF_INET) {
    ip_mreqn request{};
    request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group)->sin_addr;
    request.imr_address = interfaceAddress;
    // A non-zero index takes precedence over the address in ip_mreqn; with neither given, the
    // routing table picks the interface.
    request.imr_ifindex = static_cast<int>(interfaceIndex);
    return setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  }
  ipv6_mreq request{};
  request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group)->sin6_addr;
  // IPv6 selects the interface by index alone, so `interfaceAddress` plays no part here.
  request.ipv6mr_interface = interfaceIndex;
  return setsockopt(socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request);
}

int SocketConnect(SocketHandle socket, const sockaddr* address, socklen_t length) {
  return connect(socket, address, length);
}

int SocketPendingError(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  // Reading SO_ERROR also clears it, so a second call does not repeat the error. If the query
  // itself fails, its errno is returned in place of the pending one.
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int SocketReceiveBufferSize(SocketHandle socket) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return -1;
  // Linux doubles the requested size to cover its bookkeeping: a request for 65536 is reported as
  // 131072 and returned here as 65536.
  return size / 2;
}

void SocketQuickAck(SocketHandle socket) {
  // The result is ignored because a failure merely leaves the ACKs delayed.
  const int on = 1;
  (void)setsockopt(socket, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

ptrdiff_t SocketRecv(SocketHandle socket, void* buffer, size_t length) {
  return recv(socket, buffer, length, MSG_DONTWAIT);
}

ptrdiff_t SocketRecvFrom(SocketHandle socket, void* buffer, size_t length, sockaddr* from, socklen_t* fromLength,
                         bool* truncated) {
  // MSG_TRUNC makes the result the datagram's full length, not the bytes stored: 1500 bytes read
  // into a 1400-byte buffer return 1500 and set `*truncated`. Whoever uses the buffer then must
  // stop at `length`.
  const ssize_t n = recvfrom(socket, buffer, length, MSG_DONTWAIT | MSG_TRUNC, from, fromLength);
  *truncated = n > 0 && static_cast<size_t>(n) > length;
  return n;
}

ptrdiff_t SocketSend(SocketHandle socket, const void* data, size_t length) {
  // Without MSG_NOSIGNAL, writing to a stream whose peer has gone would raise SIGPIPE and by
  // default end the process; with it the call fails with EPIPE. A stream may accept fewer bytes
  // than asked.
  return send(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
}

ptrdiff_t SocketSendTo(SocketHandle socket, const void* data, size_t length, const sockaddr* to, socklen_t toLength) {
  return sendto(socket, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, to, toLength);
}

int SocketPoll(pollfd* entries, size_t count, int timeoutMs) { return poll(entries, count, timeoutMs); }

int SocketResolve(const char* host, const addrinfo* hints, addrinfo** result) {
  // No service is given, so the port in the results is 0 and has to be filled in. The caller
  // releases the list with freeaddrinfo.
  return getaddrinfo(host, nullptr, hints, result);
}

bool IsIpAddressText(const std::string& text) {
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

bool IsNetworkInterfaceName(std::string_view text) {
  // The kernel's rule for interface names.
  if (text.empty() || text.size() >= IFNAMSIZ || text == "." || text == "..") return false;
  // IFNAMSIZ is 16 and counts the NUL, so the check above lets through at most 15 characters.
  return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c != '/' && c != ':' && c != 0x7F; });
}

bool FindNetworkInterface(const std::string& text, unsigned& index, in_addr& address4) {
  // Both outputs are reset first, so they hold defined values when nothing is found.
  index = 0;
  address4.s_addr = htonl(INADDR_ANY);
  in_addr a4{};
  in6_addr a6{};
  const bool is4 = inet_pton(AF_INET, text.c_str(), &a4) == 1;
  const bool is6 = !is4 && inet_pton(AF_INET6, text.c_str(), &a6) == 1;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // An interface without an address can be listed with a null ifa_addr.
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    const int family = ifa->ifa_addr->sa_family;
    bool match = false;
    if (is4 && family == AF_INET)
      match = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr == a4.s_addr;
    else if (is6 && family == AF_INET6)
      match = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, &a6, sizeof a6) == 0;
    else if (!is4 && !is6)
      match = text == ifa->ifa_name;
    if (!match) continue;
    // The list has one entry per address, so a name can occur several times and the first one
    // decides. if_nametoindex gives 0 if the interface has gone meanwhile, which ends as false.
    index = if_nametoindex(ifa->ifa_name);
    if (family == AF_INET) address4 = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    break;
  }
  // The loop leaves by break, not return, so the list is freed whether or not something matched.
  freeifaddrs(list);
  return index != 0;
}

// ---- SocketWakeup

SocketWakeup::SocketWakeup() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (handle_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

SocketWakeup::~SocketWakeup() { close(handle_); }

void SocketWakeup::Signal() {
  // An eventfd takes 8-byte writes and adds them to its counter. A full counter fails with EAGAIN,
  // which ends the loop: the handle is readable already.
  uint64_t one = 1;
  while (write(handle_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void SocketWakeup::Drain() {
  uint64_t count;
  // One read returns the whole counter and resets it, however many signals came; the next finds it
  // at zero and fails with EAGAIN.
  while (read(handle_, &count, sizeof count) > 0) {
  }
}

bool SocketWakeup::WaitFor(std::chrono::microseconds span) const {
  pollfd entry{handle_, POLLIN, 0};
  // ppoll takes nanoseconds, so waits below a millisecond keep their length: 1500250 µs become 1 s
  // and 500250000 ns. The signal is left set; Drain clears it.
  const timespec wait{static_cast<time_t>(span.count() / 1000000), static_cast<long>(span.count() % 1000000) * 1000};
  // An interrupted wait only ends early: the caller looks at what is there.
  return ppoll(&entry, 1, &wait, nullptr) > 0;
}
