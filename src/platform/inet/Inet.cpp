// The HTTP client stand-in on libcurl: libcurl makes the connection (name lookup, connect with
// the time-out, the CONNECT of HTTPS through a proxy with its proxy login, TLS), driven through
// its multi interface so that Close ends every wait; the HTTP heads and the endless bodies are
// ours, written and read with curl_easy_send and curl_easy_recv once the connection stands.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/inet/HttpHead.h"
#include "platform/inet/Inet.h"
#include "platform/sock/Socket.h"

namespace inet {

namespace {

using Clock = std::chrono::steady_clock;

// Requests on several threads may make their first connection together; call_once lets one of them
// initialise libcurl while the others wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Our verification runs inside OpenSSL's handshake (SSL_CTX_FUNCTION), which only the OpenSSL
// build of libcurl offers. With another TLS library no secure request is made at all.
bool CurlUsesOpenSsl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::strncmp(info->ssl_version, "OpenSSL", 7) == 0;
}

// Rounds down, so less than a millisecond left counts as none. The upper clamp lets a far
// deadline, such as the one Read uses for no time limit, fit the int that poll takes.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

DWORD MapVerifyError(long error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return kErrorCertDateInvalid;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return kErrorCertNameInvalid;
    default:
      // Unknown issuer, self-signed, a broken chain and every other failure: not trusted.
      return kErrorInvalidCa;
  }
}

// With a buffer passed in, OpenSSL allocates nothing that would have to be freed; a name too long
// for the 512 bytes is cut.
std::string NameText(const X509_NAME* name) {
  char buffer[512];
  if (!name || !X509_NAME_oneline(name, buffer, sizeof buffer)) return {};
  return buffer;
}

// Byte 0xA5 becomes "A5"; the 32 bytes of SHA-256 give 64 digits and 31 colons, 95 characters.
// Verify compares this text exactly, so a pin in lower case or without colons does not match. A
// failed digest gives an empty string, which Verify never accepts as a pin.
std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (!X509_digest(certificate, EVP_sha256(), digest, &length)) return {};
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// A colon in the host can only mean an IPv6 literal, since the port is kept apart: "::1" becomes
// "[::1]", so that a port can follow it. A host already in brackets is left as it is.
std::string HostForUrl(const std::string& host) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]";
  return host;
}

}  // namespace

struct Request::Impl {
  RequestSetup setup;
  // An eventfd that only Close writes to and that is never read back. Once signalled it stays
  // readable, so it wakes each waiting thread and every later wait too.
  int wakeFd = -1;
  std::atomic<bool> closed{false};

  // The connection; replaced by Send, used by the reading thread and the writers.
  std::mutex connectionLock;  // Send against Write
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_socket_t socket = CURL_SOCKET_BAD;
  // Bytes received while Send looked for the end of the head. Those from readAt on belong to the
  // body, and Read hands them out before it touches the socket.
  std::string readAhead;
  size_t readAt = 0;

  HttpHead head;
  bool proxyRefused = false;
  bool viaProxy = false;
  bool proxySeesRequests = false;

  // Separate from connectionLock, which Send holds through the whole connect: the certificate
  // getters need not wait for that. It covers the two fields below, written by Verify during the
  // handshake.
  mutable std::mutex certificateLock;
  Certificate certificate;
  DWORD certificateError = 0;
  std::string verifyHost;  // what the certificate must name

