/*
 * Opens one TCP connection from a host name and port, and writes whole buffers to it. Connect
 * resolves the name, then walks the addresses under a single deadline, installing each socket
 * before connecting it so that a Close from another thread can end the attempt. Write picks up the
 * installed socket and loops until the whole buffer is out. Failures come back as a return value,
 * with the reason left in SetLastSocketError.
 */
#include "net/TCPClient.h"

#include <cerrno>
#include <climits>
#include <vector>

#include "log/Log.h"
#include "net/NetContext.h"

TCPClient::TCPClient() : NetConnection(false) {}

TCPClient::~TCPClient() { Close(); }

bool TCPClient::Connect(NetContext* context, unsigned) {
  if (!context) {
    SetLastSocketError(EINVAL);
    return false;
  }
  if (CloseSignalled() || CurrentSocket()) {  // connected once: never again after Close
    SetLastSocketError(CloseSignalled() ? ECANCELED : EISCONN);
    return false;
  }
  if (context->port < 1 || context->port > 65535) {
    TQLOG_INFO(0, "TCPClient::Connect", "invalid port %d", static_cast<int>(context->port));
    SetLastSocketError(EINVAL);
    return false;
  }
  // The same time-out serves twice: Write reuses it for each wait, while the deadline is one fixed
  // moment for the lookup and all attempts. With 5000 ms and a lookup of 2000 ms, the addresses
  // share the remaining 3000 ms.
  writeTimeoutMs_ = context->connectTimeoutMs;
  const Clock::time_point deadline = DeadlineAfter(context->connectTimeoutMs);

  std::vector<SocketAddress> addresses;
  if (!Resolve(context->host, AF_UNSPEC, SOCK_STREAM, deadline, addresses)) {
    // A lookup cut short by Close says nothing about the name, so it does not count as unresolved.
    nameUnresolved_ = LastSocketError() != ECANCELED;
    return false;
  }

  // A host name may give addresses of both families of which only some are served (a
  // "localhost" that gives ::1 first, a server bound to 0.0.0.0): try each while time is left.
  int error = ETIMEDOUT;
  for (SocketAddress& address : addresses) {
    if (CloseSignalled()) {
      error = ECANCELED;
      break;
    }
    if (Clock::now() >= deadline) {
      error = ETIMEDOUT;
      TQLOG_ERROR(0, "TCP ConnectionThread", "Connection error: %d", error);
      break;
    }
    address.SetPort(static_cast<uint16_t>(context->port));
    auto socket = NewSocket(address.Family(), SOCK_STREAM);
    if (!socket) {
      error = LastSocketError();
      continue;
    }
    if (!ApplyReceiveBufferSize(socket->fd, kReceiveBufferBytes)) return false;
    // A refusal here means that Close came first, hence ECANCELED instead of trying the next
    // address.
    if (!InstallSocket(socket)) {
      error = ECANCELED;
      break;
    }

    int e = 0;
    if (SocketConnect(socket->fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
      e = SocketError();
      // After either error the connect goes on in the background; the socket turns writable when
      // it ends.
      if (e == EINPROGRESS || e == EINTR) {
        switch (WaitFor(*socket, POLLOUT, deadline)) {
          case Wait::kWoken:
            e = ECANCELED;
            break;
          case Wait::kTimedOut:
            e = ETIMEDOUT;
            break;
          case Wait::kFailed:
            e = LastSocketError();
            break;
          case Wait::kReady:
            // Writable means finished, not successful: a refused connect also arrives here and is
            // told apart by the pending error.
            e = SocketPendingError(socket->fd);
            break;
        }
      }
    }
    if (e == 0 && socket->closed) e = ECANCELED;
    if (e == 0) {
      std::lock_guard<std::mutex> guard(peerLock_);
      peer_ = address.HostText();
      return true;
    }
    DropSocket(socket);
    error = e;
    // A refused address moves on to the next one; cancellation or a time-out ends the loop.
    if (e == ECANCELED) break;
    TQLOG_ERROR(0, "TCP ConnectionThread", "Connection error: %d", e);
    if (e == ETIMEDOUT) break;
  }
  SetLastSocketError(error);
  return false;
}

int TCPClient::Write(const uint8_t* buffer, unsigned length) {
  if (length == 0) return 0;
  if (!buffer || length > INT_MAX) {
    SetLastSocketError(EINVAL);
    return -1;
  }
  // Held across the whole loop, since one buffer may need several sends: of 1000 bytes the first
  // may take 600, and the other 400 must follow directly.
  std::lock_guard<std::mutex> guard(writeLock_);
  auto socket = CurrentSocket();
  if (!socket || socket->closed) {
    SetLastSocketError(ENOTCONN);
    return -1;
  }
  size_t sent = 0;
  while (sent < length) {
    ptrdiff_t n = SocketSend(socket->fd, buffer + sent, length - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int e = n == 0 ? EPIPE : SocketError();
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      // A peer that stops reading must not hold the writer (and the RTSP send lock) forever.
      Wait w = WaitFor(*socket, POLLOUT, DeadlineAfter(writeTimeoutMs_));
      if (w == Wait::kReady) continue;
      // The deadline is renewed for each wait, so a slow peer that keeps reading may take longer
      // in total.
      e = w == Wait::kTimedOut ? ETIMEDOUT : w == Wait::kWoken ? ECANCELED : LastSocketError();
    }
    SetLastSocketError(e);
    return -1;
  }
  return static_cast<int>(length);
}

void TCPClient::Close() { CloseSocket(); }

bool TCPClient::SetPaused(bool paused) {
  paused_ = paused;
  return paused;
}

std::string TCPClient::PeerAddress() const {
  std::lock_guard<std::mutex> guard(peerLock_);
  return peer_;
}
