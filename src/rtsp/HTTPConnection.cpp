/*
 * Carries RTSP over two HTTP requests: a GET whose answer is the incoming stream and a POST whose
 * body is the outgoing text. Channel 0 opens the GET inside Connect, working through certificate,
 * proxy and login refusals; on another channel Connect only marks the POST as due and the first
 * Write opens it. What the GET learned (accepted fingerprint, proxy challenges, login scheme)
 * reaches the POST through the shared TunnelPair, so the GET must have succeeded before the first
 * Write. requestLock_ guards the swapping and closing of the request, writeLock_ orders writers,
 * and streamLock_ admits one ReadStream at a time. Close sets closing_, which the other operations
 * check.
 */
#include "rtsp/HTTPConnection.h"

#include <cstring>
#include <utility>

#include "log/Log.h"
#include "net/NetContext.h"
#include "session/Rc.h"
#include "session/Redact.h"

namespace {

constexpr int kMaxGetRounds = 16;  // certificate, proxy and server answers together

std::string SafeText(std::string_view text) {
  char buf[256];
  return LogSafe(RedactAddress(text).c_str(), buf, sizeof buf);
}

// Overwrites the text of a header block or credential once it has gone out.
struct WipeOnExit {
  // Held by reference, so the string must be declared before its guard and outlive it.
  std::string& text;
  ~WipeOnExit() { credui::WipeString(text); }
};

// The first realm found across the values, in header order; empty when no challenge names one.
std::string RealmOf(const std::vector<std::string>& challenges) {
  for (const std::string& value : challenges) {
    for (const AuthChallenge& challenge : ParseChallenges(value)) {
      if (const std::string* realm = challenge.Param("realm")) return *realm;
    }
  }
  return {};
}

}  // namespace

// The GET and the POST learn from each other only when both setups carry the same pair; without
// one, the connection gets a pair of its own. The authenticator may be null, in which case a 401
// is final.
HTTPConnection::HTTPConnection(const TunnelSetup& setup, HTTPTunnelOptions options)
    : resources_(setup.resources),
      cookie_(setup.cookie),
      cookieText_(std::to_string(setup.cookie)),
      secure_(setup.secure),
      auth_(setup.authenticator),
      pair_(setup.pair ? setup.pair : std::make_shared<TunnelPair>()),
      allowPrompts_((setup.connectFlags & 0x1u) != 0),
      noCertificatePrompt_((setup.connectFlags & 0x8u) != 0),
      ignoreCertificateErrors_((setup.connectFlags & 0x10u) != 0),
      options_(options) {
  if (!resources_) {
    ownResources_ = std::make_unique<Rc>();
    resources_ = ownResources_.get();
  }
}

HTTPConnection::~HTTPConnection() { Close(); }

std::unique_ptr<inet::Request> HTTPConnection::MakeRequest(const std::string& pinned) const {
  inet::RequestSetup setup;
  setup.secure = secure_;
  setup.host = context_->host;
  // Applies to an explicit 80 as well, because the two cases look alike by the time they get here.
  int32_t port = context_->port;
  // An RTSP address without a port reads as 80; HTTPS listens on 443 unless told otherwise.
  if (secure_ && (port == 0 || port == 80)) port = 443;
  // An out-of-range port becomes 0 instead of being cut to 16 bits, where 65616 would turn into
  // 80.
  setup.port = static_cast<uint16_t>(port > 0 && port <= 65535 ? port : 0);
  // The system proxy setting wins over a proxy named in the context.
  if (context_->useSystemProxy) setup.access = inet::Access::kPreconfig;
  else if (!context_->proxyName.empty()) setup.access = inet::Access::kProxy;
  else setup.access = inet::Access::kDirect;
  setup.proxyName = context_->proxyName;
  setup.proxyUser = context_->proxyUser;
  setup.proxyPassword = context_->proxyPassword;
  setup.connectTimeoutMs = context_->connectTimeoutMs;
  setup.pinnedFingerprint = pinned;
  return std::make_unique<inet::Request>(std::move(setup));
}