  ~Impl() {
    Drop();
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // The order matters to libcurl: the easy handle leaves the multi handle before either is cleaned
  // up. Drop can run twice or on a half-built connection, since the pointers are checked and then
  // cleared. The socket belongs to libcurl and is only forgotten here.
  void Drop() {
    if (easy) {
      if (multi) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
    socket = CURL_SOCKET_BAD;
    readAhead.clear();
    readAt = 0;
  }

  // Ready for the events, woken by Close, or out of time.
  enum class Wait { kReady, kTimedOut, kWoken };
  Wait WaitFor(short events, int timeoutMs) {
    pollfd fds[2] = {{socket, events, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      // Close sets the flag before it signals wakeFd, so a Close that falls between this check and
      // the poll still ends the poll.
      if (closed) return Wait::kWoken;
      const int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (closed || (fds[1].revents & POLLIN)) return Wait::kWoken;
      if (n == 0) return Wait::kTimedOut;
      // An error or hang-up on the socket also counts as ready; the next curl call then reports
      // what happened.
      return Wait::kReady;
    }
  }

  // libcurl calls this while curl_multi_perform runs in Connect, before the handshake starts. Any
  // result but CURLE_OK ends the connection attempt; a bad CA file, for example, comes out of
  // Connect as kErrorSecureFailure.
  static CURLcode OnSslContext(CURL*, void* sslContext, void* self) {
    auto* impl = static_cast<Impl*>(self);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    // libcurl's own checks of the peer are off (see Connect): all verification is here, in one
    // place that sees every error and the certificate that caused it.
    if (const char* extra = std::getenv("TQ_CA_FILE"); extra && *extra) {
      // Adds to the authorities already loaded in the context; it does not replace them.
      if (SSL_CTX_load_verify_locations(context, extra, nullptr) != 1) return CURLE_SSL_CACERT_BADFILE;
    }
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    in6_addr v6{};
    in_addr v4{};
    const std::string& host = impl->verifyHost;
    // An address must be matched against the certificate's IP entries and a name against its DNS
    // names, and OpenSSL has a separate setter for each. Parsing the host as IPv4 and then as IPv6
    // tells which one applies.
    const bool literal =
        inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    if ((literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())) != 1)
      return CURLE_SSL_CONNECT_ERROR;
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // This callback replaces OpenSSL's whole chain check, so Verify has to run X509_verify_cert
    // itself. The host set on param above is checked within that call.
    SSL_CTX_set_cert_verify_callback(context, &Impl::Verify, impl);
    return CURLE_OK;
  }

  // Runs during the handshake on the thread that is in Send. It returns 1 to go on and 0 to
  // refuse. The certificate and the mapped error are stored before the pin is looked at, so the
  // caller can show a refused certificate and offer its fingerprint for pinning.
  static int Verify(X509_STORE_CTX* store, void* self) {
    auto* impl = static_cast<Impl*>(self);
    const int ok = X509_verify_cert(store);
    const long error = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(store);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    Certificate seen;
    if (leaf) {
      seen.subject = NameText(X509_get_subject_name(leaf));
      seen.issuer = NameText(X509_get_issuer_name(leaf));
      seen.fingerprint = Fingerprint(leaf);
    }
    // Only 1 is success; X509_verify_cert may also return a negative number. MapVerifyError never
    // gives 0, so a failed check always leaves a non-zero error.
    const DWORD mapped = ok == 1 ? 0 : MapVerifyError(error);
    {
      std::lock_guard lock(impl->certificateLock);
      impl->certificate = seen;
      impl->certificateError = mapped;
    }
    if (ok == 1) return 1;
    // Both texts must be non-empty: otherwise a digest that failed would equal a pin that was
    // never set.
    const bool pinned = !impl->setup.pinnedFingerprint.empty() && !seen.fingerprint.empty() &&
                        seen.fingerprint == impl->setup.pinnedFingerprint;
    if (leaf && pinned) {
      // libcurl reads the verify result again after the handshake, so returning 1 is not enough:
      // the stored error has to be cleared as well.
      X509_STORE_CTX_set_error(store, X509_V_OK);
      return 1;
    }
    return 0;
  }

  // Runs under Send's connectionLock, after Drop. It returns 0 in two cases: the connection stands
  // and socket is set, or the proxy refused the CONNECT and proxyRefused is set. The caller has to
  // check proxyRefused before it writes anything. On an error the handles stay until the next
  // Drop.
  DWORD Connect(std::string& hostHeader) {
    GlobalInit();
    const bool secure = setup.secure;
    const uint16_t port = setup.port ? setup.port : (secure ? 443 : 80);
    std::string proxyError;
    const std::optional<ProxyAddress> proxy =
        ChooseProxy(setup.access, setup.proxyName, secure, setup.host, &proxyError);
    // A proxy setting that cannot be parsed stops the request; going direct instead would bypass a
    // proxy the user asked for.
    if (!proxy && !proxyError.empty()) return kErrorNameNotResolved;
    viaProxy = proxy.has_value();
    proxySeesRequests = viaProxy && !secure;
    const bool defaultPort = port == (secure ? 443 : 80);
    // The port is named only when it is not the scheme's own: 443 with TLS gives "host", 8443
    // gives "host:8443". Send uses the same text for the absolute form.
    hostHeader = HostForUrl(setup.host) + (defaultPort ? "" : ":" + std::to_string(port));

    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) return kErrorCannotConnect;
    std::string url;
    if (proxySeesRequests) {
      // The proxy gets our request in absolute form: libcurl only connects to it.
      url = "http://" + HostForUrl(proxy->host) + ":" + std::to_string(proxy->port) + "/";
    } else {
      url = std::string(secure ? "https://" : "http://") + HostForUrl(setup.host) + ":" + std::to_string(port) + "/";
    }
    // CONNECT_ONLY makes libcurl stop once the connection, any tunnel and the TLS handshake are
    // done, and leaves the stream to curl_easy_send and curl_easy_recv. NOSIGNAL keeps it from
    // using signals for time-outs, which would not suit a process with threads.
    bool ok = curl_easy_setopt(easy, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(setup.connectTimeoutMs)) ==
                  CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
    if (secure && proxy) {
      const std::string proxyUrl = "http://" + HostForUrl(proxy->host) + ":" + std::to_string(proxy->port);
      ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
      if (!setup.proxyUser.empty()) {
        // More than one method: libcurl asks first and answers only the challenge the proxy
        // makes, Digest before Basic.
        ok = ok &&
             curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST)) ==
                 CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, setup.proxyUser.c_str()) == CURLE_OK &&
             curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, setup.proxyPassword.c_str()) == CURLE_OK;
      }
    } else {
      // Never the environment's proxy behind our back: the choice above is the only one.
      ok = ok && curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK;
    }
    if (secure) {
      if (!CurlUsesOpenSsl()) return kErrorSecureFailure;
      verifyHost = setup.host;
      // The peer is verified in OnSslContext (chain, dates, host name, the pin); libcurl's own
      // host check would stop a pinned certificate before ours could take it. A resumed session
      // would skip the verification: none are kept.
      ok = ok && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &Impl::OnSslContext) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK;
    }
    if (!ok) return secure ? kErrorSecureFailure : kErrorCannotConnect;
    {
      // Clears what an earlier connection left, so that the check of certificateError below sees
      // only this handshake.
      std::lock_guard lock(certificateLock);
      certificate = Certificate();
      certificateError = 0;
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return kErrorCannotConnect;

    // libcurl bounds the connect itself; this deadline only guards against a stuck loop.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(setup.connectTimeoutMs + 1000);
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
      if (closed) return kErrorCancelled;
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) return kErrorCannotConnect;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE) {
          result = message->data.result;
          done = true;
        }
      }
      if (done) break;
      if (RemainingMs(deadline) == 0) return kErrorTimeout;
      // Without this extra descriptor Close would go unnoticed until the poll ran out, up to a
      // second later. The flag itself is read at the top of the loop.
      curl_waitfd wake{wakeFd, CURL_WAIT_POLLIN, 0};
      if (curl_multi_poll(multi, &wake, 1, std::min(RemainingMs(deadline), 1000), nullptr) != CURLM_OK)
        return kErrorCannotConnect;
    }
    if (closed) return kErrorCancelled;
    if (result != CURLE_OK) {
      {
        std::lock_guard lock(certificateLock);
        // Looked at before the curl code, which says only that TLS failed; Verify has stored
        // whether the date, the name or the issuer was at fault.
        if (certificateError) return certificateError;
      }
      long connectCode = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      // With a 407, for instance, Connect and Send both return 0, StatusCode gives 407 and
      // ProxyRefusedConnect is true.
      if (connectCode >= 300) {
        // Only the proxy answers a CONNECT: a refusal is the proxy's, whatever its status.
        proxyRefused = true;
        head = HttpHead();
        head.status = static_cast<int>(connectCode);
        head.reason = "the proxy refused the CONNECT";
        return 0;
      }
      switch (result) {
        case CURLE_OPERATION_TIMEDOUT: return kErrorTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return kErrorNameNotResolved;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM: return kErrorSecureFailure;
        default: return kErrorCannotConnect;
      }
    }
    // WaitFor polls this socket directly, because the multi handle no longer drives the connection
    // from here on.
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
      return kErrorCannotConnect;
    return 0;
  }

  // One receive: > 0, 0 peer closed, -2 time-out, -1 failed or closed.
  int Receive(uint8_t* buffer, size_t length, Clock::time_point deadline) {
    for (;;) {
      if (closed || !easy) return -1;
      size_t n = 0;
      // Receives before it waits: the TLS layer may already hold decrypted bytes that poll cannot
      // see on the socket. The reverse happens too, a readable socket with only part of a TLS
      // record, which gives CURLE_AGAIN and another wait with whatever time is left.
      const CURLcode r = curl_easy_recv(easy, buffer, length, &n);
      if (r == CURLE_OK) return static_cast<int>(n);
      if (r != CURLE_AGAIN) return -1;
      switch (WaitFor(POLLIN, RemainingMs(deadline))) {
        case Wait::kTimedOut: return -2;
        case Wait::kWoken: return -1;
        case Wait::kReady: break;
      }
    }
  }

  // One deadline covers the whole buffer, however many partial sends it takes. The caller holds
  // connectionLock, so no other write can get in between. After a failure part of the data may
  // already have gone out, and the count is not reported.
  bool SendAll(const uint8_t* data, size_t length) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(setup.connectTimeoutMs);
    while (length > 0) {
      if (closed || !easy) return false;
      size_t n = 0;
      const CURLcode r = curl_easy_send(easy, data, length, &n);
      if (r == CURLE_OK) {
        data += n;
        length -= n;
        continue;
      }
      if (r != CURLE_AGAIN) return false;
      if (WaitFor(POLLOUT, RemainingMs(deadline)) != Wait::kReady) return false;
    }
    return true;
  }
};

