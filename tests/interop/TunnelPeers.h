#pragma once
// The peers of the tunnel tests, each a Debian program started for one test and ended by its
// pid: a TLS front (stunnel4) before the test camera for tqrtsphttps, and an HTTP proxy with a
// Basic login (tinyproxy).
//
//   TlsFront front(dir, ca.Cert("trusted"), ca.Key("trusted"), gstPort);
//   TQ_REQUIRE_PEER(front.Start(), front.Error());   // front.Port()
//   HttpProxy proxy(dir, "user", "secret");
//   TQ_REQUIRE_PEER(proxy.Start(), proxy.Error());   // proxy.Port()
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

// A port on 127.0.0.1 that nothing listens on just now.
int FreeLoopbackPort();
// The port of an rtsp://127.0.0.1:PORT/... address.
int PortOf(const std::string& url);

class PeerProcess {
 public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  // Runs argv (stdout and stderr into logFile) and waits until 127.0.0.1:port accepts.
  bool Start(const std::vector<std::string>& argv, int port, const std::filesystem::path& logFile, int timeoutMs);
  void Stop();
  const std::string& Error() const { return error_; }

 protected:
  std::string error_;

 private:
  pid_t pid_ = -1;
};

class TlsFront : public PeerProcess {
 public:
  TlsFront(std::filesystem::path dir, std::filesystem::path cert, std::filesystem::path key, int backendPort);
  bool Start();
  int Port() const { return port_; }

 private:
  std::filesystem::path dir_, cert_, key_;
  int backend_;
  int port_ = 0;
};

class HttpProxy : public PeerProcess {
 public:
  // Empty user: no login.
  HttpProxy(std::filesystem::path dir, std::string user, std::string password);
  bool Start();
  int Port() const { return port_; }
  // What the proxy logged (its requests), for the tests that count them.
  std::string Log() const;

 private:
  std::filesystem::path dir_;
  std::string user_, password_;
  int port_ = 0;
};
