#pragma once
// Socket code shared by TCPClient and UDPListener: the socket and its wake-up, bounded reads,
// bounded and cancellable name resolution, and the thread's last socket error.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/IConnection.h"
#include "platform/sock/Socket.h"

// An address a socket connects, binds or sends to.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int Family() const { return storage.ss_family; }
  uint16_t Port() const;
  void SetPort(uint16_t port);
  // Numeric text of the host part ("127.0.0.1", "::1").
  std::string HostText() const;
  // Same host, whatever the port; an IPv4-mapped IPv6 address equals its IPv4 address.
  bool SameHost(const SocketAddress& other) const;
  // IPv4 and IPv6 literals only (brackets allowed); false for names.
  static bool FromLiteral(const std::string& text, uint16_t port, SocketAddress& out);
  static SocketAddress FromSockaddr(const sockaddr* address, socklen_t length);
};

class NetConnection : public IConnection {
 public:
  static constexpr int kReceiveBufferBytes = 1024000;

  ~NetConnection() override;
  NetConnection(const NetConnection&) = delete;
  NetConnection& operator=(const NetConnection&) = delete;

  int Read(uint8_t* buffer, unsigned length, unsigned timeoutMs) override;
  // Read, and for a datagram the address it came from (left as it is for a stream).
  int ReadWithSender(uint8_t* buffer, unsigned length, unsigned timeoutMs, SocketAddress* sender);
  int ReadStream(uint8_t* buffer, unsigned length, unsigned timeoutMs) override;
  bool AuthenticateURL(const std::string& url, std::string& user, std::string& password) override;
  void SetMediaMode(const unsigned& mode) override;

  // Read coalescing for media, where packets come in bursts (a video frame): a Read that finds
  // nothing queued first waits up to `settle` for the rest of the burst, then takes what came
  // before it polls the socket, so that a burst costs a few wake-ups rather than one a packet.
  // No packet waits longer than `settle` for its Read; Close ends the wait at once, and the
  // read time-out still holds. 0 (the default) polls at once. Any thread, any time.
  void SetReadSettle(std::chrono::microseconds settle);
  // Off, the next Read polls at once when nothing is queued: the packet read last ended a burst
  // (a video frame's marker), so nothing more comes soon. The reading thread sets it after each
  // packet; on by default.
  void SetSettleNextRead(bool settle) { settleNext_.store(settle, std::memory_order_relaxed); }

  // On the open socket; false when there is none or the call failed.
  bool SetReceiveBufferSize(int bytes);
  bool SetReuseAddress();

  // errno of the last failed socket call on this thread, or a negative EAI_* code of the resolver.
  static int LastSocketError();

 protected:
  using Clock = std::chrono::steady_clock;

  // One open socket. It is shared with every call that is inside it, and the descriptor is closed
  // only when the last of them lets go, so its number is never reused under a waiting thread.
  struct Socket {
    SocketHandle fd = kNoSocket;
    int family = AF_UNSPEC;
    std::atomic<bool> closed{false};      // closed by us: wake-ups are not errors
    std::atomic<bool> peerClosed{false};  // a stream peer has closed; later reads fail at once
    ~Socket();
  };

  enum class Wait { kReady, kTimedOut, kWoken, kFailed };

  explicit NetConnection(bool datagram);

  static void SetLastSocketError(int code);
  // A non-blocking, close-on-exec socket, or null (last socket error set).
  static std::shared_ptr<Socket> NewSocket(int family, int type);
  static bool ApplyReceiveBufferSize(SocketHandle fd, int bytes);
  static bool ApplyReuseAddress(SocketHandle fd);

  std::shared_ptr<Socket> CurrentSocket() const;
  // Publishes a socket unless Close has been called meanwhile (then false).
  bool InstallSocket(std::shared_ptr<Socket> socket);
  // Drops the socket if it is still the current one (a failed open).
  void DropSocket(const std::shared_ptr<Socket>& socket);
  // Marks the socket closed, wakes every call inside it and signals the close event.
  void CloseSocket();
  bool CloseSignalled() const;
  // Clears the close event for a new open (UDPListener reopens; TCPClient never does).
  void ResetCloseEvent();

  // Waits for events on the socket, the close event, the deadline (max() = no limit).
  Wait WaitFor(const Socket& socket, short events, Clock::time_point deadline) const;
  // The settle wait of Read: the close event only, up to `settle` and never past the deadline.
  // kWoken on Close, else kReady (read what came) or kTimedOut (the deadline has passed).
  Wait Settle(const Socket& socket, std::chrono::microseconds settle, Clock::time_point deadline) const;
  static Clock::time_point DeadlineAfter(unsigned timeoutMs);

  // Every address the resolver gives for host (brackets stripped), in its order, of the family
  // (AF_UNSPEC: both) and socket type. Literals resolve at once; names are looked up on a helper
  // thread so that the wait is bounded by the deadline and ended by Close.
  bool Resolve(const std::string& host, int family, int socktype, Clock::time_point deadline,
               std::vector<SocketAddress>& out);

  // Datagram sockets: whether a datagram from this sender is taken (the rest are dropped).
  virtual bool AcceptDatagramFrom(const SocketAddress& sender);

 private:
  struct Lookup;
  struct Abandoned {
    std::thread thread;
    std::shared_ptr<Lookup> lookup;
  };
  void ReapLookups(bool all);

  const bool datagram_;
  SocketWakeup closeEvent_;  // readable while the close event is signalled
  mutable std::mutex lock_;
  std::shared_ptr<Socket> socket_;
  bool closeSignalled_ = false;
  std::mutex lookupsLock_;
  std::vector<Abandoned> abandoned_;  // lookups given up on; joined when done or on destruction
  std::atomic<bool> truncatedLogged_{false};
  std::atomic<int64_t> settleUs_{0};
  std::atomic<bool> settleNext_{true};
};
