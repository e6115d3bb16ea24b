// Winsock 2 and IP Helper behind the socket calls of the connections.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/sock/Socket.h"

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)  // documented, not in every header
#endif

namespace {

// Started once for the process and never cleaned up: sockets may be in use until it ends.
bool Startup() {
  // A function-local static is initialised once even when several threads arrive together. A
  // failure is kept as well: later calls do not try again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  // WSAStartup returns its error directly, so one is set here for SocketError. It is set on every
  // failed call because the last error belongs to the calling thread.
  if (!started) WSASetLastError(WSASYSNOTREADY);
  return started;
}

// Lets callers compare with errno names on both platforms. Codes without a counterpart pass
// through unchanged, and SocketErrorText relies on that to tell the two kinds apart.
int ErrnoOf(int code) {
  switch (code) {
    case 0: return 0;
    case WSAEWOULDBLOCK: return EWOULDBLOCK;
    case WSAEINPROGRESS: return EINPROGRESS;
    case WSAEALREADY: return EALREADY;
    case WSAEINTR: return EINTR;
    case WSAEBADF: return EBADF;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEACCES: return EACCES;
    case WSAEFAULT: return EFAULT;
    case WSAEINVAL: return EINVAL;
    case WSAEMFILE: return EMFILE;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEPROTOTYPE: return EPROTOTYPE;
    case WSAENOPROTOOPT: return ENOPROTOOPT;
    case WSAEPROTONOSUPPORT: return EPROTONOSUPPORT;
    case WSAEOPNOTSUPP: return EOPNOTSUPP;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETRESET: return ENETRESET;
    case WSAECONNABORTED: return ECONNABORTED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAENOBUFS: return ENOBUFS;
    case WSAEISCONN: return EISCONN;
    case WSAENOTCONN: return ENOTCONN;
    // A POSIX send after the sending side was shut down reports EPIPE, so Winsock's separate code
    // is folded into it.
    case WSAESHUTDOWN: return EPIPE;
    case WSAETIMEDOUT: return ETIMEDOUT;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEDESTADDRREQ: return EDESTADDRREQ;
    case WSA_NOT_ENOUGH_MEMORY: return ENOMEM;
    default: return code;  // Winsock's own, beyond every errno value
  }
}

}  // namespace

// Winsock keeps its last error per thread and a later call may replace it, so this must be read
// right after the failure.
int SocketError() { return ErrnoOf(WSAGetLastError()); }

std::string SocketErrorText(int code) {
  // errno values are the C library's; the rest are Winsock's own (the resolver's among them).
  if (code >= 0 && code < WSABASEERR) return std::strerror(code);
  char text[256] = "";
  // IGNORE_INSERTS is needed because some system messages contain placeholders such as %1, for
  // which no arguments are passed here.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string out(text, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  // System messages usually end in a full stop and a line break, stripped above so the text fits
  // inside a longer message. If no message was found, n is 0 and code 11001 gives "error 11001".
  return out.empty() ? "error " + std::to_string(code) : out;
}

SocketHandle SocketOpen(int family, int type) {
  if (!Startup()) return kNoSocket;
  // NO_HANDLE_INHERIT keeps the socket out of child processes from the moment it is created.
  SOCKET s = WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return kNoSocket;
  u_long nonBlocking = 1;
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    // closesocket can replace the last error, so the cause is saved and put back for the caller's
    // SocketError.
    const int e = WSAGetLastError();
    closesocket(s);
    WSASetLastError(e);
    return kNoSocket;
  }
  if (type == SOCK_DGRAM) {
    // Winsock fails the next read of a datagram socket after an ICMP port unreachable (and a
    // TTL expiry); the media sockets must go on reading.
    BOOL off = FALSE;
    DWORD unused = 0;
    // The results are not checked: a system that refuses either switch still yields a usable
    // socket.
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
    WSAIoctl(s, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &unused, nullptr, nullptr);
  }
  return s;
}

void SocketClose(SocketHandle socket) { closesocket(socket); }

