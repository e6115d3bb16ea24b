/*
 * Opens a UDP socket for unicast or multicast, decides which senders' datagrams are taken, and
 * sends datagrams to the server. Connect drops any earlier socket, resets the state and chooses
 * the path by whether the context names a multicast group; both paths install the socket as their
 * last step. The sender list is shared between the opening code, SetSourceAddress and
 * AcceptDatagramFrom under its own lock. Write takes host and port from the context on each call,
 * so a remote port must be set there before anything can be sent.
 */
#include "net/UDPListener.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "log/Log.h"
#include "net/NetContext.h"

namespace {

// Any family other than AF_INET is treated as IPv6.
SocketAddress AnyAddress(int family, uint16_t port) {
  SocketAddress a;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a.storage);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_ANY);
    a.length = sizeof(sockaddr_in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    a.length = sizeof(sockaddr_in6);
  }
  a.SetPort(port);
  return a;
}

SocketAddress MappedToV6(const SocketAddress& v4) {
  SocketAddress a = AnyAddress(AF_INET6, v4.Port());
  auto& in6 = reinterpret_cast<sockaddr_in6&>(a.storage);
  in6.sin6_addr.s6_addr[10] = 0xFF;
  in6.sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&in6.sin6_addr.s6_addr[12], &reinterpret_cast<const sockaddr_in&>(v4.storage).sin_addr, 4);
  return a;
}

// The result may point into buf, so buf must live until the log call is done.
const char* Safe(const std::string& text, char* buf, size_t size) { return LogSafe(text.c_str(), buf, size); }

}  // namespace

UDPListener::UDPListener() : NetConnection(true) {}

UDPListener::~UDPListener() { Close(); }

bool UDPListener::IsDottedQuad(const std::string& text) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 4) value = value * 10 + (text[i++] - '0');
    if (i == start || i - start > 3 || value > 255) return false;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

// The test for 2 comes first, so mode 3 gives clientPort2; mode 4 has neither bit and gives
// clientPort4. context_ must be set before the call.
int UDPListener::LocalPort() const {
  const unsigned mode = mode_;
  if (mode & 2) return context_->clientPort2;
  if (mode & 1) return context_->clientPort1;
  return context_->clientPort4;
}

bool UDPListener::Connect(NetContext* context, unsigned mode) {
  Close();
  if (!context) {
    TQLOG_INFO(0, "UDPListener::Connect", "invalid net context");
    SetLastSocketError(EINVAL);
    return false;
  }
  context_ = context;
  mode_ = mode;
  paused_ = false;
  portUsable_ = true;
  dropLogged_ = false;
  // Forgets the senders of the previous session; OpenUnicast fills the list again, OpenMulticast
  // leaves it empty.
  SetSources({});
  // Takes back the close signal left by the Close above, which would otherwise cancel the lookup
  // and waits of this new open.
  ResetCloseEvent();
  return context->multicastGroup.empty() ? OpenUnicast() : OpenMulticast();
}