// Replaces the request and closes the previous one outside the lock. Close sets closing_ before it
// takes the lock, so either Close finds the new request or this method sees closing_ and closes it
// here; neither order leaves one open. On channel 0 get_ follows along, since the read methods use
// that pointer.
void HTTPConnection::SetRequest(std::unique_ptr<inet::Request> request) {
  std::unique_ptr<inet::Request> old;
  {
    std::lock_guard lock(requestLock_);
    old = std::move(request_);
    request_ = std::move(request);
    if (channel_ == 0) get_ = request_.get();
    if (closing_ && request_) request_->Close();
  }
  if (old) old->Close();
}

// The pointer stays owned by request_ and is good only until the next SetRequest, so fetch it
// again after each replacement.
inet::Request* HTTPConnection::CurrentRequest() {
  std::lock_guard lock(requestLock_);
  return request_.get();
}

std::string HTTPConnection::RequestUri() const {
  // What a proxy that reads the request sees, and so what its Digest answer names.
  const bool defaultPort = context_->port == 0 || context_->port == 80;
  return "http://" + context_->host + (defaultPort ? "" : ":" + std::to_string(context_->port)) + context_->path;
}

// True on a channel other than 0 says only that a POST is due, not that the server was reached;
// its failures surface in Write.
bool HTTPConnection::Connect(NetContext* context, unsigned channel) {
  if (!context || context->path.empty() || closing_) return false;
  context_ = context;
  channel_ = channel;
  if (channel != 0) {
    // The POST opens with the first write; a second connect replaces the one open now.
    std::lock_guard write(writeLock_);
    SetRequest(nullptr);
    postPending_ = true;
    return true;
  }
  return ConnectGet();
}

// Decides whether a certificate that failed verification may be used. One without a fingerprint is
// refused even when errors are ignored, because acceptance works by pinning the fingerprint. After
// that the ignore flag outranks the no-prompt flag, and only then is the user asked, with cancel_
// passed along so that Close reaches the question.
bool HTTPConnection::TakeCertificate(DWORD error, const inet::Certificate& certificate) {
  static constexpr const char* kLabel = "HTTPConnection::Connect";
  const std::string server = SafeText(context_->host) + ":" + std::to_string(secure_ && (context_->port == 0 || context_->port == 80) ? 443 : context_->port);
  if (certificate.fingerprint.empty()) return false;
  if (ignoreCertificateErrors_) {
    TQLOG_INFO(0, kLabel,
               "WARNING: the certificate of %s failed verification (%s) and is taken because certificate errors "
               "are ignored; SHA-256 %s",
               server.c_str(), inet::ErrorText(error), certificate.fingerprint.c_str());
    return true;
  }
  TQLOG_ERROR(0, kLabel, "The certificate of %s failed verification: %s", server.c_str(), inet::ErrorText(error));
  if (noCertificatePrompt_) return false;
  credui::CertificateQuestion question;
  question.server = server;
  question.error = error;
  question.subject = certificate.subject;
  question.issuer = certificate.issuer;
  question.fingerprint = certificate.fingerprint;
  const bool accepted = credui::AskUntrustedCertificate(question, cancel_) == ERROR_SUCCESS;
  if (accepted) {
    TQLOG_INFO(0, kLabel, "The user accepted the certificate of %s, SHA-256 %s", server.c_str(),
               certificate.fingerprint.c_str());
  }
  return accepted;
}

// An empty result means there is nothing to answer with. proxyAuth_ is separate from auth_, so
// proxy challenges leave the server's nonce and count alone. Both remaining outcomes lead to an
// answer from the context's proxy login; no prompt is shown for the proxy.
std::string HTTPConnection::ProxyAuthorization(std::string_view method, const std::vector<std::string>& challenges) {
  if (challenges.empty() || context_->proxyUser.empty()) return {};
  const Authenticator::Next next = proxyAuth_.OnChallenge(challenges, context_->httpFlagA);
  if (next == Authenticator::Next::kBasicRefused || next == Authenticator::Next::kGiveUp) return {};
  return proxyAuth_.AuthorizationFor(method, RequestUri(), context_->proxyUser, context_->proxyPassword.View());
}

