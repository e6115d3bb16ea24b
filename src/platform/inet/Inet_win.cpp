// The HTTP client on WinINet itself. WinINet never answers a challenge here (NO_AUTH), never
// follows a redirect, and verifies certificates as the system does; a pinned certificate is
// taken through the security flags only when its SHA-256 matches the pin, checked after the
// send. Its calls block: receive and send time-outs bound them, and Close closes the handles,
// which ends a blocked call at once.
#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/inet/HttpHead.h"
#include "platform/crypto/Crypto.h"
#include "platform/inet/Inet.h"

#ifndef INTERNET_OPTION_SERVER_CERT_CONTEXT
#define INTERNET_OPTION_SERVER_CERT_CONTEXT 105
#endif

namespace inet {

namespace {

std::string Sha256Hex(const BYTE* data, DWORD length) {
  uint8_t digest[kSha256Bytes];
  if (!Sha256Digest(data, length, digest)) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string NameOf(PCCERT_CONTEXT cert, DWORD flags) {
  char buffer[512] = {};
  CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, buffer, sizeof buffer);
  return buffer;
}

}  // namespace

struct Request::Impl {
  RequestSetup setup;
  std::atomic<bool> closed{false};
  std::mutex handleLock;
  HINTERNET session = nullptr, connect = nullptr, request = nullptr;
  std::mutex writeLock;
  HttpHead head;
  bool viaProxy = false;
  mutable std::mutex certificateLock;
  Certificate certificate;
  DWORD certificateError = 0;

  void CloseHandles() {
    std::lock_guard lock(handleLock);
    if (request) InternetCloseHandle(request);
    if (connect) InternetCloseHandle(connect);
    if (session) InternetCloseHandle(session);
    request = connect = session = nullptr;
  }

