#pragma once
// The HTTP client stand-in (WinINet's role): one long-lived HTTP/1.1 request at a time on its own
// connection, directly or through an HTTP proxy, plain or TLS. After the request head the
// connection is a byte stream: the response body is read piece by piece as it comes, and a
// request body is written piece by piece, without an end and without waiting for an answer.
//
// What the library decides on its own is kept small: it never answers a 401 or 407 (the caller
// adds Authorization and Proxy-Authorization lines itself, only after a challenge), never
// follows a redirect, never sends "Expect: 100-continue", speaks HTTP/1.1 only, and verifies a
// TLS server's certificate against the system's CA store (plus the file TQ_CA_FILE names, when
// set) and its host name. A certificate that fails is refused with a certificate error; it is
// taken only when the caller names its fingerprint.
// The one exception: for HTTPS through a proxy the CONNECT is the library's, and it answers the
// proxy's Basic or Digest challenge (never unasked) with the proxy credentials it was given.
//
// Every wait is bounded by the connect time-out or the caller's, and Close (any thread) ends
// every wait at once. Each Request has one reading thread and any number of writing threads
// (whole writes never interleave).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credui/Secret.h"
#include "platform/win/Types.h"

namespace inet {

// WinINet's error numbers, which the tunnel reports.
constexpr DWORD kErrorTimeout = 12002;           // ERROR_INTERNET_TIMEOUT
constexpr DWORD kErrorNameNotResolved = 12007;   // ERROR_INTERNET_NAME_NOT_RESOLVED
constexpr DWORD kErrorCancelled = 12017;         // ERROR_INTERNET_OPERATION_CANCELLED
constexpr DWORD kErrorCannotConnect = 12029;     // ERROR_INTERNET_CANNOT_CONNECT
constexpr DWORD kErrorConnectionAborted = 12030; // ERROR_INTERNET_CONNECTION_ABORTED
constexpr DWORD kErrorForceRetry = 12032;        // ERROR_INTERNET_FORCE_RETRY
constexpr DWORD kErrorCertDateInvalid = 12037;   // ERROR_INTERNET_SEC_CERT_DATE_INVALID
constexpr DWORD kErrorCertNameInvalid = 12038;   // ERROR_INTERNET_SEC_CERT_CN_INVALID
constexpr DWORD kErrorInvalidCa = 12045;         // ERROR_INTERNET_INVALID_CA
constexpr DWORD kErrorInvalidResponse = 12152;   // ERROR_HTTP_INVALID_SERVER_RESPONSE
constexpr DWORD kErrorSecureFailure = 12157;     // ERROR_INTERNET_SECURITY_CHANNEL_ERROR

inline bool IsCertificateError(DWORD error) {
  return error == kErrorInvalidCa || error == kErrorCertDateInvalid || error == kErrorCertNameInvalid;
}
// A short English text for an error of this list (logs).
const char* ErrorText(DWORD error);

// How a session finds its proxy (InternetOpen's access types).
enum class Access {
  kPreconfig,  // the system's settings: http_proxy / https_proxy / no_proxy (loopback always direct)
  kProxy,      // the named proxy: "host:port", "http://host:port" or WinINet's "http=host:port"
  kDirect,
};

struct ProxyAddress {
  std::string host;
  uint16_t port = 0;
};

// The proxy a request to host goes through, or none. Pure: the environment's values are passed
// in (empty when unset). A name that does not parse gives none, and error says so.
std::optional<ProxyAddress> ChooseProxy(Access access, std::string_view proxyName, bool secure, std::string_view host,
                                        std::string_view httpProxyEnv, std::string_view httpsProxyEnv,
                                        std::string_view noProxyEnv, std::string* error = nullptr);
// The same with this process's environment (lower-case names first, as curl and wget read them).
std::optional<ProxyAddress> ChooseProxy(Access access, std::string_view proxyName, bool secure, std::string_view host,
                                        std::string* error = nullptr);

// The server's certificate as the last handshake saw it.
struct Certificate {
  std::string subject;
  std::string issuer;
  std::string fingerprint;  // SHA-256, upper-case hex pairs joined by ':'
};

struct RequestSetup {
  bool secure = false;
  std::string host;
  uint16_t port = 0;  // 0: 80, or 443 when secure
  Access access = Access::kPreconfig;
  std::string proxyName;
  // For the library's CONNECT (HTTPS through a proxy) only.
  std::string proxyUser;
  credui::Secret proxyPassword;
  uint32_t connectTimeoutMs = 15000;
  // A certificate that fails verification is taken when its fingerprint is this one.
  std::string pinnedFingerprint;
};

class Request {
 public:
  explicit Request(RequestSetup setup);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // Opens a new connection (the previous one, if any, is dropped), writes the request head
  //   <verb> <path or absolute URL through a proxy> HTTP/1.1, Host, User-Agent: HttpClient,
  //   Pragma: no-cache, Cache-Control: no-cache, Connection: Keep-Alive, extraHeaders
  // (lines each ending in CRLF, or one line without) and the blank line, and with readResponse
  // reads the response head. 0 or an error number above; an HTTP status is not an error.
  DWORD Send(std::string_view verb, std::string_view path, std::string_view extraHeaders, bool readResponse);

  // Of the last response head (0 / empty before one). For HTTPS through a proxy whose CONNECT
  // was refused, the proxy's status, with ProxyRefusedConnect set.
  int StatusCode() const;
  std::string StatusText() const;
  std::vector<std::string> Headers(std::string_view name) const;
  bool ProxyRefusedConnect() const;
  // Whether the request went through a proxy, and whether that proxy reads the request itself
  // (plain HTTP) rather than a CONNECT tunnel.
  bool ViaProxy() const;
  bool ProxySeesRequests() const;
  // After a TLS handshake, also one that failed verification.
  Certificate ServerCertificate() const;
  // The verification error of the last handshake (0 when it verified, or was not TLS), also
  // when the certificate was taken through the pin.
  DWORD CertificateError() const;

  // Body bytes: > 0 read; 0 the peer closed; -2 nothing within timeoutMs; -1 failed or closed.
  int Read(uint8_t* buffer, unsigned length, unsigned timeoutMs);
  // Writes every byte (length) or fails (-1); waits for room at most the connect time-out.
  int Write(const uint8_t* buffer, unsigned length);
  // Any thread: ends every wait and the connection; later calls fail. Final.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace inet