void SocketShutdown(SocketHandle socket) { shutdown(socket, SD_BOTH); }

int SocketSetOption(SocketHandle socket, int level, int name, const void* value, socklen_t size) {
  // The result is brought to exactly 0 or -1, as the POSIX calls return.
  return setsockopt(socket, level, name, static_cast<const char*>(value), size) == 0 ? 0 : -1;
}

int SocketBind(SocketHandle socket, const sockaddr* address, socklen_t length) {
  return bind(socket, address, length) == 0 ? 0 : -1;
}

int SocketBindMulticast(SocketHandle socket, const sockaddr* group, socklen_t length) {
  // Zero-filled, so the IPv6 branch need not set an address: all zeros is the wildcard `::`. The
  // port is copied from the group, since that is where its traffic arrives.
  sockaddr_storage any{};
  if (group->sa_family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(any);
    in.sin_family = AF_INET;
    in.sin_port = reinterpret_cast<const sockaddr_in*>(group)->sin_port;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(any);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = reinterpret_cast<const sockaddr_in6*>(group)->sin6_port;
  }
  // `length` is that of the group's address; it fits because `any` has the same family.
  return SocketBind(socket, reinterpret_cast<const sockaddr*>(&any), length);
}

int SocketJoinGroup(SocketHandle socket, const sockaddr* group, unsigned interfaceIndex, const in_addr& interfaceAddress) {
  if (group->sa_family == AF_INET) {
    ip_mreq request{};
    request.imr_multiaddr = reinterpret_cast<const sockaddr_in*>(group)->sin_addr;
    request.imr_interface = interfaceAddress;
    // An interface known by its index only: Windows takes it as the address 0.0.0.<index>.
    if (interfaceAddress.s_addr == htonl(INADDR_ANY) && interfaceIndex != 0 && interfaceIndex < (1u << 24))
      request.imr_interface.s_addr = htonl(interfaceIndex);
    return SocketSetOption(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
  }
  ipv6_mreq request{};
  request.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6*>(group)->sin6_addr;
  // For IPv6 the index alone selects the interface, and 0 leaves the choice to the system.
  request.ipv6mr_interface = interfaceIndex;
  return SocketSetOption(socket, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request);
}

int SocketConnect(SocketHandle socket, const sockaddr* address, socklen_t length) {
  if (connect(socket, address, length) == 0) return 0;
  // A connect that goes on without blocking, in POSIX's words.
  if (WSAGetLastError() == WSAEWOULDBLOCK) WSASetLastError(WSAEINPROGRESS);
  // Callers see EINPROGRESS through SocketError, wait for POLLOUT or POLLERR in SocketPoll and
  // then ask SocketPendingError for the outcome.
  return -1;
}

int SocketPendingError(SocketHandle socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) return SocketError();
  // SO_ERROR holds a Winsock code here, so it needs the same translation as the last error.
  return ErrnoOf(error);
}

int SocketReceiveBufferSize(SocketHandle socket) {
  int size = 0;
  int length = sizeof size;
  if (getsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &length) != 0) return -1;
  // Windows reports the size as it was set, so it is not halved as on Linux.
  return size;
}

void SocketQuickAck(SocketHandle) {}