// Each round sends one GET and either finishes or prepares the next. Both authorization lines
// persist between rounds, so a proxy and a server that each ask for a login take three: 407, then
// 401 with the proxy line sent, then 200 with both. On failure context.lastStatus holds the
// reason, or stays 0 when the request itself failed without a certificate error.
bool HTTPConnection::ConnectGet() {
  static constexpr const char* kLabel = "HTTPConnection::Connect";
  NetContext& context = *context_;
  context.lastStatus = 0;
  SetRequest(MakeRequest({}));
  int count401 = 0;
  int count407 = 0;
  int prompts = 0;
  std::string authorization;       // "Authorization: ...\r\n" once asked for
  std::string proxyAuthorization;  // "Proxy-Authorization: ...\r\n"
  WipeOnExit wipeA{authorization};
  WipeOnExit wipeP{proxyAuthorization};
  std::string proxyRealm;
  bool pinned = false;
  for (int round = 0; round < kMaxGetRounds; ++round) {
    // Fetched anew in each round, since accepting a certificate replaces the request.
    inet::Request* get = CurrentRequest();
    if (!get || closing_) return false;
    std::string headers = "x-sessioncookie:" + cookieText_ + "\r\nAccept: application/x-rtsp-tunnelled\r\n";
    headers += proxyAuthorization;
    headers += authorization;
    WipeOnExit wipeH{headers};
    const DWORD error = get->Send("GET", context.path, headers, true);
    lastError_ = error;
    if (inet::IsCertificateError(error)) {
      const inet::Certificate certificate = get->ServerCertificate();
      // A certificate once taken that fails again is another one: refused.
      if (pinned || !TakeCertificate(error, certificate)) {
        context.lastStatus = kUntrustedCertificate;
        return false;
      }
      {
        std::lock_guard lock(pair_->lock);
        pair_->acceptedFingerprint = certificate.fingerprint;
      }
      pinned = true;
      // The retry needs a new request because the fingerprint is fixed when a request is built.
      SetRequest(MakeRequest(certificate.fingerprint));
      continue;
    }
    if (error != 0) {
      if (!closing_) {
        TQLOG_ERROR(0, "", "HttpQueryInfo fail %s", inet::ErrorText(error));
        TQLOG_ERROR(0, "StartConnectThread", "HttpSendRequest fail, e=%d", static_cast<int>(error));
      }
      return false;
    }
    const int status = get->StatusCode();
    const std::vector<std::string> serverChallenges = get->Headers("WWW-Authenticate");
    // With proxyRefusalAs401 set, a 401 counts as the proxy's when proxy credentials were already
    // sent and the realm is the one the proxy named. The realm must not be empty, or two
    // challenges without a realm would match.
    const bool proxyRefusal = get->ProxyRefusedConnect() ||
                              (options_.proxyRefusalAs401 && status == 401 && !proxyAuthorization.empty() &&
                               !proxyRealm.empty() && RealmOf(serverChallenges) == proxyRealm);
    if (status == 407 || proxyRefusal) {
      ++count407;
      const std::vector<std::string> challenges = get->Headers("Proxy-Authenticate");
      std::string value;
      // Only the first 407 is answered: a second one means the login just sent was refused. A
      // refused CONNECT is not answered here either, so value stays empty and the attempt ends.
      if (!get->ProxyRefusedConnect() && count407 == 1 && status == 407) {
        value = ProxyAuthorization("GET", challenges);
      }
      if (value.empty()) {
        TQLOG_ERROR(0, kLabel, "The proxy refused the connection (%d)%s", status,
                    context.proxyUser.empty() ? ": it asks for a login and none was given" : ": wrong login");
        context.lastStatus = 407;
        return false;
      }
      proxyRealm = RealmOf(challenges);
      {
        std::lock_guard lock(pair_->lock);
        // The POST works out its own answer from these, since a Digest answer covers the method.
        pair_->proxyChallenges = challenges;
      }
      credui::WipeString(proxyAuthorization);
      proxyAuthorization = "Proxy-Authorization: " + value + "\r\n";
      credui::WipeString(value);
      continue;
    }
    if (status == 401) {
      ++count401;
      if (!auth_) {
        context.lastStatus = 401;
        return false;
      }
      const Authenticator::Next next = auth_->OnChallenge(serverChallenges, context.httpFlagA);
      if (next == Authenticator::Next::kBasicRefused) {
        context.lastStatus = kBasicRefused;
        return false;
      }
      if (next == Authenticator::Next::kGiveUp) {
        TQLOG_INFO(0, "", "acc denied");
        context.lastStatus = 401;
        return false;
      }
      if (next == Authenticator::Next::kAskCredentials) {
        // Stored credentials once, then the prompt (when prompts are allowed).
        NetContext promptContext = context;
        // Cleared in the copy only, so the caller's connectFlags keep their value.
        if (!allowPrompts_) promptContext.connectFlags &= ~0x1u;
        const int32_t result = LoginPrompt(promptContext, prompts, auth_->GetRealm(), *resources_, cancel_);
        // Copied back before the result is checked: LoginPrompt empties the credentials on cancel
        // or after the last attempt, and the context must show that too.
        context.userName = promptContext.userName;
        context.password = promptContext.password;
        context.credentialsEntered = promptContext.credentialsEntered;
        if (result != 0) {
          TQLOG_INFO(0, "", "acc denied");
          context.lastStatus = 401;
          return false;
        }
        // Counts only the rounds that went through LoginPrompt, so a re-send for a stale nonce
        // uses up no attempt.
        ++prompts;
      }
      std::string value = auth_->AuthorizationFor("GET", context.path, context.userName, context.password.View());
      if (value.empty()) {
        TQLOG_INFO(0, kLabel, "The credentials cannot be sent in a header");
        context.lastStatus = 401;
        return false;
      }
      {
        std::lock_guard lock(pair_->lock);
        // Tells the POST that the GET was challenged; while it is kNone, no password goes out with
        // the POST.
        pair_->getScheme = auth_->GetScheme();
      }
      credui::WipeString(authorization);
      authorization = "Authorization: " + value + "\r\n";
      credui::WipeString(value);
      continue;
    }
    context.lastStatus = static_cast<uint32_t>(status);
    // Any answer that gets here settles the Digest uri form, even a 404, because the login itself
    // was not refused. The stored credentials are confirmed as good only on 200.
    if (!authorization.empty() && auth_) {
      auth_->OnAccepted();
      credui::CredUIConfirmCredentials(CredentialTarget(context.host, context.port, auth_->GetRealm()), status == 200);
      const std::string info = get->Headers("Authentication-Info").empty() ? std::string()
                                                                           : get->Headers("Authentication-Info")[0];
      // A 200 is not enough: when the server sends a proof that does not match our password, the
      // tunnel is given up and reported as 401.
      if (status == 200 && !auth_->CheckAuthenticationInfo(info, context.userName, context.password.View())) {
        TQLOG_INFO(0, kLabel, "The server's Authentication-Info does not match our credentials: the tunnel is closed");
        context.lastStatus = 401;
        return false;
      }
    }
    if (status != 200) {
      TQLOG_ERROR(0, kLabel, "The tunnel's GET was answered %d %s", status, SafeText(get->StatusText()).c_str());
      return false;
    }
    return true;
  }
  // The rounds ran out without a final answer, which is reported as a refused login.
  context.lastStatus = 401;
  return false;
}

