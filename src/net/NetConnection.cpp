/*
 * Reads from stream and datagram sockets within a time limit and resolves host names the same way,
 * so that a close from another thread ends either wait. The current socket and the close flag
 * share one lock; a call copies the shared pointer under it, then works on the socket without the
 * lock. CloseSocket sets the flag, signals the close event and shuts the socket down, after which
 * InstallSocket refuses sockets until ResetCloseEvent runs. Failed socket calls leave their code
 * in a per-thread variable. Name lookups that outlast their caller are parked and joined later.
 */
#include "net/NetConnection.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "log/Log.h"
#include "platform/win/LastError.h"

namespace {

// One per thread, so a failure on another thread cannot replace the code before the caller reads
// it.
thread_local int t_socketError = 0;

// "[::1]" becomes "::1", and "[]" becomes an empty string, which FromLiteral and Resolve both
// reject.
std::string StripBrackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

void Collect(const addrinfo* list, std::vector<SocketAddress>& out) {
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress a = SocketAddress::FromSockaddr(ai->ai_addr, ai->ai_addrlen);
    bool seen = false;
    // The family is compared too, because SameHost treats an IPv4 address and its IPv4-mapped IPv6
    // form as equal. Both are kept, since each needs a socket of its own family.
    for (const SocketAddress& b : out) seen = seen || (a.Family() == b.Family() && a.SameHost(b));
    if (!seen) out.push_back(a);
  }
}

}  // namespace

// ---- SocketAddress ----

