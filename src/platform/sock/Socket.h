#pragma once
// The sockets of the connections: POSIX sockets on Linux, Winsock 2 (with IP Helper) on Windows,
// behind the few calls the connections make. The address types, byte-order helpers, getaddrinfo,
// inet_pton/inet_ntop and poll's flags are the platform's own on both. Error codes are errno
// values on both: Winsock's are given their errno names.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

using SocketHandle = SOCKET;
constexpr SocketHandle kNoSocket = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

using SocketHandle = int;
constexpr SocketHandle kNoSocket = -1;
#endif

// The errno of the thread's last failed call below.
int SocketError();
// The text of a socket error or of a resolver result (getaddrinfo's codes: negative on Linux,
// Winsock's own on Windows).
std::string SocketErrorText(int code);

// A non-blocking socket that child processes do not inherit, or kNoSocket. On Windows the first
// call starts Winsock, and a datagram socket is kept from failing its reads after an ICMP port
// unreachable (a server that closed its RTCP port must not end the media).
SocketHandle SocketOpen(int family, int type);
void SocketClose(SocketHandle socket);
// Both directions; wakes a call blocked on the socket.
void SocketShutdown(SocketHandle socket);

int SocketSetOption(SocketHandle socket, int level, int name, const void* value, socklen_t size);
int SocketBind(SocketHandle socket, const sockaddr* address, socklen_t length);
// Binds a socket that will join `group`: to the group itself on Linux, which then keeps out the
// traffic of other groups on the port; to the wildcard of its family on Windows, which refuses
// a group address and delivers only the groups the socket joined.
int SocketBindMulticast(SocketHandle socket, const sockaddr* group, socklen_t length);
// Joins the group on the interface (index 0 and INADDR_ANY: the system's choice).
int SocketJoinGroup(SocketHandle socket, const sockaddr* group, unsigned interfaceIndex, const in_addr& interfaceAddress);
// -1 with EINPROGRESS while a connect goes on without blocking.
int SocketConnect(SocketHandle socket, const sockaddr* address, socklen_t length);
// The socket's pending error (SO_ERROR), 0 when none; an errno value.
int SocketPendingError(SocketHandle socket);
// The receive buffer the system keeps (Linux reports twice what it keeps); -1 when unknown.
int SocketReceiveBufferSize(SocketHandle socket);
// Media over TCP: acknowledge at once instead of delaying the ACK. Linux forgets the mode after
// a while, so it is set after every read; Windows has no such switch on a socket.
void SocketQuickAck(SocketHandle socket);

// Never blocking: -1 with EAGAIN or EWOULDBLOCK when nothing can be done now. Sending never
// raises SIGPIPE.
ptrdiff_t SocketRecv(SocketHandle socket, void* buffer, size_t length);
// One datagram and its sender; *truncated when it was longer than the buffer (the rest is lost).
ptrdiff_t SocketRecvFrom(SocketHandle socket, void* buffer, size_t length, sockaddr* from, socklen_t* fromLength,
                         bool* truncated);
ptrdiff_t SocketSend(SocketHandle socket, const void* data, size_t length);
ptrdiff_t SocketSendTo(SocketHandle socket, const void* data, size_t length, const sockaddr* to, socklen_t toLength);

// poll(2), or select on Windows: the number of ready entries, 0 on time-out, -1 on failure. A
// failed connect is ready (POLLERR on Windows).
int SocketPoll(pollfd* entries, size_t count, int timeoutMs);
// getaddrinfo, after starting Winsock where that is needed; its result codes.
int SocketResolve(const char* host, const addrinfo* hints, addrinfo** result);

// Whether the text is an IPv4 or IPv6 address literal.
bool IsIpAddressText(const std::string& text);
// Whether the text may name a network interface: the kernel's rule for names on Linux; on
// Windows a friendly or adapter name (no control characters, fewer than 256 bytes).
bool IsNetworkInterfaceName(std::string_view text);
// The interface that `text` names (an address of this host or an interface name): its index,
// and its IPv4 address when the text was one (else INADDR_ANY). False when there is none.
bool FindNetworkInterface(const std::string& text, unsigned& index, in_addr& address4);

// A wake-up that socket waits include: an eventfd on Linux, a loopback datagram socket on
// Windows (whose socket waits take sockets only).
class SocketWakeup {
 public:
  // Throws std::system_error when none can be made.
  SocketWakeup();
  ~SocketWakeup();
  SocketWakeup(const SocketWakeup&) = delete;
  SocketWakeup& operator=(const SocketWakeup&) = delete;

  // Polled for POLLIN: readable while signalled.
  SocketHandle Handle() const { return handle_; }
  void Signal();
  // Clears the signal.
  void Drain();
  // Waits at most `span` for the signal; true when it came. Windows waits in whole
  // milliseconds at best, so a shorter span there only looks.
  bool WaitFor(std::chrono::microseconds span) const;

 private:
  SocketHandle handle_ = kNoSocket;
};
