#pragma once
// Receives RTP or RTCP over UDP unicast or multicast, and sends RTCP back to the server.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "net/NetConnection.h"

struct NetContext;

class UDPListener : public NetConnection {
 public:
  UDPListener();
  ~UDPListener() override;

  // Opens the client port of the media mode (bit 2: clientPort2, else bit 1: clientPort1, else
  // clientPort4): joins context->multicastGroup when it is set, else binds the port for unicast.
  // Closes a socket that is still open first. The context must outlive the listener.
  bool Connect(NetContext* context, unsigned mode) override;
  // One datagram to context->host, port context->remotePort; -1 (nothing sent) without a port.
  int Write(const uint8_t* buffer, unsigned length) override;
  // Any thread; wakes a pending Read.
  void Close() override;
  bool SetPaused(bool paused) override;
  void SetMediaMode(const unsigned& mode) override;

  // False only when the last unicast open failed at bind (the port is taken).
  bool IsPortUsable() const { return portUsable_; }
  void SetRemotePort(int port);
  // Takes datagrams only from this address from now on (a Transport "source=" or the address of
  // the RTSP connection). Unicast starts with the addresses of context->host; multicast starts
  // open, since its context names the host of the session description, not the sender.
  bool SetSourceAddress(const std::string& address);

  // Four decimal numbers, each at most 255, separated by dots and nothing else.
  static bool IsDottedQuad(const std::string& text);

 protected:
  bool AcceptDatagramFrom(const SocketAddress& sender) override;

 private:
  bool OpenUnicast();
  bool OpenMulticast();
  int LocalPort() const;
  void SetSources(std::vector<SocketAddress> sources);

  NetContext* context_ = nullptr;
  std::atomic<unsigned> mode_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> portUsable_{true};
  std::mutex writeLock_;
  std::mutex sourcesLock_;
  std::vector<SocketAddress> sources_;  // empty: any sender
  std::atomic<bool> dropLogged_{false};
};