ptrdiff_t SocketRecv(SocketHandle socket, void* buffer, size_t length) {
  // Winsock counts in int, so larger lengths are capped; a stream read may return less than asked
  // anyway. There is no per-call non-blocking flag: that comes from the mode set in SocketOpen. A
  // result of 0 on a stream means the peer has closed its side.
  const int n = recv(socket, static_cast<char*>(buffer), length > INT_MAX ? INT_MAX : static_cast<int>(length), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

ptrdiff_t SocketRecvFrom(SocketHandle socket, void* buffer, size_t length, sockaddr* from, socklen_t* fromLength,
                         bool* truncated) {
  *truncated = false;
  const int capacity = length > INT_MAX ? INT_MAX : static_cast<int>(length);
  const int n = recvfrom(socket, static_cast<char*>(buffer), capacity, 0, from, fromLength);
  // 0 is a valid result too: an empty datagram.
  if (n != SOCKET_ERROR) return n;
  // The buffer is full of the datagram's first bytes; the rest is gone.
  if (WSAGetLastError() == WSAEMSGSIZE) {
    *truncated = true;
    // Winsock reports an oversized datagram as an error although it filled the buffer. It is
    // turned into a success with the bytes stored: a 1500-byte datagram in a 1400-byte buffer
    // returns 1400.
    return capacity;
  }
  return -1;
}

ptrdiff_t SocketSend(SocketHandle socket, const void* data, size_t length) {
  // The count returned can be below `length`, through the cap or a nearly full send buffer, so the
  // caller has to go on with the remainder.
  const int n = send(socket, static_cast<const char*>(data), length > INT_MAX ? INT_MAX : static_cast<int>(length), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

ptrdiff_t SocketSendTo(SocketHandle socket, const void* data, size_t length, const sockaddr* to, socklen_t toLength) {
  const int n = sendto(socket, static_cast<const char*>(data), length > INT_MAX ? INT_MAX : static_cast<int>(length), 0,
                       to, toLength);
  return n == SOCKET_ERROR ? -1 : n;
}

// select rather than WSAPoll: before Windows 10 2004, WSAPoll never reports a connect that
// failed, so a refused connection would look like one that times out. select reports it among
// the exceptions.
int SocketPoll(pollfd* entries, size_t count, int timeoutMs) {
  // A Winsock fd_set is an array of FD_SETSIZE handles, and FD_SET silently ignores a socket that
  // no longer fits. Refusing the call keeps such a socket from going unwatched. The handle's own
  // value does not matter.
  if (count > FD_SETSIZE) {
    WSASetLastError(WSAEINVAL);
    return -1;
  }
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (size_t i = 0; i < count; ++i) {
    entries[i].revents = 0;
    if (entries[i].events & POLLIN) FD_SET(entries[i].fd, &readable);
    if (entries[i].events & POLLOUT) FD_SET(entries[i].fd, &writable);
    // Every entry is watched for failure whatever its `events`, as poll reports POLLERR unasked.
    // It also keeps the sets from all being empty when an entry asks for no events, which select
    // rejects.
    FD_SET(entries[i].fd, &failed);
  }
  // 1500 ms become 1 s and 500000 µs. A negative time-out means no limit, so select then gets a
  // null pointer instead.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int n = select(0, &readable, &writable, &failed, timeoutMs < 0 ? nullptr : &limit);
  if (n == SOCKET_ERROR) return -1;
  // select counts a socket once for each set it is in, while poll counts entries. A socket both
  // readable and writable is 2 for select and 1 here, so the entries are counted anew.
  int ready = 0;
  for (size_t i = 0; i < count; ++i) {
    // select has reduced the sets to the sockets that are ready, so membership now is the result.
    if (FD_ISSET(entries[i].fd, &readable)) entries[i].revents |= POLLIN;
    if (FD_ISSET(entries[i].fd, &writable)) entries[i].revents |= POLLOUT;
    if (FD_ISSET(entries[i].fd, &failed)) entries[i].revents |= POLLERR;
    if (entries[i].revents) ++ready;
  }
  return ready;
}

int SocketResolve(const char* host, const addrinfo* hints, addrinfo** result) {
  // This returns a resolver code rather than an errno, to match what getaddrinfo returns and
  // SocketErrorText can describe.
  if (!Startup()) return EAI_FAIL;
  return getaddrinfo(host, nullptr, hints, result);
}

bool IsIpAddressText(const std::string& text) {
  // inet_pton is a Winsock function here and fails before startup, which would make a valid
  // address look like a host name.
  if (!Startup()) return false;
  in_addr a4{};
  in6_addr a6{};
  return inet_pton(AF_INET, text.c_str(), &a4) == 1 || inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

bool IsNetworkInterfaceName(std::string_view text) {
  if (text.empty() || text.size() >= 256) return false;
  // Names arrive as UTF-8, so bytes from 0x80 up must pass. The cast in the test sees to that: as
  // a signed char they would be negative and count as control characters. Spaces are allowed, as
  // in "Ethernet 2".
  for (char c : text)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) return false;
  return true;
}

bool FindNetworkInterface(const std::string& text, unsigned& index, in_addr& address4) {
  index = 0;
  address4.s_addr = htonl(INADDR_ANY);
  if (!Startup()) return false;
  in_addr a4{};
  in6_addr a6{};
  const bool is4 = inet_pton(AF_INET, text.c_str(), &a4) == 1;
  const bool is6 = !is4 && inet_pton(AF_INET6, text.c_str(), &a6) == 1;
  std::vector<unsigned char> buffer(16384);
  ULONG size = static_cast<ULONG>(buffer.size());
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // Starts as an overflow so that the loop runs at least once.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    // On overflow the call writes the needed size to `size`, and the next round resizes to it.
    // Adapters can appear between two rounds, hence more than one retry.
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (!is4 && !is6) {
      // The friendly name is UTF-16 and is converted for the comparison; the adapter name is a
      // char string and is compared directly.
      const bool named = (a->FriendlyName && WideToUtf8(a->FriendlyName) == text) ||
                         (a->AdapterName && text == a->AdapterName);
      if (!named) continue;
      // An adapter's IPv4 index is 0 when it has no IPv4, and the IPv6 one stands in. address4
      // stays INADDR_ANY for a name, which makes SocketJoinGroup go by the index.
      index = a->IfIndex ? a->IfIndex : a->Ipv6IfIndex;
      break;
    }
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* address = u->Address.lpSockaddr;
      if (is4 && address->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == a4.s_addr) {
        // Windows keeps separate indexes for IPv4 and IPv6, so the family of the matched address
        // decides which one is returned.
        index = a->IfIndex;
        address4 = a4;
      } else if (is6 && address->sa_family == AF_INET6 &&
                 std::memcmp(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, &a6, sizeof a6) == 0) {
        index = a->Ipv6IfIndex;
      }
      // Returns directly because a break would leave only the inner loop.
      if (index != 0) return true;
    }
  }
  return index != 0;
}

// ---- SocketWakeup: a datagram socket on loopback, connected to itself.

SocketWakeup::SocketWakeup() {
  // SocketOpen also starts Winsock and makes the socket non-blocking. Signal and Drain depend on
  // that: otherwise Drain would hang once the queue is empty.
  SOCKET s = SocketOpen(AF_INET, SOCK_DGRAM);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof self;
  // The order matters: bind with port 0 lets the system pick a port, getsockname reads it back
  // into `self`, and connect then aims the socket at its own address. Being connected, it also
  // takes datagrams from that address alone.
  const bool ok = s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
                  getsockname(s, reinterpret_cast<sockaddr*>(&self), &length) == 0 &&
                  connect(s, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
  if (!ok) {
    // Taken before closesocket, which could replace it.
    const int e = SocketError();
    if (s != INVALID_SOCKET) closesocket(s);
    throw std::system_error(e, std::generic_category(), "wake-up socket");
  }
  handle_ = s;
}

SocketWakeup::~SocketWakeup() { closesocket(handle_); }

void SocketWakeup::Signal() {
  // A full queue is a signal already.
  const char one = 1;
  send(handle_, &one, 1, 0);
}

void SocketWakeup::Drain() {
  // Each signal queued a datagram of its own and one recv takes one datagram, so the loop runs
  // until the queue is empty and recv fails.
  char bytes[64];
  while (recv(handle_, bytes, sizeof bytes, 0) > 0) {
  }
}

bool SocketWakeup::WaitFor(std::chrono::microseconds span) const {
  pollfd entry{handle_, POLLIN, 0};
  // Rounds down: 1500 µs wait 1 ms, and 900 µs become 0, which checks without waiting. A failed
  // poll counts as no signal, and the datagram stays queued until Drain.
  const auto ms = span.count() / 1000;
  return SocketPoll(&entry, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms)) > 0;
}