bool UDPListener::OpenUnicast() {
  const int port = LocalPort();
  if (port < 0 || port > 65535) {
    TQLOG_INFO(0, "OpenUnicast", "invalid port %d", port);
    SetLastSocketError(EINVAL);
    return false;
  }
  // The server's addresses give the socket's family and the senders that are taken.
  std::vector<SocketAddress> server;
  if (!Resolve(context_->host, AF_UNSPEC, SOCK_DGRAM, DeadlineAfter(context_->connectTimeoutMs), server)) return false;
  // Only the first address decides the family; all of them go into the sender list.
  const int family = server.front().Family();
  auto socket = NewSocket(family, SOCK_DGRAM);
  if (!socket) return false;
  if (family == AF_INET6) {
    // Dual stack: a name that gives ::1 first may still be served from 127.0.0.1.
    int off = 0;
    // The result is not checked: if the option is refused, the socket is still used with the
    // platform's default.
    SocketSetOption(socket->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (!ApplyReceiveBufferSize(socket->fd, kReceiveBufferBytes)) return false;
  // No SO_REUSEADDR: a taken port must fail here so that the caller tries another.
  SocketAddress local = AnyAddress(family, static_cast<uint16_t>(port));
  if (SocketBind(socket->fd, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
    // Read before logging, since a log call may change the error.
    int e = SocketError();
    portUsable_ = false;
    if (family == AF_INET6) TQLOG_ERROR(0, "OpenUnicast", "Connection error: %d", e);
    SetLastSocketError(e);
    return false;
  }
  // Set before the socket is installed: an empty list admits any sender, so a reader must not see
  // the socket first.
  SetSources(std::move(server));
  if (!InstallSocket(socket)) {
    SetLastSocketError(ECANCELED);
    return false;
  }
  return true;
}

bool UDPListener::OpenMulticast() {
  const int port = LocalPort();
  if (port < 0 || port > 65535) {
    TQLOG_INFO(0, "OpenMulticast", "invalid port %d", port);
    SetLastSocketError(EINVAL);
    return false;
  }
  const std::string& groupText = context_->multicastGroup;
  const std::string& interfaceText = context_->multicastInterface;
  // Empty and "default" both leave the choice to the system: index 0 and the wildcard address.
  const bool interfaceSet = !interfaceText.empty() && interfaceText != "default";
  char buf[256];

  SocketAddress group;
  if (!SocketAddress::FromLiteral(groupText, static_cast<uint16_t>(port), group)) {
    std::vector<SocketAddress> found;
    // A host name is refused either way; the lookup only picks the error. A failed lookup keeps
    // its own, a successful one gives EINVAL.
    if (!Resolve(groupText, AF_UNSPEC, SOCK_DGRAM, DeadlineAfter(context_->connectTimeoutMs), found)) return false;
    TQLOG_INFO(0, "OpenMulticast", "not a multicast address");  // a group is named by its address
    SetLastSocketError(EINVAL);
    return false;
  }
  const bool v4 = group.Family() == AF_INET;
  // IPv4 multicast has 1110 as its top four bits: a first byte of 224 (0xE0) to 239 (0xEF) shifts
  // down to 0xE, while 240 (0xF0) gives 0xF and is refused. IPv6 multicast starts with the byte
  // FF.
  const bool isMulticast =
      v4 ? (ntohl(reinterpret_cast<const sockaddr_in&>(group.storage).sin_addr.s_addr) >> 28) == 0xE
         : reinterpret_cast<const sockaddr_in6&>(group.storage).sin6_addr.s6_addr[0] == 0xFF;
  if (!isMulticast) {
    TQLOG_INFO(0, "OpenMulticast", "not a multicast address");
    SetLastSocketError(EINVAL);
    return false;
  }

  // An interface that was configured but is not there must not silently become another network.
  unsigned interfaceIndex = 0;
  in_addr interfaceAddress{};
  interfaceAddress.s_addr = htonl(INADDR_ANY);
  if (interfaceSet && !FindNetworkInterface(interfaceText, interfaceIndex, interfaceAddress)) {
    TQLOG_INFO(0, "OpenMulticast", "multicast interface %s not found", Safe(interfaceText, buf, sizeof buf));
    SetLastSocketError(ENODEV);
    return false;
  }

  auto socket = NewSocket(group.Family(), SOCK_DGRAM);
  if (!socket) return false;
  // Must precede the bind to have effect. Unlike unicast, several receivers on one machine may
  // share a group's port.
  if (!ApplyReuseAddress(socket->fd)) {
    int e = LastSocketError();
    TQLOG_INFO(0, "OpenMulticast", "Failed to set reuse options");
    SetLastSocketError(e);
    return false;
  }
  // Bound to the group (or the wildcard, where the platform asks for that), not to an interface
  // address.
  if (!v4) reinterpret_cast<sockaddr_in6&>(group.storage).sin6_scope_id = interfaceIndex;
  // For IPv6, the scope id set above goes into both this bind and the join below, because a
  // link-local group exists separately on each interface.
  if (SocketBindMulticast(socket->fd, reinterpret_cast<const sockaddr*>(&group.storage), group.length) != 0) {
    int e = SocketError();
    if (!v4) TQLOG_ERROR(0, "OpenMulticast", "Connection error: %d", e);
    TQLOG_INFO(0, "OpenMulticast", "Failed to bind socket");
    SetLastSocketError(e);
    return false;
  }

  const int joined = SocketJoinGroup(socket->fd, reinterpret_cast<const sockaddr*>(&group.storage), interfaceIndex,
                                     interfaceAddress);
  if (joined != 0) {
    int e = SocketError();
    if (v4)
      TQLOG_INFO(0, "OpenMulticast", "Failed in IP_ADD_MEMBERSHIP");
    else
      TQLOG_INFO(0, "OpenMulticast", "Failed in IPV6_ADD_MEMBERSHIP");
    // The hint is given only when the system chose the interface, as naming one is then the
    // remedy.
    if (!interfaceSet)
      TQLOG_INFO(0, "OpenMulticast", "join failed, e=%d: no route to the group? name the interface in net_multicast_if",
                 e);
    SetLastSocketError(e);
    return false;
  }
  if (!ApplyReceiveBufferSize(socket->fd, kReceiveBufferBytes)) return false;
  // Installed only once bound and joined, so a reader never gets a half-prepared socket. Refusal
  // means that Close came during the open.
  if (!InstallSocket(socket)) {
    SetLastSocketError(ECANCELED);
    return false;
  }
  return true;
}

int UDPListener::Write(const uint8_t* buffer, unsigned length) {
  NetContext* context = context_;
  if (!context || !buffer || length > INT_MAX) {
    SetLastSocketError(EINVAL);
    return -1;
  }
  // Until the server has named its port (a multicast SETUP names none) there is nowhere to send.
  const int port = context->remotePort;
  if (port < 1 || port > 65535) {
    SetLastSocketError(EDESTADDRREQ);
    return -1;
  }
  auto socket = CurrentSocket();
  if (!socket || socket->closed) {
    SetLastSocketError(ENOTCONN);
    return -1;
  }

  const std::string& host = context->host;
  SocketAddress to;
  // An IPv4 literal must also be a strict dotted quad; any other spelling goes through the lookup
  // below.
  bool found = SocketAddress::FromLiteral(host, 0, to) && (to.Family() == AF_INET6 || IsDottedQuad(host));
  if (!found) {
    // Looked up for the socket's family on every call, so a name that moves is followed.
    std::vector<SocketAddress> addresses;
    if (!Resolve(host, socket->family, SOCK_DGRAM, DeadlineAfter(context->connectTimeoutMs), addresses)) return -1;
    to = addresses.front();
  }
  // An IPv4 destination can be mapped for an IPv6 socket, but an IPv6 destination has no form for
  // an IPv4 socket and fails in the next test.
  if (to.Family() == AF_INET && socket->family == AF_INET6) to = MappedToV6(to);
  if (to.Family() != socket->family) {
    SetLastSocketError(EAFNOSUPPORT);
    return -1;
  }
  to.SetPort(static_cast<uint16_t>(port));

  // Taken after the lookup, so a slow name server does not hold up other writers.
  std::lock_guard<std::mutex> guard(writeLock_);
  for (;;) {
    ptrdiff_t n = SocketSendTo(socket->fd, buffer, length, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    // A datagram goes out whole or not at all, so there is no remainder to send as on a TCP
    // stream.
    if (n >= 0) return static_cast<int>(n);
    int e = SocketError();
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      Wait w = WaitFor(*socket, POLLOUT, DeadlineAfter(context->connectTimeoutMs));
      if (w == Wait::kReady) continue;
      e = w == Wait::kTimedOut ? ETIMEDOUT : w == Wait::kWoken ? ECANCELED : LastSocketError();
    }
    SetLastSocketError(e);
    return -1;
  }
}

void UDPListener::Close() { CloseSocket(); }

bool UDPListener::SetPaused(bool paused) {
  paused_ = paused;
  return paused;
}

// An open socket keeps the port it was bound to, and the next Connect replaces this value with its
// own mode.
void UDPListener::SetMediaMode(const unsigned& mode) { mode_ = mode; }

// Does nothing before Connect. The port is stored in the context itself, so everything that uses
// the same context sees it.
void UDPListener::SetRemotePort(int port) {
  if (context_) context_->remotePort = port;
}

// Replaces the list instead of adding to it, and leaves it unchanged when the lookup fails. Call
// it after Connect, which clears the list.
bool UDPListener::SetSourceAddress(const std::string& address) {
  std::vector<SocketAddress> found;
  const unsigned timeoutMs = context_ ? context_->connectTimeoutMs : 15000;
  if (!Resolve(address, AF_UNSPEC, SOCK_DGRAM, DeadlineAfter(timeoutMs), found)) return false;
  SetSources(std::move(found));
  return true;
}

void UDPListener::SetSources(std::vector<SocketAddress> sources) {
  std::lock_guard<std::mutex> guard(sourcesLock_);
  sources_ = std::move(sources);
}

bool UDPListener::AcceptDatagramFrom(const SocketAddress& sender) {
  {
    // The inner block releases the lock before the logging below.
    std::lock_guard<std::mutex> guard(sourcesLock_);
    if (sources_.empty()) return true;
    for (const SocketAddress& source : sources_)
      if (source.SameHost(sender)) return true;
  }
  // The port is not checked here (servers send from other ports than they announce); the media
  // source locks to the port its first packet came from.
  if (!dropLogged_.exchange(true)) {
    char buf[64];
    TQLOG_INFO(0, "NetConnection::Read", "datagram from %s dropped: not the server's address",
               Safe(sender.HostText(), buf, sizeof buf));
  }
  return false;
}