// Opens a POST in place of any earlier one. mayUseAuthenticator is true for the first and false
// for a replacement made in the middle of writing, which must not touch the shared authenticator
// and uses the answer kept in spareAuthorization_.
bool HTTPConnection::OpenPost(bool mayUseAuthenticator) {
  static constexpr const char* kLabel = "HTTPConnection::Write";
  if (!context_ || context_->path.empty()) return false;
  std::string pinned;
  int32_t scheme = 0;
  std::vector<std::string> proxyChallenges;
  {
    std::lock_guard lock(pair_->lock);
    pinned = pair_->acceptedFingerprint;
    scheme = pair_->getScheme;
    proxyChallenges = pair_->proxyChallenges;
  }
  SetRequest(MakeRequest(pinned));
  inet::Request* post = CurrentRequest();
  if (!post) return false;
  std::string headers = "Content-Type: application/x-rtsp-tunnelled\r\nx-sessioncookie:" + cookieText_ +
                        "\r\nContent-Length: 32767 \r\n";
  WipeOnExit wipeH{headers};
  if (std::string proxy = ProxyAuthorization("POST", proxyChallenges); !proxy.empty()) {
    headers += "Proxy-Authorization: " + proxy + "\r\n";
    credui::WipeString(proxy);
  }
  // Credentials only where the GET was asked for them.
  if (scheme != Authenticator::kNone) {
    std::string value;
    if (mayUseAuthenticator && auth_) {
      value = auth_->AuthorizationFor("POST", context_->path, context_->userName, context_->password.View());
      // Through a proxy the POST may be replaced on the writer's thread: its answer is made now.
      std::string spare = auth_->AuthorizationFor("POST", context_->path, context_->userName, context_->password.View());
      spareAuthorization_ = credui::Secret(spare);
      credui::WipeString(spare);
    } else if (!spareAuthorization_.empty()) {
      value = std::string(spareAuthorization_.View());
      // Used once, since a Digest answer sent again would repeat its nonce count.
      spareAuthorization_.Clear();
    } else {
      TQLOG_ERROR(0, kLabel, "A new POST goes without credentials: none were kept for it");
    }
    if (!value.empty()) headers += "Authorization: " + value + "\r\n";
    credui::WipeString(value);
  }
  const DWORD error = post->Send("POST", context_->path, headers, false);
  if (error != 0) {
    // Verified as the GET was; a failure is final, never a retry with less checking.
    TQLOG_ERROR(0, kLabel, "The tunnel's POST could not be opened: %s", inet::ErrorText(error));
    return false;
  }
  // Reached only on success. When the first POST fails, postPending_ stays set and the next Write
  // tries to open it again.
  proxySeesRequests_ = post->ProxySeesRequests();
  postBytes_ = 0;
  postPending_ = false;
  ++postsOpened_;
  return true;
}