Request::Request(RequestSetup setup) : impl_(std::make_shared<Impl>()) {
  impl_->setup = std::move(setup);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Request::~Request() = default;

DWORD Request::Send(std::string_view verb, std::string_view path, std::string_view extraHeaders, bool readResponse) {
  Impl& d = *impl_;
  // Held until the response head is in, so a Write from another thread waits and cannot put body
  // bytes before or inside the request head.
  std::lock_guard lock(d.connectionLock);
  d.Drop();
  d.head = HttpHead();
  d.proxyRefused = false;
  // Checked after the reset, so a closed Request also shows no status from an earlier response.
  if (d.closed) return kErrorCancelled;
  if (d.wakeFd < 0) return kErrorCannotConnect;
  std::string hostHeader;
  if (const DWORD error = d.Connect(hostHeader)) return error;
  if (d.proxyRefused) return 0;

  std::string text;
  text.reserve(256 + extraHeaders.size());
  text.append(verb).append(" ");
  if (d.proxySeesRequests) text.append("http://").append(hostHeader);
  text.append(path.empty() ? "/" : path).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(hostHeader).append("\r\n");
  text.append("User-Agent: HttpClient\r\n");
  text.append("Pragma: no-cache\r\nCache-Control: no-cache\r\n");
  text.append(d.proxySeesRequests ? "Proxy-Connection: Keep-Alive\r\n" : "Connection: Keep-Alive\r\n");
  text.append(extraHeaders);
  // Supplies a missing line end, but adds nothing when there are no extra headers: a CRLF there
  // would already be the blank line and end the head too early.
  if (!extraHeaders.empty() && !extraHeaders.ends_with("\r\n")) text.append("\r\n");
  text.append("\r\n");
  // The result is kept and not acted on yet, so that the text is wiped whether or not the send
  // worked.
  const bool sent = d.SendAll(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // The head may carry an Authorization line.
  credui::WipeMemory(text.data(), text.size());
  if (!sent) return d.closed ? kErrorCancelled : kErrorConnectionAborted;
  if (!readResponse) return 0;

  // A fresh allowance, counted from the end of the send; connecting and sending each had their
  // own.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(d.setup.connectTimeoutMs);
  uint8_t chunk[4096];
  for (;;) {
    size_t headLength = 0;
    HttpHead head;
    // Parses everything received so far again on each round, into a local head, so StatusCode
    // stays 0 until a complete head is moved into d.head.
    switch (ParseHttpHead(d.readAhead, head, headLength)) {
      case HeadResult::kComplete:
        d.head = std::move(head);
        // The same receive may have brought body bytes. With a head of 120 bytes in a first chunk
        // of 4096, Read gives out the other 3976 before it receives more.
        d.readAt = headLength;
        return 0;
      case HeadResult::kNeedMore:
        break;
      case HeadResult::kTooLarge:
      case HeadResult::kMalformed:
        return kErrorInvalidResponse;
    }
    const int n = d.Receive(chunk, sizeof chunk, deadline);
    if (n == -2) return kErrorTimeout;
    // Nothing at all from the peer counts as an aborted connection; a head that breaks off midway
    // is an invalid response.
    if (n <= 0) return d.closed ? kErrorCancelled : (d.readAhead.empty() ? kErrorConnectionAborted : kErrorInvalidResponse);
    d.readAhead.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
  }
}

int Request::StatusCode() const { return impl_->head.status; }
std::string Request::StatusText() const { return impl_->head.reason; }
std::vector<std::string> Request::Headers(std::string_view name) const { return impl_->head.Values(name); }
bool Request::ProxyRefusedConnect() const { return impl_->proxyRefused; }
bool Request::ViaProxy() const { return impl_->viaProxy; }
bool Request::ProxySeesRequests() const { return impl_->proxySeesRequests; }

Certificate Request::ServerCertificate() const {
  std::lock_guard lock(impl_->certificateLock);
  return impl_->certificate;
}

DWORD Request::CertificateError() const {
  std::lock_guard lock(impl_->certificateLock);
  return impl_->certificateError;
}

// Takes no lock, so a long wait for body bytes does not hold up Write; it relies on there being
// one reading thread, which also must not overlap a Send. After a Send without readResponse the
// response head comes through here as plain bytes.
int Request::Read(uint8_t* buffer, unsigned length, unsigned timeoutMs) {
  Impl& d = *impl_;
  if (!buffer || length == 0 || d.closed) return -1;
  if (d.readAt < d.readAhead.size()) {
    // Gives what is buffered, even if that is less than length, and does not wait for more: 10
    // bytes left and a length of 100 return 10.
    const size_t n = std::min<size_t>(length, d.readAhead.size() - d.readAt);
    std::memcpy(buffer, d.readAhead.data() + d.readAt, n);
    d.readAt += n;
    if (d.readAt == d.readAhead.size()) {
      d.readAhead.clear();
      d.readAt = 0;
    }
    return static_cast<int>(n);
  }
  const Clock::time_point deadline = timeoutMs == 0xFFFFFFFFu
                                         ? Clock::time_point::max()
                                         : Clock::now() + std::chrono::milliseconds(timeoutMs);
  return d.Receive(buffer, length, deadline);
}

int Request::Write(const uint8_t* buffer, unsigned length) {
  Impl& d = *impl_;
  std::lock_guard lock(d.connectionLock);
  if (!buffer || d.closed) return -1;
  return d.SendAll(buffer, length) ? static_cast<int>(length) : -1;
}

// Does not take connectionLock, since Send or Write may hold it for the very wait that has to end.
// It frees nothing either, because another thread may be inside a curl call; the handles go with
// the next Drop.
void Request::Close() {
  Impl& d = *impl_;
  d.closed = true;
  if (d.wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(d.wakeFd, &one, sizeof one);
  }
}

}  // namespace inet
