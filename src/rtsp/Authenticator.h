#pragma once
// The client side of Basic (RFC 7617) and Digest (RFC 2617, RFC 7616) authentication, shared by
// the RTSP handler and its HTTP tunnel so that both use one realm, nonce and nonce count; the
// credentials prompt of the handler's 401 procedure.
//
// How the RTSP 401 procedure drives it (the tunnel does the same for its GET and POST, with
// method "GET"/"POST"), all under the handler's send lock, since the authenticator has no lock:
//
//   before each request:  if (auth.GetScheme() != Authenticator::kNone)
//                           copy.AddAuthorization(auth.AuthorizationFor(method, {path, requestUri}, user,
//                                                                      password));
//   each 401 answer:      switch (auth.OnChallenge(response.GetHeaders("WWW-Authenticate"),
//                                                  context.httpFlagA)) {
//                           case kAskCredentials: result = LoginPrompt(context, attempt++, ...);
//                                                 a result other than 0 ends the loop; then re-send
//                           case kResendNow:      re-send at once, no prompt (a stale nonce, or
//                                                 the other Digest uri form)
//                           case kBasicRefused:   post 0x80040242 / message 1033, send nothing
//                           case kGiveUp:         end the loop with the 401 (login error)
//                         }
//                         re-send = renumbered copy + AuthorizationFor(...) (an empty value
//                         means the credentials cannot be sent: end the loop as kGiveUp)
//   answer not 401:       auth.OnAccepted()  (the Digest uri form that worked stays)
//   final answer 200:     if (!auth.CheckAuthenticationInfo(response.GetHeader("Authentication-Info"),
//                                                           user, password))  drop the response
//
// The tunnel's GET answers its 401s the same way. Its POST carries AuthorizationFor("POST", ...)
// only when this tunnel's GET was challenged, so that no password goes out unasked.
//
// Proxy-Authenticate challenges must not go through OnChallenge: they would replace the
// server's Digest state. Use ParseChallenges and BasicValue for them.
//
// Text is hashed and encoded as the bytes it holds (UTF-8 here), not in a Windows code page, so
// non-ASCII user names and passwords hash differently from a code-page build.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/credui/CredUI.h"

struct NetContext;
class Rc;

// One challenge of a WWW-Authenticate value (RFC 7235): the scheme token, then either auth
// parameters (names in lower case, values unquoted) or a token68.
struct AuthChallenge {
  std::string scheme;
  std::vector<std::pair<std::string, std::string>> params;
  std::string token68;
  // The first parameter of that name (any case), or nullptr.
  const std::string* Param(std::string_view name) const;
};

// Every challenge of one header value, in order. Parameters may come in any order, quoted
// (with backslash escapes) or not; a part that does not parse is skipped to the next comma.
std::vector<AuthChallenge> ParseChallenges(std::string_view value);
// The auth parameters of a list without a scheme (Authentication-Info).
std::vector<std::pair<std::string, std::string>> ParseAuthParams(std::string_view value);

class Authenticator {
 public:
  enum Scheme : int32_t { kNone = 0, kBasic = 1, kDigest = 2 };
  enum class Algorithm { kMD5, kMD5Sess, kSHA256, kSHA256Sess };

  // What the 401 procedure does after a challenge.
  enum class Next {
    kAskCredentials,  // stored credentials once, else the prompt; then re-send
    kResendNow,       // the nonce had only expired, or the other uri form is due: re-send with the
                      // same credentials, no prompt
    kBasicRefused,    // only Basic could be answered and Digest is enforced: send no credentials
    kGiveUp,          // nothing that can be answered, or stale again and again: keep the 401
  };

  // The uri a Digest answer names. RFC 2617 3.2.2.5 asks for the Request-URI; many servers
  // compare it with the stream path instead, and some insist on exactly one of the two.
  enum class DigestUri { kStreamPath, kRequestUri };
  // kStreamPathThenRequestUri (the default): answers name the stream path; when such an answer
  // is refused with a 401 that is not stale, the same credentials go once more with the
  // Request-URI. The first form a server accepts is kept for the session. The two others fix
  // one form.
  enum class DigestUriPolicy { kStreamPathThenRequestUri, kStreamPath, kRequestUri };
  struct DigestUris {
    std::string_view streamPath;
    std::string_view requestUri;  // empty: the stream path
  };

  static constexpr HRESULT kBasicRefusedCode = MakeHResult(0x80040242u);
  static constexpr int32_t kBasicRefusedMessageId = 1033;
  // Stale answers re-sent in a row before the server counts as refusing us.
  static constexpr int32_t kMaxStaleInRow = 2;

  explicit Authenticator(int32_t logNumber = 0);
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Reads every challenge of every WWW-Authenticate value of one 401 answer and keeps the one to
  // answer: a Digest challenge whenever one is usable (SHA-256 before MD5, qop "auth" or none),
  // else a Basic one. Nothing usable sets the scheme to kNone, so no credentials go out.
  Next OnChallenge(const std::vector<std::string>& wwwAuthenticate, bool enforceDigest);

  // The Authorization value for one request in the current scheme, counting one more Digest
  // answer; empty for kNone or when the values cannot go into a header (control characters).
  // A Digest answer names the uri of the current form (DigestUriPolicy).
  std::string AuthorizationFor(std::string_view method, const DigestUris& uris, std::string_view userName,
                               std::string_view password);
  // Where the Request-URI is the stream path (the tunnel's GET and POST).
  std::string AuthorizationFor(std::string_view method, std::string_view uri, std::string_view userName,
                               std::string_view password) {
    return AuthorizationFor(method, DigestUris{uri, {}}, userName, password);
  }
  // The server answered our last credentials with something other than 401: the Digest uri
  // form they carried stays for the session.
  void OnAccepted();