// Returns the count written, which is less than length when a zero byte cuts the text: ten bytes
// with a zero at index 4 return 4. Callers should not take a smaller positive count for a failure.
int HTTPConnection::Write(const uint8_t* buffer, unsigned length) {
  static constexpr const char* kLabel = "HTTPConnection::Write";
  if (!buffer || closing_) return -1;
  // The body is text: never past a zero byte.
  const void* zero = std::memchr(buffer, 0, length);
  if (zero) length = static_cast<unsigned>(static_cast<const uint8_t*>(zero) - buffer);
  std::lock_guard write(writeLock_);
  // Checked again because Close may have run while this thread waited for the lock.
  if (closing_) return -1;
  if (postPending_ && !OpenPost(true)) return -1;
  const uint64_t budget = std::min<uint64_t>(options_.postBudget, kDeclaredPostLength);
  // A message moves whole to the new POST, never split: with a budget of 32767 and 32700 bytes
  // sent, 100 more would make 32800, so the new POST takes all 100. The test for postBytes_ above
  // 0 keeps a message larger than the budget from replacing a POST that is still empty.
  if (proxySeesRequests_ && postBytes_ > 0 && postBytes_ + length > budget) {
    // The proxy would read what follows the declared length as a new request.
    TQLOG_INFO(0, kLabel, "The POST's %u bytes are nearly spent: a new POST takes over", static_cast<unsigned>(budget));
    if (!OpenPost(false)) return -1;
  }
  inet::Request* post = CurrentRequest();
  const int written = post ? post->Write(buffer, length) : -1;
  // A partial write counts as failure, since the server would be left with a broken message.
  if (written != static_cast<int>(length)) {
    if (!closing_) TQLOG_ERROR(0, kLabel, "Write error: 0x%X", static_cast<unsigned>(inet::kErrorConnectionAborted));
    return -1;
  }
  postBytes_ += length;
  return written;
}