uint16_t SocketAddress::Port() const {
  // Ports are stored in network byte order. An address of another family, such as a
  // default-constructed one, reports port 0, and SetPort leaves it unchanged.
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (Family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return 0;
}

void SocketAddress::SetPort(uint16_t port) {
  if (Family() == AF_INET) reinterpret_cast<sockaddr_in&>(storage).sin_port = htons(port);
  if (Family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(storage).sin6_port = htons(port);
}

std::string SocketAddress::HostText() const {
  // Starts empty, so an address of another family gives an empty string.
  char text[INET6_ADDRSTRLEN] = "";
  if (Family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
  else if (Family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
  return text;
}

bool SocketAddress::SameHost(const SocketAddress& other) const {
  // Both sides as IPv6 (IPv4 mapped), so a dual-stack socket's senders compare with IPv4 peers.
  auto asV6 = [](const SocketAddress& a, in6_addr& out) {
    if (a.Family() == AF_INET6) {
      out = reinterpret_cast<const sockaddr_in6&>(a.storage).sin6_addr;
      return true;
    }
    // An address that is neither IPv4 nor IPv6 equals nothing, not even itself.
    if (a.Family() != AF_INET) return false;
    std::memset(&out, 0, sizeof out);
    out.s6_addr[10] = 0xFF;
    out.s6_addr[11] = 0xFF;
    std::memcpy(&out.s6_addr[12], &reinterpret_cast<const sockaddr_in&>(a.storage).sin_addr, 4);
    return true;
  };
  in6_addr x, y;
  return asV6(*this, x) && asV6(other, y) && std::memcmp(&x, &y, sizeof x) == 0;
}

bool SocketAddress::FromLiteral(const std::string& text, uint16_t port, SocketAddress& out) {
  std::string host = StripBrackets(text);
  if (host.empty()) return false;
  addrinfo hints{};
  // Restricts the resolver to numeric text, so a name fails here instead of starting a lookup that
  // could block.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (SocketResolve(host.c_str(), &hints, &list) != 0 || !list) return false;
  out = FromSockaddr(list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  out.SetPort(port);
  return out.Family() == AF_INET || out.Family() == AF_INET6;
}

SocketAddress SocketAddress::FromSockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress a;
  // Keeps the copy inside storage; the caller must still pass an address that is readable for the
  // given length.
  if (static_cast<size_t>(length) > sizeof a.storage) length = static_cast<socklen_t>(sizeof a.storage);
  std::memcpy(&a.storage, address, length);
  a.length = length;
  return a;
}

// ---- NetConnection ----

struct NetConnection::Lookup {
  // Guards the result, the error and the done flag while the helper thread may still write them.
  // The helper and the waiting side share the struct, and whichever lets go last frees the address
  // list.
  std::mutex lock;
  bool done = false;
  int error = 0;
  addrinfo* result = nullptr;
  // Pollable, so Resolve can wait for the answer and the close event in a single call.
  SocketWakeup doneEvent;
  ~Lookup() {
    if (result) freeaddrinfo(result);
  }
};

NetConnection::Socket::~Socket() {
  if (fd != kNoSocket) SocketClose(fd);
}

NetConnection::NetConnection(bool datagram) : datagram_(datagram) {}

NetConnection::~NetConnection() {
  CloseSocket();
  // Joins even unfinished lookups, so destruction can take as long as the resolver does. The joins
  // cannot be skipped: destroying a joinable std::thread ends the process.
  ReapLookups(true);
}

int NetConnection::LastSocketError() { return t_socketError; }

void NetConnection::SetLastSocketError(int code) {
  t_socketError = code;
  // The platform's last error is set as well; the cast turns a negative resolver code such as -2
  // into 0xFFFFFFFE there.
  SetLastError(static_cast<DWORD>(code));
}

std::shared_ptr<NetConnection::Socket> NetConnection::NewSocket(int family, int type) {
  const SocketHandle fd = SocketOpen(family, type);
  if (fd == kNoSocket) {
    SetLastSocketError(SocketError());
    return nullptr;
  }
  auto s = std::make_shared<Socket>();
  s->fd = fd;
  s->family = family;
  return s;
}

bool NetConnection::ApplyReceiveBufferSize(SocketHandle fd, int bytes) {
  if (SocketSetOption(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
    SetLastSocketError(SocketError());
    return false;
  }
  // Linux caps the size at net.core.rmem_max without failing.
  const int got = SocketReceiveBufferSize(fd);
  static std::atomic<bool> logged{false};
  // Logged once per process, whichever connection meets it first. A smaller buffer than asked for
  // still counts as success.
  if (got >= 0 && got < bytes && !logged.exchange(true))
    TQLOG_INFO(0, "SetReceiveBufferSize", "receive buffer is %d bytes, not %d: raise net.core.rmem_max", got, bytes);
  return true;
}

bool NetConnection::ApplyReuseAddress(SocketHandle fd) {
  int one = 1;
  if (SocketSetOption(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    SetLastSocketError(SocketError());
    return false;
  }
  return true;
}

bool NetConnection::SetReceiveBufferSize(int bytes) {
  // The copied pointer keeps the descriptor open for the option call even if Close runs meanwhile.
  auto s = CurrentSocket();
  return s && ApplyReceiveBufferSize(s->fd, bytes);
}

bool NetConnection::SetReuseAddress() {
  auto s = CurrentSocket();
  return s && ApplyReuseAddress(s->fd);
}

std::shared_ptr<NetConnection::Socket> NetConnection::CurrentSocket() const {
  std::lock_guard<std::mutex> guard(lock_);
  return socket_;
}

bool NetConnection::InstallSocket(std::shared_ptr<Socket> socket) {
  std::lock_guard<std::mutex> guard(lock_);
  // Tested under the lock that CloseSocket holds to set it: either the socket is installed first
  // and Close finds it, or it is refused here. Without this, an open racing with Close could leave
  // a live socket behind.
  if (closeSignalled_) return false;
  socket_ = std::move(socket);
  return true;
}

void NetConnection::DropSocket(const std::shared_ptr<Socket>& socket) {
  std::lock_guard<std::mutex> guard(lock_);
  // The comparison keeps a late failure of one open from dropping a socket installed since.
  if (socket_ == socket) socket_.reset();
}

void NetConnection::CloseSocket() {
  std::shared_ptr<Socket> s;
  {
    std::lock_guard<std::mutex> guard(lock_);
    s = std::move(socket_);
    socket_.reset();
    // Set even when there is no socket, so an open still in progress fails at InstallSocket.
    closeSignalled_ = true;
    // Must come before the shutdown below, so that a read it wakes sees a local close and not one
    // by the peer.
    if (s) s->closed = true;
    closeEvent_.Signal();
  }
  // Wakes a call blocked on the socket even when it polls without the close event; the descriptor
  // itself is closed by whoever lets go of it last.
  if (s) SocketShutdown(s->fd);
}

bool NetConnection::CloseSignalled() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closeSignalled_;
}

void NetConnection::ResetCloseEvent() {
  std::lock_guard<std::mutex> guard(lock_);
  closeSignalled_ = false;
  // The flag and the event change under one lock here and in CloseSocket, so they stay in
  // agreement.
  closeEvent_.Drain();
}

NetConnection::Clock::time_point NetConnection::DeadlineAfter(unsigned timeoutMs) {
  // The maximum stands for no limit; the waits compare against it before they compute any time
  // left.
  if (timeoutMs == kWaitForever) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

NetConnection::Wait NetConnection::WaitFor(const Socket& socket, short events, Clock::time_point deadline) const {
  pollfd fds[2] = {{socket.fd, events, 0}, {closeEvent_.Handle(), POLLIN, 0}};
  for (;;) {
    if (socket.closed) return Wait::kWoken;
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up: with 0.4 ms left the poll gets 1 ms, where rounding down would give 0 and
      // report a time-out early. A wait beyond INT_MAX milliseconds is capped, and the loop goes
      // round for the rest.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int r = SocketPoll(fds, 2, ms);
    if (r < 0) {
      const int e = SocketError();
      // The next round computes the time left afresh from the deadline, so signals do not lengthen
      // the wait.
      if (e == EINTR) continue;
      SetLastSocketError(e);
      return Wait::kFailed;
    }
    if (r == 0) {
      // A poll with 0 ms has still looked at the socket once, so a time-out of 0 works as a plain
      // check for readiness.
      if (ms == 0 || Clock::now() >= deadline) return Wait::kTimedOut;
      continue;
    }
    // Tested before the socket, so Close wins over data that is ready at the same moment.
    if (fds[1].revents) return Wait::kWoken;
    if (fds[0].revents & POLLNVAL) {
      SetLastSocketError(EBADF);
      return Wait::kFailed;
    }
    return Wait::kReady;  // readiness, an error or a hang-up: the next call on the socket tells which
  }
}

NetConnection::Wait NetConnection::Settle(const Socket& socket, std::chrono::microseconds settle,
                                          Clock::time_point deadline) const {
  if (socket.closed) return Wait::kWoken;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::kTimedOut;
    // The shorter limit wins: a settle of 5 ms with 2 ms left to the deadline waits 2 ms.
    if (left < settle) settle = left;
  }
  // An interrupted wait only ends the settle early: the read that follows sees what is there.
  if (closeEvent_.WaitFor(settle)) return Wait::kWoken;
  return Wait::kReady;
}

void NetConnection::SetReadSettle(std::chrono::microseconds settle) {
  // A negative time is stored as 0, which turns the settle off. Relaxed order is enough because no
  // other data depends on the value.
  settleUs_.store(settle.count() > 0 ? settle.count() : 0, std::memory_order_relaxed);
}

bool NetConnection::Resolve(const std::string& host, int family, int socktype, Clock::time_point deadline,
                            std::vector<SocketAddress>& out) {
  out.clear();
  std::string name = StripBrackets(host);
  if (name.empty()) {
    SetLastSocketError(EAI_NONAME);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  // Tries the text as a literal first, on the calling thread. For an IPv6 socket, AI_V4MAPPED lets
  // an IPv4 address come back in its mapped form; the flag stays on for the name lookup below.
  hints.ai_flags = AI_NUMERICHOST | (family == AF_INET6 ? AI_V4MAPPED : 0);
  addrinfo* list = nullptr;
  int rc = SocketResolve(name.c_str(), &hints, &list);
  if (rc == 0) {
    Collect(list, out);
    freeaddrinfo(list);
    return !out.empty();
  }
  // EAI_NONAME is how the resolver says that the text is not a numeric address, so only that code
  // leads on to a name lookup.
  if (rc != EAI_NONAME) {
    SetLastSocketError(rc);
    return false;
  }

  // A name: the resolver may take far longer than the caller may wait, and cannot be interrupted.
  ReapLookups(false);
  std::shared_ptr<Lookup> lookup;
  try {
    lookup = std::make_shared<Lookup>();
  } catch (const std::system_error& e) {
    SetLastSocketError(e.code().value());
    return false;
  }
  hints.ai_flags &= ~AI_NUMERICHOST;
  std::thread worker;
  try {
    // Captures copies and the shared Lookup but not the connection, so the helper touches no
    // member of it however long it runs.
    worker = std::thread([lookup, name, hints] {
      addrinfo* result = nullptr;
      int error = SocketResolve(name.c_str(), &hints, &result);
      {
        std::lock_guard<std::mutex> guard(lookup->lock);
        lookup->result = result;
        lookup->error = error;
        lookup->done = true;
      }
      // Signalled after the fields are filled in, so a woken waiter finds them complete.
      lookup->doneEvent.Signal();
    });
  } catch (const std::system_error& e) {
    SetLastSocketError(e.code().value());
    return false;
  }

  pollfd fds[2] = {{lookup->doneEvent.Handle(), POLLIN, 0}, {closeEvent_.Handle(), POLLIN, 0}};
  int waitError = 0;
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    int r = SocketPoll(fds, 2, ms);
    const int e = r < 0 ? SocketError() : 0;
    if (r < 0 && e == EINTR) continue;
    // The answer is tested before the close event: if both are signalled, the finished lookup is
    // used. ECANCELED therefore means that only Close came.
    if (r < 0)
      waitError = e;
    else if (r == 0 && ms != 0 && Clock::now() < deadline)
      continue;
    else if (r == 0)
      waitError = ETIMEDOUT;
    else if (!fds[0].revents)
      waitError = ECANCELED;
    break;
  }
  if (waitError != 0) {
    // The helper may still be inside the resolver, and joining it here would outlast the deadline.
    // It is parked for a later Resolve or the destructor to join.
    std::lock_guard<std::mutex> guard(lookupsLock_);
    abandoned_.push_back({std::move(worker), std::move(lookup)});
    SetLastSocketError(waitError);
    return false;
  }
  // The helper has already signalled, so this join is short; after it, the fields can be read
  // without the lock.
  worker.join();
  if (lookup->error != 0) {
    SetLastSocketError(lookup->error);
    return false;
  }
  Collect(lookup->result, out);
  if (out.empty()) SetLastSocketError(EAI_NONAME);
  return !out.empty();
}

void NetConnection::ReapLookups(bool all) {
  // Threads are moved out under the lock but joined after its release, so a slow join does not
  // hold up another call that needs the list.
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> guard(lookupsLock_);
    for (auto it = abandoned_.begin(); it != abandoned_.end();) {
      bool done;
      {
        std::lock_guard<std::mutex> g(it->lookup->lock);
        done = it->lookup->done;
      }
      if (all || done) {
        finished.push_back(std::move(it->thread));
        it = abandoned_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& t : finished) t.join();
}

bool NetConnection::AcceptDatagramFrom(const SocketAddress&) { return true; }

int NetConnection::Read(uint8_t* buffer, unsigned length, unsigned timeoutMs) {
  return ReadWithSender(buffer, length, timeoutMs, nullptr);
}

int NetConnection::ReadWithSender(uint8_t* buffer, unsigned length, unsigned timeoutMs, SocketAddress* sender) {
  auto socket = CurrentSocket();
  if (!socket || socket->closed) {
    SetLastSocketError(ENOTCONN);
    return kReadError;
  }
  // Only a stream sets this flag, when its peer has closed.
  if (socket->peerClosed) {
    SetLastSocketError(ECONNRESET);
    return kReadError;
  }
  if (!buffer || length == 0) {
    SetLastSocketError(EINVAL);
    return kReadError;
  }
  // The byte count is returned as an int, so a larger buffer is used only up to INT_MAX.
  const size_t capacity = length > INT_MAX ? INT_MAX : length;
  // Taken when the first wait comes: a read of data already queued needs no clock.
  Clock::time_point deadline{};
  bool haveDeadline = false;

  // Media comes in bursts: data already queued is taken without a poll first, which would double
  // the system calls per packet. The poll is for when there is none yet; with a settle time, a
  // short wait for the rest of the burst comes before it (once a call, and not after the end of
  // a burst).
  const std::chrono::microseconds settle(settleUs_.load(std::memory_order_relaxed));
  // Counts as already settled when no settle time is set or when the last packet ended a burst.
  bool settled = settle.count() == 0 || !settleNext_.load(std::memory_order_relaxed);
  bool tryFirst = true;
  // Each round waits, then reads, except the first, which reads at once. With a settle of 2 ms and
  // a time-out of 100 ms, an empty first read is followed by up to 2 ms of settling, a second
  // read, then polls for the remaining 98 ms or so.
  for (;;) {
    if (!tryFirst && !haveDeadline) {
      // Fixed once per call, so datagrams dropped further down do not restart the time-out.
      deadline = DeadlineAfter(timeoutMs);
      haveDeadline = true;
    }
    if (tryFirst) {
      tryFirst = false;
    } else if (!settled) {
      settled = true;
      switch (Settle(*socket, settle, deadline)) {
        case Wait::kWoken:
          SetLastSocketError(ECANCELED);
          return kReadError;
        case Wait::kTimedOut:
          return kReadTimeout;
        default:
          break;
      }
    } else {
      switch (WaitFor(*socket, POLLIN, deadline)) {
        case Wait::kTimedOut:
          return kReadTimeout;
        case Wait::kWoken:
          SetLastSocketError(ECANCELED);
          return kReadError;
        case Wait::kFailed: {
          // Saved and set again around the log call, which may itself change the last error.
          int e = LastSocketError();
          TQLOG_ERROR(0, "NetConnection::Read", "Error while reading from socket: %d", e);
          SetLastSocketError(e);
          return kReadError;
        }
        case Wait::kReady:
          break;
      }
    }

    sockaddr_storage from{};
    socklen_t fromLength = sizeof from;
    bool truncated = false;
    ptrdiff_t n = datagram_ ? SocketRecvFrom(socket->fd, buffer, capacity, reinterpret_cast<sockaddr*>(&from),
                                             &fromLength, &truncated)
                            : SocketRecv(socket->fd, buffer, capacity);
    int e = SocketError();
    // Tested before the result, because a shut-down stream reads as 0 bytes and would otherwise be
    // recorded as closed by the peer.
    if (socket->closed) {  // our own shutdown woke the call
      SetLastSocketError(ECANCELED);
      return kReadError;
    }
    if (n < 0) {
      // Nothing to take after all, so the loop goes back to waiting; this is also how an empty
      // first read reaches the settle or the poll.
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) continue;
      TQLOG_ERROR(0, "NetConnection::Read", "Error while reading from socket: %d", e);
      SetLastSocketError(e);
      return kReadError;
    }
    if (!datagram_) {
      if (n == 0) {
        // Remembered, so a reader that tries again fails at once instead of spinning.
        socket->peerClosed = true;
        TQLOG_INFO(0, "NetConnection::Read", "read operation returned %d", 0);
        SetLastSocketError(ECONNRESET);
        return kReadError;
      }
      // Media over TCP: acknowledged at once, so a server that leaves Nagle's algorithm on does
      // not hold each frame's last packet until our delayed ACK (~40 ms). Linux forgets the mode
      // after a while, so it is set again after every read.
      if (settle.count() > 0) SocketQuickAck(socket->fd);
      return static_cast<int>(n);
    }
    // Empty datagrams carry nothing; a truncated one would hand a corrupt packet on.
    if (n == 0) continue;
    if (truncated) {
      // Logged once per connection, though every truncated datagram is dropped.
      if (!truncatedLogged_.exchange(true))
        TQLOG_INFO(0, "NetConnection::Read", "datagram dropped: larger than the buffer of %zu bytes", capacity);
      continue;
    }
    SocketAddress source = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&from), fromLength);
    // A refused datagram's bytes are already in the buffer, but the next accepted one overwrites
    // them. The sender is filled in only for a datagram that is returned.
    if (!AcceptDatagramFrom(source)) continue;
    if (sender) *sender = source;
    return static_cast<int>(n);
  }
}

int NetConnection::ReadStream(uint8_t* buffer, unsigned length, unsigned timeoutMs) {
  // May return fewer bytes than asked for, as Read does; it does not loop to fill the buffer.
  return Read(buffer, length, timeoutMs);
}

// Needs the HTTP stream client, and would hand the stored credentials to any URL; nothing calls it.
bool NetConnection::AuthenticateURL(const std::string&, std::string&, std::string&) { return false; }

// The mode has no effect at this level.
void NetConnection::SetMediaMode(const unsigned&) {}
