#pragma once
#include <cstdint>
#include <string>

struct NetContext;

// One connection to a camera or video server: the RTSP control connection, a UDP media socket,
// or an HTTP tunnel. Read results: > 0 bytes read; kReadTimeout when nothing arrived in time;
// kReadError on an error. A peer that closed the connection is an error, never a time-out, so
// that no reader spins on a dead socket.
class IConnection {
 public:
  static constexpr int kReadError = -1;
  static constexpr int kReadTimeout = -2;
  static constexpr unsigned kWaitForever = 0xFFFFFFFFu;

  virtual bool Connect(NetContext* context, unsigned channel) = 0;
  virtual int Read(uint8_t* buffer, unsigned length, unsigned timeoutMs) = 0;
  virtual int ReadStream(uint8_t* buffer, unsigned length, unsigned timeoutMs) = 0;
  // Sends every byte or reports failure (negative).
  virtual int Write(const uint8_t* buffer, unsigned length) = 0;
  // May be called from any thread; wakes every blocked Connect and Read at once.
  virtual void Close() = 0;
  virtual bool SetPaused(bool paused) = 0;
  virtual bool AuthenticateURL(const std::string& url, std::string& user, std::string& password) = 0;
  virtual void SetMediaMode(const unsigned& mode) = 0;
  // Owners may hold a TCPClient or a tunnel behind this interface and destroy it through it.
  virtual ~IConnection() = default;
};