// Waits up to the context's connect timeout; the third argument is ignored. End of stream becomes
// -1 and a timeout passes through as -2. Unlike ReadStream, it leaves the tunnel open in both
// cases.
int HTTPConnection::Read(uint8_t* buffer, unsigned length, unsigned) {
  if (!buffer || length == 0) return -1;
  inet::Request* get = get_;
  if (!get || !context_) {
    TQLOG_ERROR(0, "get data", "client not initialized");
    return -1;
  }
  const int n = get->Read(buffer, length, context_->connectTimeoutMs);
  if (n == 0) {
    TQLOG_INFO(0, "ReadThread", "ReadThread 4");
    return -1;
  }
  if (n == -2) TQLOG_INFO(0, "ReadThread", "Timeout");
  return n;
}

int HTTPConnection::ReadStream(uint8_t* buffer, unsigned length, unsigned timeoutMs) {
  static constexpr const char* kLabel = "HTTPConnection::ReadStream";
  if (!buffer || length == 0) return -1;
  inet::Request* get = get_;
  if (!get) {
    TQLOG_ERROR(0, kLabel, "client not initialized in HTTPConnection::Read, call OpenURL first");
    return -1;
  }
  // A second reader gets -1 at once instead of waiting, so the bytes of the stream are not shared
  // out between two threads.
  std::unique_lock stream(streamLock_, std::try_to_lock);
  if (!stream.owns_lock() || closing_) return -1;
  const int n = get->Read(buffer, length, timeoutMs);
  if (n > 0) return n;
  if (n == 0) {
    // The server closed the stream: final, also while paused (no reader may spin on it).
    TQLOG_INFO(0, kLabel, "The server closed the tunnel");
    Close();
    return -1;
  }
  if (n == IConnection::kReadTimeout) {
    // Silence is expected while paused, so the timeout is reported and the tunnel stays open.
    // Otherwise it closes the tunnel but still returns the timeout code, which lets the caller
    // tell it from a closed stream.
    if (paused_) return n;
    TQLOG_ERROR(0, kLabel, "TIMEOUT IN ReadStream");
    Close();
    return n;
  }
  return -1;
}

// May run while another thread reads, writes or waits in a prompt. closing_ comes first so that
// SetRequest cannot install an open request afterwards, and cancel_ fires before the lock is
// taken. The request is closed but not destroyed, so pointers held by a reader stay valid. No
// method here resets closing_, so Connect fails from then on.
void HTTPConnection::Close() {
  closing_ = true;
  cancel_.Cancel();
  std::lock_guard lock(requestLock_);
  if (request_) request_->Close();
}

// Changes only how ReadStream treats a timeout; nothing is sent to the server. Returns the state
// just set.
bool HTTPConnection::SetPaused(bool paused) {
  paused_ = paused;
  return paused;
}

// Leaves its arguments untouched and reports failure; the tunnel's login takes place in
// ConnectGet.
bool HTTPConnection::AuthenticateURL(const std::string&, std::string&, std::string&) { return false; }

void HTTPConnection::SetMediaMode(const unsigned&) {}

TunnelFactory MakeHTTPTunnelFactory(HTTPTunnelOptions options) {
  // The options are captured by value, so the factory can outlive the caller's copy and gives each
  // connection the same settings.
  return [options](const TunnelSetup& setup) -> std::unique_ptr<IConnection> {
    return std::make_unique<HTTPConnection>(setup, options);
  };
}
