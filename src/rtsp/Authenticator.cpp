/*
 * Answers a server's Basic and Digest challenges and asks the user for a name and password. Header
 * values are split into challenges; OnChallenge picks one, stores its parameters and tells the
 * caller whether to resend, ask or give up, and AuthorizationFor builds the header value from that
 * state. The nonce, its count and the client nonce have to stay in step. What the latest Digest
 * answer was made of is kept in last_, to judge a later refusal, acceptance or
 * Authentication-Info. LoginPrompt works apart from this: it moves the entered credentials into
 * the NetContext and wipes those they replace.
 */
#include "rtsp/Authenticator.h"

#include <climits>
#include <cstdio>
#include <initializer_list>
#include <optional>

#include "log/Log.h"
#include "net/NetContext.h"
#include "platform/crypto/Crypto.h"
#include "resources/StringIds.h"
#include "rtsp/Base64.h"
#include "rtsp/RTSPHeaders.h"
#include "rtsp/cMD5.h"
#include "session/Rc.h"

namespace {

using rtsp::EqualsNoCase;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsTchar(char c) {
  if (IsAlnum(c)) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~")) {
    if (c == t) return true;
  }
  return false;
}
// The padding sign '=' is left out because it may stand only at the end; TryToken68 reads it in a
// loop of its own.
bool IsToken68Char(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/'; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A read position in one header value.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  bool AtEnd() const { return i >= s.size(); }
  char Peek() const { return AtEnd() ? '\0' : s[i]; }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(s[i])) ++i;
  }
  bool AtElementEnd() const { return AtEnd() || s[i] == ','; }
};

std::string ReadToken(Cursor& c) {
  const size_t start = c.i;
  while (!c.AtEnd() && IsTchar(c.s[c.i])) ++c.i;
  return std::string(c.s.substr(start, c.i - start));
}

// At the opening quote. A quote that is never closed runs to the end of the value.
std::string ReadQuoted(Cursor& c) {
  std::string out;
  ++c.i;
  while (!c.AtEnd()) {
    const char ch = c.s[c.i++];
    if (ch == '"') return out;
    if (ch == '\\' && !c.AtEnd()) {
      out += c.s[c.i++];
    } else {
      out += ch;
    }
  }
  return out;
}

// Past the next comma that is not inside a quoted string.
void SkipElement(Cursor& c) {
  // Quoted strings are read whole, so the comma inside "a,b" is not taken for a separator. Before
  // the end at least one character is consumed, and the parsers' loops need that to finish.
  while (!c.AtEnd()) {
    if (c.s[c.i] == '"') {
      ReadQuoted(c);
    } else if (c.s[c.i++] == ',') {
      return;
    }
  }
}

// name BWS "=" BWS (quoted-string / value). Unquoted values run to a blank or a comma, so that
// unquoted base64 nonces survive; a missing comma before the next parameter is tolerated.
bool TryParam(Cursor& c, std::pair<std::string, std::string>& param) {
  const size_t start = c.i;
  std::string name = ReadToken(c);
  c.SkipBlanks();
  // In Digest realm="a", Basic realm="b" the name read after the comma is Basic, with no equals
  // sign behind it. Going back to the start lets ParseChallenges read it again as a scheme.
  if (name.empty() || c.Peek() != '=') {
    c.i = start;
    return false;
  }
  ++c.i;
  c.SkipBlanks();
  std::string value;
  if (c.Peek() == '"') {
    value = ReadQuoted(c);
  } else {
    const size_t from = c.i;
    while (!c.AtEnd() && !IsBlank(c.s[c.i]) && c.s[c.i] != ',') ++c.i;
    value = std::string(c.s.substr(from, c.i - from));
  }
  param = {Lower(name), std::move(value)};
  return true;
}

// A token68 that fills the whole list element ("Basic dXNlcjpwYXNz=").
bool TryToken68(Cursor& c, std::string& token68) {
  const size_t start = c.i;
  while (!c.AtEnd() && IsToken68Char(c.s[c.i])) ++c.i;
  if (c.i == start) return false;
  while (!c.AtEnd() && c.s[c.i] == '=') ++c.i;
  const size_t end = c.i;
  c.SkipBlanks();
  // For realm="x" the loops above take realm= and then meet the quote: no token68, so the position
  // goes back for TryParam.
  if (!c.AtElementEnd()) {
    c.i = start;
    return false;
  }
  token68 = std::string(c.s.substr(start, end - start));
  return true;
}

