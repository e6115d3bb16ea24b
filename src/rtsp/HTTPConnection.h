#pragma once
// One half of an RTSP-over-HTTP tunnel: the GET whose response body is the server's RTSP stream
// (channel 0), or the POST whose body carries our requests in base64 (channel 1). The two of a
// tunnel share a cookie, the session's Authenticator and a TunnelPair.
//
// No thread of its own: Connect, Read, ReadStream and Write run on their caller's thread, each
// wait bounded (the connect time-out, or the caller's for ReadStream) and ended at once by Close
// from any thread. A ReadStream time-out while paused keeps the tunnel; one while playing ends
// it, as does the peer closing the GET.
//
// Certificates: verified as any HTTPS client does. One that fails is taken only with the ignore
// option (a warning each time) or when the user accepts it (credui's certificate question with
// its fingerprint; no handler, no), and then only for the GET: the POST takes that same
// certificate and no other. Nothing is ever retried with less verification.
//
// Credentials go on the GET only after the server or proxy asked for them, Digest before Basic
// (Basic never with enforce_digest_auth), and on the POST only when the GET was challenged.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/IConnection.h"
#include "platform/credui/CredUI.h"
#include "platform/inet/Inet.h"
#include "rtsp/Authenticator.h"
#include "rtsp/RTSPHandlerHooks.h"

class Rc;
struct NetContext;

struct HTTPTunnelOptions {
  // The POST declares a body of 32767 bytes that never ends. Servers ignore the length, but an
  // HTTP proxy that reads the request forwards only that many bytes: through one, a new POST
  // (same cookie) takes over before the budget is spent. Tests lower it.
  uint32_t postBudget = 32767;
  // A proxy that refuses wrong proxy credentials with 401 and a challenge of its own realm (as
  // tinyproxy 1.11 does) rather than 407: such a 401 is the proxy's refusal, not the server's.
  bool proxyRefusalAs401 = true;
};

class HTTPConnection final : public IConnection {
 public:
  static constexpr uint32_t kDeclaredPostLength = 32767;
  static constexpr uint32_t kUntrustedCertificate = 0x80040241u;
  static constexpr uint32_t kBasicRefused = 0x80040242u;

  // connectFlags: bit 0 prompts allowed, bit 3 no certificate question, bit 4 ignore
  // certificate errors.
  HTTPConnection(const TunnelSetup& setup, HTTPTunnelOptions options = {});
  ~HTTPConnection() override;

  bool Connect(NetContext* context, unsigned channel) override;
  // Waits the connect time-out, whatever the caller asks.
  int Read(uint8_t* buffer, unsigned length, unsigned timeoutMs) override;
  int ReadStream(uint8_t* buffer, unsigned length, unsigned timeoutMs) override;
  // Appends to the POST body (opening the POST first); whole writes never interleave.
  int Write(const uint8_t* buffer, unsigned length) override;
  void Close() override;
  bool SetPaused(bool paused) override;
  bool AuthenticateURL(const std::string& url, std::string& user, std::string& password) override;
  void SetMediaMode(const unsigned& mode) override;

  // The error number of the last GET send (0 after one that went out).
  DWORD LastError() const { return lastError_; }
  // How many POSTs this connection opened (tests, logs).
  int PostsOpened() const { return postsOpened_; }

 private:
  std::unique_ptr<inet::Request> MakeRequest(const std::string& pinned) const;
  bool ConnectGet();
  // The user's or the option's decision on a certificate that failed verification.
  bool TakeCertificate(DWORD error, const inet::Certificate& certificate);
  // At a connect or the first write (the session's thread) the shared authenticator may be
  // used; a budget reopen elsewhere uses the answer kept for it.
  bool OpenPost(bool mayUseAuthenticator);
  std::string ProxyAuthorization(std::string_view method, const std::vector<std::string>& challenges);
  std::string RequestUri() const;
  void SetRequest(std::unique_ptr<inet::Request> request);
  inet::Request* CurrentRequest();

  const Rc* resources_;
  std::unique_ptr<Rc> ownResources_;
  const int32_t cookie_;
  const std::string cookieText_;
  const bool secure_;
  Authenticator* auth_;
  const std::shared_ptr<TunnelPair> pair_;
  const bool allowPrompts_;
  const bool noCertificatePrompt_;
  const bool ignoreCertificateErrors_;
  const HTTPTunnelOptions options_;

  NetContext* context_ = nullptr;
  unsigned channel_ = 0;
  credui::CancelToken cancel_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> paused_{true};
  std::atomic<DWORD> lastError_{0};

  std::mutex requestLock_;  // the request pointer, against Close
  std::unique_ptr<inet::Request> request_;
  std::atomic<inet::Request*> get_{nullptr};  // the GET's request, for the readers

  std::mutex writeLock_;  // the POST: opening, budget, writes
  bool postPending_ = true;
  uint64_t postBytes_ = 0;
  bool proxySeesRequests_ = false;
  std::atomic<int> postsOpened_{0};
  credui::Secret spareAuthorization_;  // for a POST opened off the session's thread
  Authenticator proxyAuth_;  // the proxy's challenges (never the shared one: it holds the server's)

  std::mutex streamLock_;  // one ReadStream at a time
};

// The handler's makeTunnel.
TunnelFactory MakeHTTPTunnelFactory(HTTPTunnelOptions options = {});