  void SetDigestUriPolicy(DigestUriPolicy policy);
  DigestUriPolicy GetDigestUriPolicy() const { return uriPolicy_; }
  DigestUri GetDigestUri() const { return uriForm_; }

  // The Authentication-Info value of a final answer (empty when absent). Takes its nextnonce;
  // false when it carries an rspauth for our last Digest answer with qop and that does not
  // match: the answer is not from the server that knows the password.
  bool CheckAuthenticationInfo(std::string_view value, std::string_view userName, std::string_view password);

  // Back to no challenge: nothing is sent until the next 401.
  void Forget();

  int32_t GetScheme() const { return scheme_; }
  Algorithm GetAlgorithm() const { return algorithm_; }

  // ---- The lower-level operations the procedures above are made of ----

  // One WWW-Authenticate value: OnChallenge without the Digest enforcement. Scheme code.
  int32_t ParseAuthenticationHeader(std::string_view text);
  // Keeps nextnonce and rspauth. Always 1.
  int32_t ParseAuthenticationInfo(std::string_view text);
  // The Digest value, beginning "Digest ", with the current nonce count (callers count first);
  // takes over a pending nextnonce (the count restarts at 1) and draws a new client nonce.
  std::string DigestResponse(std::string_view userName, std::string_view password, std::string_view method,
                             std::string_view uri);
  // Whether the stored rspauth is the digest the server owes for our last Digest answer.
  bool VerifyResponseAuth(std::string_view userName, std::string_view password, std::string_view uri) const;

  bool IsStale() const;
  std::string GetRealm() const { return realm_; }
  int32_t GetNonceCount() const { return nonceCount_; }
  void SetNonceCount(int32_t value) { nonceCount_ = value; }
  // A parameter of the challenge or Authentication-Info last read (name in any case).
  std::string GetParam(std::string_view name) const;

  // "Basic " + base64(userName ":" password), of any length.
  static std::string BasicValue(std::string_view userName, std::string_view password);

  // The Digest request digest ("response") of RFC 2617/7616 for explicit inputs.
  struct DigestInput {
    Algorithm algorithm = Algorithm::kMD5;
    std::string_view userName, realm, password, nonce, cnonce, nc, qop, method, uri;
  };
  static std::string DigestHash(const DigestInput& in);

 private:
  struct LastAnswer {
    bool digest = false;
    Algorithm algorithm = Algorithm::kMD5;
    std::string realm, nonce, nc, cnonce, qop, uri;
    DigestUri uriForm = DigestUri::kStreamPath;
    bool otherUriDiffers = false;  // the request had a Request-URI other than the stream path
  };

  int32_t logNumber_;
  int32_t scheme_ = kNone;
  Algorithm algorithm_ = Algorithm::kMD5;
  std::vector<std::pair<std::string, std::string>> params_;  // of the text last read
  std::string nonce_;
  std::string qop_;  // what our answers carry: "auth" or empty
  std::string opaque_;
  std::string cnonce_;
  std::string rspauth_;
  std::string realm_;
  int32_t nonceCount_ = 0;
  std::string stale_;
  std::string nextNonce_;
  int32_t staleInRow_ = 0;
  LastAnswer last_;
  DigestUriPolicy uriPolicy_ = DigestUriPolicy::kStreamPathThenRequestUri;
  DigestUri uriForm_ = DigestUri::kStreamPath;
  bool uriSettled_ = false;  // a server accepted an answer in uriForm_
};

// ---- The credentials prompt ----

// "Tarq_Communications_<host>:<port>/<realm>": names one server's realm to the host's store.
std::string CredentialTarget(std::string_view host, int32_t port, std::string_view realm);

// The buffers one prompt fills, wiped at construction, by Clear and on destruction.
class LoginCredentials {
 public:
  static constexpr size_t kUserNameChars = 513;
  static constexpr size_t kPasswordChars = 256;

  explicit LoginCredentials(int32_t logNumber = 0);
  // The user name the prompt shows to begin with (never a password); false when too long.
  bool OfferUserName(std::string_view userName) { return userName_.Assign(userName); }
  // ERROR_SUCCESS, ERROR_CANCELLED, or another failure of the prompt. A prompt that finds no
  // credential store (1312) is asked once more with doNotPersist.
  DWORD LoginDialog(const credui::CredentialsPrompt& prompt, const credui::CancelToken& cancel);
  std::string_view UserName() const { return userName_.View(); }
  std::string_view Password() const { return password_.View(); }
  void Clear();

 private:
  int32_t logNumber_;
  credui::SecretBuffer userName_;
  credui::SecretBuffer password_;
};

// The RTSP handler's LoginPrompt(attempt): 0 go on with the credentials now in context; 1223 the
// user cancelled (context credentials emptied); -1 no further attempt allowed (emptied too).
// Stored credentials (a non-empty user name; the password may be empty) are tried once without
// asking at attempt 0; prompts need bit 0 of connectFlags and a host prompt handler
// (credui::HasCredentialsHandler), and end after attempt 3. The prompt runs on the calling
// thread; firing cancel (the handler's Close) ends it as cancelled. Credentials the user
// confirmed set context.credentialsEntered.
int32_t LoginPrompt(NetContext& context, int32_t attempt, std::string_view realm, const Rc& resources,
                    const credui::CancelToken& cancel, int32_t logNumber = 0);