// The first of several equal names wins. The pointer leads into params and holds only until that
// vector changes.
const std::string* FindParam(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& p : params) {
    if (EqualsNoCase(p.first, name)) return &p.second;
  }
  return nullptr;
}

std::optional<Authenticator::Algorithm> ParseAlgorithm(const std::string* value) {
  using A = Authenticator::Algorithm;
  if (!value || EqualsNoCase(*value, "MD5")) return A::kMD5;
  if (EqualsNoCase(*value, "MD5-sess")) return A::kMD5Sess;
  if (EqualsNoCase(*value, "SHA-256")) return A::kSHA256;
  if (EqualsNoCase(*value, "SHA-256-sess")) return A::kSHA256Sess;
  return std::nullopt;
}

const char* AlgorithmName(Authenticator::Algorithm a) {
  switch (a) {
    case Authenticator::Algorithm::kMD5Sess:
      return "MD5-sess";
    case Authenticator::Algorithm::kSHA256:
      return "SHA-256";
    case Authenticator::Algorithm::kSHA256Sess:
      return "SHA-256-sess";
    case Authenticator::Algorithm::kMD5:
      break;
  }
  return "MD5";
}

bool IsSess(Authenticator::Algorithm a) {
  return a == Authenticator::Algorithm::kMD5Sess || a == Authenticator::Algorithm::kSHA256Sess;
}
bool IsSha256(Authenticator::Algorithm a) {
  return a == Authenticator::Algorithm::kSHA256 || a == Authenticator::Algorithm::kSHA256Sess;
}

// "auth" when the offered list has it; empty when no qop was offered (the RFC 2069 form);
// nullopt when only options we cannot answer (auth-int) were offered.
std::optional<std::string> ChooseQop(const std::string* offered) {
  if (!offered) return std::string();
  // For "auth-int, auth" the first item only sets this flag and the second is returned. A list of
  // nothing but commas and blanks leaves it false and counts as no offer.
  bool any = false;
  std::string_view list(*offered);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
    if (EqualsNoCase(item, "auth")) return std::string("auth");
    if (!item.empty()) any = true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (!any) return std::string();
  return std::nullopt;
}

// Holds text that derives from a password and wipes it when done.
struct Wiped {
  std::string text;
  Wiped() = default;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { credui::WipeString(text); }
};

// Empty when the digest cannot be computed. The loop relies on kSha256Bytes being 32; a byte 0xA5
// becomes "a5".
std::string Sha256Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint8_t digest[kSha256Bytes];
  if (!Sha256Digest(bytes.data(), bytes.size(), digest)) return {};
  std::string hex(64, '0');
  for (unsigned i = 0; i < 32; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  SecureZero(digest, sizeof digest);
  return hex;
}

std::string HashHex(Authenticator::Algorithm a, std::string_view bytes) {
  if (IsSha256(a)) return Sha256Hex(bytes);
  cMD5 md5;
  return md5.HexDigest(bytes);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view p : parts) size += p.size() + 1;
  std::string out;
  out.reserve(size);  // one allocation, so no stray copy of a secret is left behind
  bool first = true;
  for (std::string_view p : parts) {
    // Goes by the flag and not by whether out is empty, so that an empty first part keeps its
    // colon: an empty method and /a give ":/a", which VerifyResponseAuth needs.
    if (!first) out += ':';
    out.append(p);
    first = false;
  }
  return out;
}

