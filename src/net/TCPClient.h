#pragma once
// The RTSP control connection (and, interleaved, the media on it).
#include <atomic>
#include <mutex>
#include <string>

#include "net/NetConnection.h"

class TCPClient : public NetConnection {
 public:
  TCPClient();
  ~TCPClient() override;

  // Resolves context->host and tries every address in turn until one connects, all within
  // context->connectTimeoutMs; Close from another thread ends it at once. channel is ignored.
  bool Connect(NetContext* context, unsigned channel) override;
  // Sends every byte (length returned) or fails (-1); each wait for room is bounded by the
  // connect time-out. Concurrent writers never interleave.
  int Write(const uint8_t* buffer, unsigned length) override;
  // Any thread; wakes a pending Connect, Read or Write. The client cannot be connected again.
  void Close() override;
  bool SetPaused(bool paused) override;

  // Numeric address of the server once connected ("" before): the only sender whose UDP
  // datagrams the session's listeners should take.
  std::string PeerAddress() const;
  // The last Connect failed because the host name gave no address (unknown, or the lookup
  // outlived the time-out), rather than at the connect itself.
  bool NameUnresolved() const { return nameUnresolved_; }

 private:
  std::atomic<bool> paused_{true};
  std::atomic<bool> nameUnresolved_{false};
  std::atomic<unsigned> writeTimeoutMs_{15000};
  std::mutex writeLock_;
  mutable std::mutex peerLock_;
  std::string peer_;
};