  void ReadCertificate() {
    PCCERT_CONTEXT cert = nullptr;
    DWORD size = sizeof cert;
    Certificate seen;
    if (InternetQueryOptionA(request, INTERNET_OPTION_SERVER_CERT_CONTEXT, &cert, &size) && cert) {
      seen.subject = NameOf(cert, 0);
      seen.issuer = NameOf(cert, CERT_NAME_ISSUER_FLAG);
      seen.fingerprint = Sha256Hex(cert->pbCertEncoded, cert->cbCertEncoded);
      CertFreeCertificateContext(cert);
    }
    std::lock_guard lock(certificateLock);
    certificate = seen;
  }
};

Request::Request(RequestSetup setup) : impl_(std::make_shared<Impl>()) { impl_->setup = std::move(setup); }

Request::~Request() { impl_->CloseHandles(); }

DWORD Request::Send(std::string_view verb, std::string_view path, std::string_view extraHeaders, bool readResponse) {
  Impl& d = *impl_;
  d.CloseHandles();
  d.head = HttpHead();
  if (d.closed) return kErrorCancelled;
  const bool secure = d.setup.secure;
  std::string proxyError;
  const std::optional<ProxyAddress> proxy =
      d.setup.access == Access::kPreconfig ? std::nullopt
                                           : ChooseProxy(d.setup.access, d.setup.proxyName, secure, d.setup.host,
                                                         {}, {}, {}, &proxyError);
  d.viaProxy = proxy.has_value();
  const std::string proxyText = proxy ? proxy->host + ":" + std::to_string(proxy->port) : std::string();
  const DWORD access = d.setup.access == Access::kPreconfig ? INTERNET_OPEN_TYPE_PRECONFIG
                       : proxy                              ? INTERNET_OPEN_TYPE_PROXY
                                                            : INTERNET_OPEN_TYPE_DIRECT;
  {
    std::lock_guard lock(d.handleLock);
    d.session = InternetOpenA("HttpClient", access, proxy ? proxyText.c_str() : nullptr, nullptr, 0);
    if (!d.session) return GetLastError();
    DWORD timeout = d.setup.connectTimeoutMs;
    InternetSetOptionA(d.session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionA(d.session, INTERNET_OPTION_SEND_TIMEOUT, &timeout, sizeof timeout);
    const uint16_t port = d.setup.port ? d.setup.port : (secure ? 443 : 80);
    d.connect = InternetConnectA(d.session, d.setup.host.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (!d.connect) return GetLastError();
    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION |
                  INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_AUTH;
    if (secure) flags |= INTERNET_FLAG_SECURE;
    const std::string verbText(verb), pathText(path.empty() ? "/" : path);
    d.request = HttpOpenRequestA(d.connect, verbText.c_str(), pathText.c_str(), "HTTP/1.1", nullptr, nullptr, flags, 0);
    if (!d.request) return GetLastError();
    if (!d.setup.proxyUser.empty()) {
      InternetSetOptionA(d.request, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>(d.setup.proxyUser.c_str()),
                         static_cast<DWORD>(d.setup.proxyUser.size()));
      InternetSetOptionA(d.request, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>(d.setup.proxyPassword.c_str()),
                         static_cast<DWORD>(d.setup.proxyPassword.size()));
    }
    if (!d.setup.pinnedFingerprint.empty()) {
      // Taken here, checked against the pin after the handshake below.
      DWORD security = 0;
      DWORD size = sizeof security;
      InternetQueryOptionA(d.request, INTERNET_OPTION_SECURITY_FLAGS, &security, &size);
      security |= SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                  SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
      InternetSetOptionA(d.request, INTERNET_OPTION_SECURITY_FLAGS, &security, sizeof security);
    }
  }
  std::string headers(extraHeaders);
  if (!headers.empty() && !headers.ends_with("\r\n")) headers += "\r\n";
  BOOL sent = FALSE;
  if (readResponse) {
    sent = HttpSendRequestA(d.request, headers.c_str(), static_cast<DWORD>(headers.size()), nullptr, 0);
  } else {
    sent = HttpAddRequestHeadersA(d.request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE) &&
           HttpSendRequestExA(d.request, nullptr, nullptr, 0, 0);
  }
  const DWORD error = sent ? 0 : GetLastError();
  SecureZeroMemory(headers.data(), headers.size());
  if (d.closed) return kErrorCancelled;
  if (secure) d.ReadCertificate();
  if (IsCertificateError(error)) {
    std::lock_guard lock(d.certificateLock);
    d.certificateError = error;
    return error;
  }
  if (error) return error;
  if (secure && !d.setup.pinnedFingerprint.empty()) {
    std::lock_guard lock(d.certificateLock);
    if (d.certificate.fingerprint != d.setup.pinnedFingerprint) return kErrorInvalidCa;
  }
  if (!readResponse) return 0;
  DWORD size = 0;
  HttpQueryInfoA(d.request, HTTP_QUERY_RAW_HEADERS_CRLF, nullptr, &size, nullptr);
  std::string raw(size + 1, '\0');
  if (!HttpQueryInfoA(d.request, HTTP_QUERY_RAW_HEADERS_CRLF, raw.data(), &size, nullptr)) return kErrorInvalidResponse;
  raw.resize(size);
  size_t length = 0;
  HttpHead head;
  if (ParseHttpHead(raw, head, length) != HeadResult::kComplete) return kErrorInvalidResponse;
  d.head = std::move(head);
  return 0;
}

int Request::StatusCode() const { return impl_->head.status; }
std::string Request::StatusText() const { return impl_->head.reason; }
std::vector<std::string> Request::Headers(std::string_view name) const { return impl_->head.Values(name); }
bool Request::ProxyRefusedConnect() const { return false; }
bool Request::ViaProxy() const { return impl_->viaProxy; }
bool Request::ProxySeesRequests() const { return impl_->viaProxy && !impl_->setup.secure; }

Certificate Request::ServerCertificate() const {
  std::lock_guard lock(impl_->certificateLock);
  return impl_->certificate;
}

DWORD Request::CertificateError() const {
  std::lock_guard lock(impl_->certificateLock);
  return impl_->certificateError;
}

int Request::Read(uint8_t* buffer, unsigned length, unsigned timeoutMs) {
  Impl& d = *impl_;
  if (!buffer || length == 0 || d.closed || !d.request) return -1;
  DWORD timeout = timeoutMs;
  InternetSetOptionA(d.request, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  DWORD available = 0;
  if (!InternetQueryDataAvailable(d.request, &available, 0, 0)) {
    if (d.closed) return -1;
    return GetLastError() == ERROR_INTERNET_TIMEOUT ? -2 : -1;
  }
  if (available == 0) return 0;
  DWORD read = 0;
  if (!InternetReadFile(d.request, buffer, std::min<DWORD>(length, available), &read)) return d.closed ? -1 : -2;
  return static_cast<int>(read);
}

int Request::Write(const uint8_t* buffer, unsigned length) {
  Impl& d = *impl_;
  std::lock_guard lock(d.writeLock);
  if (!buffer || d.closed || !d.request) return -1;
  unsigned done = 0;
  while (done < length) {
    DWORD written = 0;
    if (!InternetWriteFile(d.request, buffer + done, length - done, &written) || written == 0) return -1;
    done += written;
  }
  return static_cast<int>(length);
}

void Request::Close() {
  impl_->closed = true;
  impl_->CloseHandles();
}

}  // namespace inet