// 16 bytes of the system's random source as 32 lowercase hexadecimal characters.
std::string RandomHex32() {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char bytes[16];
  if (!RandomBytes(bytes, sizeof bytes)) return {};
  std::string hex(32, '0');
  for (unsigned i = 0; i < 16; ++i) {
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

// name="value" with quotes and backslashes escaped; false for control characters, which no
// header may carry.
bool AppendQuoted(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append("=\"");
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // On false, out keeps the part written so far, so the caller has to drop the whole value. A
    // tab is let through.
    if ((u < 0x20 && c != '\t') || u == 0x7F) return false;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return true;
}

void LogChallenge(int32_t logNumber, std::string_view text) {
  std::string copy(text);
  char safe[1024];
  TQLOG_ERROR(logNumber, "ParseAuthenticationHeader", "Received authentication header:\n%s",
              LogSafe(copy.c_str(), safe, sizeof safe, 800));
}

}  // namespace

const std::string* AuthChallenge::Param(std::string_view name) const { return FindParam(params, name); }

// A comma separates both challenges and parameters. While a challenge is open, an element is
// therefore tried as its parameter first and as a new scheme second.
std::vector<AuthChallenge> ParseChallenges(std::string_view value) {
  std::vector<AuthChallenge> out;
  bool inChallenge = false;  // parameters may follow
  Cursor c{value};
  for (;;) {
    c.SkipBlanks();
    if (c.AtEnd()) break;
    if (c.Peek() == ',') {
      ++c.i;
      continue;
    }
    std::pair<std::string, std::string> param;
    if (inChallenge && TryParam(c, param)) {
      out.back().params.push_back(std::move(param));
      continue;
    }
    std::string scheme = ReadToken(c);
    // A scheme must be followed by a blank, a comma or the end. A stray nonce="x" outside a
    // challenge has an equals sign there, so it is skipped and not taken for a scheme called
    // nonce.
    if (scheme.empty() || !(c.AtEnd() || IsBlank(c.Peek()) || c.Peek() == ',')) {
      inChallenge = false;
      SkipElement(c);
      continue;
    }
    out.push_back(AuthChallenge{std::move(scheme), {}, {}});
    inChallenge = true;
    c.SkipBlanks();
    std::string token68;
    // A challenge with a token68 takes no parameters, so it is closed here and a name=value behind
    // it is not added to it.
    if (TryToken68(c, token68)) {
      out.back().token68 = std::move(token68);
      inChallenge = false;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseAuthParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  Cursor c{value};
  for (;;) {
    c.SkipBlanks();
    if (c.AtEnd()) break;
    if (c.Peek() == ',') {
      ++c.i;
      continue;
    }
    std::pair<std::string, std::string> param;
    if (TryParam(c, param)) {
      out.push_back(std::move(param));
    } else {
      SkipElement(c);
    }
  }
  return out;
}

Authenticator::Authenticator(int32_t logNumber) : logNumber_(logNumber) {}

Authenticator::~Authenticator() = default;

// Drops what was learnt from one server, the last answer included, so that the next challenge
// counts as a first one. uriPolicy_ is kept, because it decides which uri form is tried first.
void Authenticator::Forget() {
  scheme_ = kNone;
  algorithm_ = Algorithm::kMD5;
  params_.clear();
  nonce_.clear();
  qop_.clear();
  opaque_.clear();
  cnonce_.clear();
  rspauth_.clear();
  realm_.clear();
  nonceCount_ = 0;
  stale_.clear();
  nextNonce_.clear();
  staleInRow_ = 0;
  last_ = LastAnswer();
  // Another server: the uri form is learnt anew.
  uriForm_ = uriPolicy_ == DigestUriPolicy::kRequestUri ? DigestUri::kRequestUri : DigestUri::kStreamPath;
  uriSettled_ = false;
}

void Authenticator::SetDigestUriPolicy(DigestUriPolicy policy) {
  uriPolicy_ = policy;
  uriForm_ = policy == DigestUriPolicy::kRequestUri ? DigestUri::kRequestUri : DigestUri::kStreamPath;
  uriSettled_ = false;
}

// To be called once the server has accepted an answer. The uri form of that answer is then fixed,
// and a later refusal leads to asking for credentials instead of a try with the other form.
void Authenticator::OnAccepted() {
  if (scheme_ != kDigest || !last_.digest || uriSettled_) return;
  uriSettled_ = true;
  uriForm_ = last_.uriForm;
  if (uriForm_ == DigestUri::kRequestUri) {
    TQLOG_INFO(logNumber_, "Authenticator::OnAccepted", "Digest answers name the request URI for this session");
  }
}

// A usable Digest challenge beats Basic wherever it stands in the headers. What follows depends on
// whether a Digest answer went before: without one, even a challenge marked stale leads to
// kAskCredentials.
Authenticator::Next Authenticator::OnChallenge(const std::vector<std::string>& wwwAuthenticate, bool enforceDigest) {
  struct Found {
    AuthChallenge challenge;
    size_t header = 0;
  };
  std::vector<Found> all;
  for (size_t h = 0; h < wwwAuthenticate.size(); ++h) {
    for (AuthChallenge& ch : ParseChallenges(wwwAuthenticate[h])) all.push_back({std::move(ch), h});
  }

  // Both pointers lead into all, which must not grow from here on. The header index in Found lets
  // the log show the line the chosen challenge came from.
  const Found* digest = nullptr;
  Algorithm digestAlgorithm = Algorithm::kMD5;
  std::string digestQop;
  const Found* basic = nullptr;
  for (const Found& f : all) {
    const AuthChallenge& ch = f.challenge;
    if (EqualsNoCase(ch.scheme, "Digest") && ch.token68.empty()) {
      const std::optional<Algorithm> algorithm = ParseAlgorithm(ch.Param("algorithm"));
      const std::optional<std::string> qop = ChooseQop(ch.Param("qop"));
      if (!algorithm || !qop) continue;
      // The strongest hash offered; among equals, the server's first.
      if (!digest || (IsSha256(*algorithm) && !IsSha256(digestAlgorithm))) {
        digest = &f;
        digestAlgorithm = *algorithm;
        digestQop = *qop;
      }
    } else if (EqualsNoCase(ch.scheme, "Basic") && !basic) {
      basic = &f;
    }
  }

  if (digest) {
    const AuthChallenge& ch = digest->challenge;
    // Has to be read before scheme_ is overwritten below: it tells the refusal of a Digest answer
    // from a first challenge.
    const bool answeredBefore = scheme_ == kDigest && last_.digest;
    scheme_ = kDigest;
    algorithm_ = digestAlgorithm;
    params_ = ch.params;
    const std::string* realm = ch.Param("realm");
    const std::string* nonce = ch.Param("nonce");
    const std::string* opaque = ch.Param("opaque");
    const std::string* stale = ch.Param("stale");
    realm_ = realm ? *realm : std::string();
    opaque_ = opaque ? *opaque : std::string();
    stale_ = stale ? *stale : std::string();
    qop_ = digestQop;
    const std::string newNonce = nonce ? *nonce : std::string();
    if (newNonce.empty()) LogChallenge(logNumber_, wwwAuthenticate[digest->header]);
    // A fresh challenge overrides a nextnonce that was waiting to be taken.
    nextNonce_.clear();
    // A nonce that the server repeats keeps its count, since a server may refuse a count it has
    // already seen. A new one starts at 0, which AuthorizationFor raises to 1 before use.
    if (newNonce != nonce_) {
      nonce_ = newNonce;
      nonceCount_ = 0;
      cnonce_.clear();
    }
    // Stale only means something after an answer of ours: the password was right.
    if (IsStale() && answeredBefore) {
      nonceCount_ = 0;
      // Without a limit, a server that calls every nonce stale would keep us resending forever.
      // AuthorizationFor clears the counter once a nonce is used a second time.
      if (++staleInRow_ > kMaxStaleInRow) {
        TQLOG_INFO(logNumber_, "Authenticator::OnChallenge", "The server called the nonce stale %d times in a row",
                   staleInRow_);
        return Next::kGiveUp;
      }
      return Next::kResendNow;
    }
    staleInRow_ = 0;
    // Refused with a fresh nonce: wrong credentials, or a server that checks the uri strictly
    // and wants the other form. The other form first, once for these credentials.
    if (answeredBefore && !uriSettled_ && uriPolicy_ == DigestUriPolicy::kStreamPathThenRequestUri &&
        last_.otherUriDiffers) {
      // Traced for one pair of credentials: the stream path is refused, so the answer is resent
      // with the request URI. If that is refused too, last_.uriForm is kRequestUri and the
      // credentials are asked for.
      if (last_.uriForm == DigestUri::kStreamPath) {
        uriForm_ = DigestUri::kRequestUri;
        TQLOG_INFO(logNumber_, "Authenticator::OnChallenge",
                   "Digest answer with the stream path refused: answering with the request URI");
        return Next::kResendNow;
      }
      // Both forms refused: new credentials start with the stream path again.
      uriForm_ = DigestUri::kStreamPath;
    }
    return Next::kAskCredentials;
  }

  // Reached only when no Digest challenge could be answered. Basic merely encodes the password,
  // which is what enforceDigest rules out.
  if (basic && !enforceDigest) {
    scheme_ = kBasic;
    params_ = basic->challenge.params;
    const std::string* realm = basic->challenge.Param("realm");
    realm_ = realm ? *realm : std::string();
    staleInRow_ = 0;
    return Next::kAskCredentials;
  }

  scheme_ = kNone;
  params_.clear();
  realm_.clear();
  if (basic) return Next::kBasicRefused;
  LogChallenge(logNumber_, wwwAuthenticate.empty() ? std::string_view("(none)") : wwwAuthenticate.front());
  return Next::kGiveUp;
}

// Goes through OnChallenge and so changes the same state, stale counter included; the decision is
// dropped and only the chosen scheme is returned.
int32_t Authenticator::ParseAuthenticationHeader(std::string_view text) {
  OnChallenge({std::string(text)}, false);
  return scheme_;
}

// Call it once for each request sent, because a Digest answer uses up a nonce count. An empty
// result means there is no header to send: no scheme is chosen, or a value cannot be put into a
// header.
std::string Authenticator::AuthorizationFor(std::string_view method, const DigestUris& uris,
                                            std::string_view userName, std::string_view password) {
  if (scheme_ == kBasic) return BasicValue(userName, password);
  if (scheme_ != kDigest) return {};
  if (nonceCount_ < INT32_MAX) ++nonceCount_;
  // A second answer on one nonce: the first was accepted, so a later stale is a new expiry.
  if (nonceCount_ >= 2) staleInRow_ = 0;
  const bool differ = !uris.requestUri.empty() && uris.requestUri != uris.streamPath;
  const bool requestUri = uriForm_ == DigestUri::kRequestUri && !uris.requestUri.empty();
  std::string value = DigestResponse(userName, password, method, requestUri ? uris.requestUri : uris.streamPath);
  // Set only after DigestResponse, which replaces last_ as a whole and would reset both fields.
  // OnChallenge reads them to decide whether the other uri form is worth a try.
  last_.uriForm = uriForm_;
  last_.otherUriDiffers = differ;
  return value;
}

std::string Authenticator::DigestResponse(std::string_view userName, std::string_view password,
                                          std::string_view method, std::string_view uri) {
  if (!nextNonce_.empty()) {
    // A nextnonce takes over only when the next answer is built. The count becomes 1 and not 0,
    // because AuthorizationFor has already counted this answer on the old nonce.
    if (nextNonce_ != nonce_) {
      nonce_ = nextNonce_;
      nonceCount_ = 1;
      cnonce_.clear();
    }
    nextNonce_.clear();
  }
  // The -sess session key binds one client nonce to the server nonce; it stays while the nonce does.
  if (!IsSess(algorithm_) || cnonce_.empty()) cnonce_ = RandomHex32();
  char nc[16];
  // Eight lowercase hexadecimal digits: a count of 10 gives 0000000a. The hash, the header and
  // last_ share this text, so they cannot differ.
  std::snprintf(nc, sizeof nc, "%08x", static_cast<unsigned>(nonceCount_));

  const std::string response = DigestHash(
      {algorithm_, userName, realm_, password, nonce_, cnonce_, nc, qop_, method, uri});

  std::string value = "Digest ";
  bool ok = AppendQuoted(value, "username", userName);
  value += ", ";
  ok = ok && AppendQuoted(value, "realm", realm_);
  value += ", algorithm=\"";
  value += AlgorithmName(algorithm_);
  value += "\", ";
  ok = ok && AppendQuoted(value, "nonce", nonce_);
  value += ", ";
  ok = ok && AppendQuoted(value, "uri", uri);
  if (!qop_.empty()) {
    value += ", qop=\"" + qop_ + "\", nc=" + nc + ", ";
    ok = ok && AppendQuoted(value, "cnonce", cnonce_);
  }
  value += ", response=\"" + response + "\"";
  if (!opaque_.empty()) {
    value += ", ";
    ok = ok && AppendQuoted(value, "opaque", opaque_);
  }
  if (!ok || response.empty() || cnonce_.empty()) {
    TQLOG_ERROR(logNumber_, "Authenticator::DigestResponse",
                "No Digest answer: a credential or challenge value cannot be sent in a header");
    // Records that no answer was made, so that the next challenge is not taken for its refusal.
    last_ = LastAnswer{};
    return {};
  }
  last_ = LastAnswer{true, algorithm_, realm_, nonce_, nc, cnonce_, qop_, std::string(uri)};
  return value;
}

// Works only from its argument, so it serves both the answer being built and the check of the
// server's proof, which passes in the values kept in last_.
std::string Authenticator::DigestHash(const DigestInput& in) {
  Wiped a1(Join({in.userName, in.realm, in.password}));
  Wiped ha1(HashHex(in.algorithm, a1.text));
  if (IsSess(in.algorithm)) {
    Wiped sessionKey(Join({ha1.text, in.nonce, in.cnonce}));
    ha1.text = HashHex(in.algorithm, sessionKey.text);
  }
  const std::string ha2 = HashHex(in.algorithm, Join({in.method, in.uri}));
  Wiped kd(in.qop.empty() ? Join({ha1.text, in.nonce, ha2})
                          : Join({ha1.text, in.nonce, in.nc, in.cnonce, in.qop, ha2}));
  if (ha1.text.empty() || ha2.empty()) return {};
  return HashHex(in.algorithm, kd.text);
}

// Replaces params_, so GetParam now reads this header and no longer the challenge. A nextnonce
// waits in nextNonce_ until DigestResponse takes it. The result is 1 whatever the text holds.
int32_t Authenticator::ParseAuthenticationInfo(std::string_view text) {
  params_ = ParseAuthParams(text);
  // Only a nextnonce that is there replaces nothing; an empty one would stop the takeover.
  if (const std::string* next = FindParam(params_, "nextnonce"); next && !next->empty()) nextNonce_ = *next;
  const std::string* rspauth = FindParam(params_, "rspauth");
  rspauth_ = rspauth ? *rspauth : std::string();
  return 1;
}

bool Authenticator::VerifyResponseAuth(std::string_view userName, std::string_view password,
                                       std::string_view uri) const {
  if (rspauth_.empty() || !last_.digest) return false;
  // The method is empty in the server's digest: HA2 = H(":" uri).
  const std::string expected = DigestHash({last_.algorithm, userName, last_.realm, password, last_.nonce,
                                           last_.cnonce, last_.nc, last_.qop, std::string_view(), uri});
  return !expected.empty() && expected == rspauth_;
}

// A value without rspauth passes; false means that a proof was given and could not be confirmed. A
// nextnonce in the value is stored in either case.
bool Authenticator::CheckAuthenticationInfo(std::string_view value, std::string_view userName,
                                            std::string_view password) {
  if (value.empty()) return true;
  ParseAuthenticationInfo(value);
  // Without qop there is no client nonce to bind rspauth to, and a nextnonce alone is allowed.
  if (rspauth_.empty() || !last_.digest || last_.qop.empty()) return true;
  return VerifyResponseAuth(userName, password, last_.uri);
}

bool Authenticator::IsStale() const { return EqualsNoCase(stale_, "true"); }

std::string Authenticator::GetParam(std::string_view name) const {
  const std::string* value = FindParam(params_, name);
  return value ? *value : std::string();
}

// The reserved length is exact, 6 for "Basic " plus the encoded text, so no reallocation leaves a
// partial copy behind. The result still reveals the password, and wiping it is up to the caller.
std::string Authenticator::BasicValue(std::string_view userName, std::string_view password) {
  Wiped pair(Join({userName, password}));
  Wiped encoded(Base64Encode(pair.text, false));
  std::string value;
  value.reserve(6 + encoded.text.size());
  value.append("Basic ").append(encoded.text);
  return value;
}

// ---- The credentials prompt ----

std::string CredentialTarget(std::string_view host, int32_t port, std::string_view realm) {
  // Behind the prefix the name reads like cam:554/door. Port and realm are part of it, so two
  // realms on one host get different names.
  std::string target = "Tarq_Communications_";
  target.append(host).append(":").append(std::to_string(port)).append("/").append(realm);
  return target;
}

LoginCredentials::LoginCredentials(int32_t logNumber)
    : logNumber_(logNumber), userName_(kUserNameChars), password_(kPasswordChars) {}

DWORD LoginCredentials::LoginDialog(const credui::CredentialsPrompt& prompt, const credui::CancelToken& cancel) {
  const std::string offered(userName_.View());
  DWORD result = credui::CredUIPromptForCredentials(prompt, userName_, password_, cancel);
  if (result == ERROR_NO_SUCH_LOGON_SESSION) {
    TQLOG_ERROR(logNumber_, "LoginDialog", "The credential manager could not be used");
    credui::CredentialsPrompt again = prompt;
    // The second try does without the credential store, so the user can still log in but nothing
    // is saved. Its result is returned even if it is the same error again.
    again.doNotPersist = true;
    userName_.Assign(offered);
    result = credui::CredUIPromptForCredentials(again, userName_, password_, cancel);
  }
  return result;
}

void LoginCredentials::Clear() {
  userName_.Clear();
  password_.Clear();
}

namespace {

// Server text shown to a user: no control characters that a terminal would act on.
std::string Displayable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

// The first two "%s" of a resource text replaced in order; at most maxChars characters.
std::string FormatMessage(std::string format, std::string_view first, std::string_view second, size_t maxChars) {
  size_t from = 0;
  // The search goes on behind the inserted text, so a "%s" within the host name is not filled with
  // the realm. If the format has only one "%s", the second text is dropped.
  for (std::string_view arg : {first, second}) {
    const size_t at = format.find("%s", from);
    if (at == std::string::npos) break;
    format.replace(at, 2, arg);
    from = at + arg.size();
  }
  size_t chars = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // Counts UTF-8 characters: continuation bytes (10xxxxxx) are passed over. The cut falls before
    // the first character beyond the limit, so none is split.
    if ((static_cast<unsigned char>(format[i]) & 0xC0) != 0x80 && ++chars > maxChars) {
      format.resize(i);
      break;
    }
  }
  return format;
}

void WipeCredentials(NetContext& context) {
  credui::WipeString(context.userName);
  context.password.Clear();
}

}  // namespace

// With a user name in the context and attempt 0 nothing is asked and the result is 0. It is -1
// when nobody may or can be asked and ERROR_CANCELLED after a cancelled prompt; both wipe the
// credentials in the context.
int32_t LoginPrompt(NetContext& context, int32_t attempt, std::string_view realm, const Rc& resources,
                    const credui::CancelToken& cancel, int32_t logNumber) {
  if (!context.userName.empty() && attempt <= 0) return 0;
  // No host prompt installed: nobody can be asked, which is not a cancel.
  if ((context.connectFlags & 1u) == 0 || attempt > 3 || !credui::HasCredentialsHandler()) {
    TQLOG_INFO(logNumber, "", "Login attempts:%d", attempt);
    WipeCredentials(context);
    return -1;
  }

  credui::CredentialsPrompt prompt;
  prompt.caption = resources.GetString(IDS_LOGIN_DIALOG_TITLE);
  // The texts for display are filtered, while the target below is made from the host and realm as
  // they came.
  prompt.realm = Displayable(realm);
  prompt.message =
      FormatMessage(resources.GetString(IDS_SERVER_NEEDS_CREDENTIALS), Displayable(context.host), prompt.realm, 512);
  prompt.target = CredentialTarget(context.host, context.port, realm);
  prompt.server = Displayable(context.host) + ":" + std::to_string(context.port);

  LoginCredentials credentials(logNumber);
  credentials.OfferUserName(context.userName);
  const DWORD result = credentials.LoginDialog(prompt, cancel);
  if (result == ERROR_SUCCESS) {
    // Wiped before the new values are assigned, because an assignment alone could leave the old
    // ones in released memory.
    WipeCredentials(context);
    context.userName.assign(credentials.UserName());
    context.password = credui::Secret(credentials.Password());
    context.credentialsEntered = true;
  } else if (result == ERROR_CANCELLED) {
    WipeCredentials(context);
    if (cancel.IsCancelled()) {
      TQLOG_INFO(logNumber, "", "Login prompt closed: the session is closing");
    } else {
      TQLOG_INFO(logNumber, "", "User cancelled Login Dialog");
    }
    credentials.Clear();
    return static_cast<int32_t>(ERROR_CANCELLED);
  } else {
    TQLOG_ERROR(logNumber, "", "Login Error:%x", static_cast<unsigned>(result));
  }
  // The context has its own copy by now, so the dialog's buffers are emptied. The cancel branch
  // returns early and clears them itself.
  credentials.Clear();
  return 0;
}
