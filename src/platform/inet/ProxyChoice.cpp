// Which proxy a request goes through: pure, so that both platforms and the tests share it.
#include <algorithm>
#include <iterator>

#include "platform/sock/Socket.h"

#include <cstdlib>

#include "platform/inet/Inet.h"

namespace inet {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '/')) s.remove_suffix(1);
  return s;
}

// "[scheme://][user[:password]@]host[:port][/]"; credentials are dropped (they go separately).
bool ParseHostPort(std::string_view text, ProxyAddress& out) {
  text = Trim(text);
  const size_t scheme = text.find("://");
  if (scheme != std::string_view::npos) {
    const std::string name = Lower(text.substr(0, scheme));
    if (name != "http") return false;  // only HTTP proxies are spoken to
    text.remove_prefix(scheme + 3);
  }
  const size_t slash = text.find('/');
  if (slash != std::string_view::npos) text = text.substr(0, slash);
  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      if (text.find(':') != colon) return false;  // a bare IPv6 address needs brackets
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty()) return false;
  unsigned value = 80;
  if (!port.empty()) {
    value = 0;
    if (port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
  }
  out.host = std::string(host);
  out.port = static_cast<uint16_t>(value);
  return true;
}

bool IsLoopback(std::string_view host) {
  std::string h = Lower(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "localhost." || h.ends_with(".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    static const uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(std::begin(kLoop), std::end(kLoop), v6.s6_addr)) return true;
    // ::ffff:127.x.y.z
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(kMapped), std::end(kMapped), v6.s6_addr) && v6.s6_addr[12] == 127;
  }
  return false;
}

// curl's reading of no_proxy: "*", or names and addresses separated by commas; a name matches
// itself and its subdomains (a leading dot is optional).
bool Bypassed(std::string_view host, std::string_view noProxy) {
  std::string h = Lower(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  size_t at = 0;
  while (at <= noProxy.size()) {
    size_t comma = noProxy.find(',', at);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = Lower(Trim(noProxy.substr(at, comma - at)));
    at = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    if (entry.front() == '.') entry.erase(0, 1);
    if (h == entry) return true;
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

std::string_view Env(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if ((!value || !*value) && upper) value = std::getenv(upper);
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

std::optional<ProxyAddress> ChooseProxy(Access access, std::string_view proxyName, bool secure, std::string_view host,
                                        std::string_view httpProxyEnv, std::string_view httpsProxyEnv,
                                        std::string_view noProxyEnv, std::string* error) {
  ProxyAddress proxy;
  if (access == Access::kDirect) return std::nullopt;
  if (access == Access::kProxy) {
    // WinINet's list: entries separated by blanks or semicolons, each "scheme=address" or a bare
    // address for every scheme.
    const std::string_view want = secure ? "https=" : "http=";
    std::optional<std::string_view> bare, named;
    size_t at = 0;
    while (at < proxyName.size()) {
      size_t end = proxyName.find_first_of(" ;", at);
      if (end == std::string_view::npos) end = proxyName.size();
      const std::string_view entry = proxyName.substr(at, end - at);
      at = end + 1;
      if (entry.empty()) continue;
      const size_t eq = entry.find('=');
      if (eq == std::string_view::npos) {
        if (!bare) bare = entry;
      } else if (Lower(entry.substr(0, eq + 1)) == want && !named) {
        named = entry.substr(eq + 1);
      }
    }
    const std::optional<std::string_view> chosen = named ? named : bare;
    if (!chosen) {
      if (error) *error = "the proxy setting names no proxy for this scheme";
      return std::nullopt;
    }
    if (!ParseHostPort(*chosen, proxy)) {
      if (error) *error = "the proxy setting is not host:port";
      return std::nullopt;
    }
    return proxy;
  }
  if (IsLoopback(host) || Bypassed(host, noProxyEnv)) return std::nullopt;
  const std::string_view value = secure ? httpsProxyEnv : httpProxyEnv;
  if (Trim(value).empty()) return std::nullopt;
  if (!ParseHostPort(value, proxy)) {
    if (error) *error = "the environment's proxy is not an http:// proxy address";
    return std::nullopt;
  }
  return proxy;
}

std::optional<ProxyAddress> ChooseProxy(Access access, std::string_view proxyName, bool secure, std::string_view host,
                                        std::string* error) {
  return ChooseProxy(access, proxyName, secure, host, Env("http_proxy", nullptr), Env("https_proxy", "HTTPS_PROXY"),
                     Env("no_proxy", "NO_PROXY"), error);
}

const char* ErrorText(DWORD error) {
  switch (error) {
    case 0: return "no error";
    case kErrorTimeout: return "The operation timed out";
    case kErrorNameNotResolved: return "The server name could not be resolved";
    case kErrorCancelled: return "The operation was cancelled";
    case kErrorCannotConnect: return "A connection with the server could not be established";
    case kErrorConnectionAborted: return "The connection with the server was terminated abnormally";
    case kErrorForceRetry: return "The request must be sent again";
    case kErrorCertDateInvalid: return "The server certificate is expired or not yet valid";
    case kErrorCertNameInvalid: return "The server certificate names another host";
    case kErrorInvalidCa: return "The server certificate was issued by an authority that is not trusted";
    case kErrorInvalidResponse: return "The server response could not be parsed";
    case kErrorSecureFailure: return "The secure channel could not be set up";
    default: return "Unknown error";
  }
}

}  // namespace inet
