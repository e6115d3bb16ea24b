/*
 * Splits the http or https address of a stream into its parts and puts together the rtsp addresses
 * that requests carry. CrackUrl cuts from the outside in: scheme, then authority and path, then
 * user information, then host and port, with percent-decoding only after the user information is
 * split. RtspAuthority turns a host and port into the prefix that BuildControlUrl joins with a
 * path or a control value. No state is kept between calls, but BuildControlUrl may change the base
 * URL its caller passes in.
 */
#include "rtsp/ControlUrl.h"

#include "rtsp/RTSPHeaders.h"

namespace rtsp {
namespace {

constexpr std::string_view kSchemeEnd = "://";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAbsoluteRtsp(std::string_view url) { return StartsWithNoCase(url, "rtsp://") || StartsWithNoCase(url, "rtsps://"); }

}  // namespace

namespace {

// Never longer than its input.
size_t DecodeInto(std::string_view text, char* out) {
  // Writes at most one byte per input byte, so out needs room for text.size() bytes. "a%40b" gives
  // the three bytes "a@b"; in "100%" or "%4" too little follows the "%", so the text stays as
  // written.
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
    if (low >= 0) {
      out[n++] = static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out[n++] = text[i];
    }
  }
  return n;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out(text.size(), '\0');
  out.resize(DecodeInto(text, out.data()));
  return out;
}

credui::Secret PercentDecodeSecret(std::string_view text) {
  // Decodes straight into the secret's own buffer, so no ordinary string holding the plain
  // password is made here.
  return credui::Secret::Make(text.size(), [text](char* out, size_t) { return DecodeInto(text, out); });
}

bool CrackUrl(std::string_view url, UrlParts& out, int& error) {
  // Cleared first, so nothing from an earlier URL survives. A later failure can leave user name
  // and password filled in: use out only after true.
  out = UrlParts();
  const size_t schemeEnd = url.find(kSchemeEnd);
  if (schemeEnd == std::string_view::npos) {
    error = kUrlUnrecognizedScheme;
    return false;
  }
  const std::string_view scheme = url.substr(0, schemeEnd);
  int32_t defaultPort = 0;
  if (EqualsNoCase(scheme, "http")) {
    defaultPort = 80;
  } else if (EqualsNoCase(scheme, "https")) {
    defaultPort = 443;
  } else {
    error = kUrlUnrecognizedScheme;
    return false;
  }
  std::string_view rest = url.substr(schemeEnd + kSchemeEnd.size());
  const size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view path = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // The last "@" ends the user information: a password may hold one.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon splits: "a:b:c" is user "a" with password "b:c". "a:" counts as having an
    // empty password, while "a" has none.
    const size_t colon = userInfo.find(':');
    out.hasUserName = true;
    // Decoded after the split: an encoded ":" or "@" belongs to the name or the password.
    out.userName = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      out.hasPassword = true;
      out.password = PercentDecodeSecret(userInfo.substr(colon + 1));
    }
  }

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      error = kUrlInvalid;
      return false;
    }
    // For "[::1]:554" the bracket closes at index 4, so the host is the three characters "::1" and
    // ":554" remains for the port.
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        error = kUrlInvalid;
        return false;
      }
      port = after.substr(1);
      if (port.empty()) {
        error = kUrlInvalid;
        return false;
      }
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      // A second colon: an IPv6 literal without brackets, or garbage.
      if (port.empty() || port.find(':') != std::string_view::npos) {
        error = kUrlInvalid;
        return false;
      }
    }
  }
  if (host.empty()) {
    error = kUrlInvalid;
    return false;
  }
  out.port = defaultPort;
  if (!port.empty()) {
    const auto value = ParseDecimal(port, 65535);
    if (!value || *value == 0) {
      error = kUrlInvalid;
      return false;
    }
    out.port = static_cast<int32_t>(*value);
  }
  out.host = std::string(host);
  out.path = std::string(path);
  error = 0;
  return true;
}

std::string RtspAuthority(std::string_view host, int32_t port) {
  std::string out = "rtsp://";
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  if (port != kDefaultRtspPort && port > 0) out.append(":").append(std::to_string(port));
  return out;
}

std::string BuildControlUrl(std::string_view authority, std::string_view path, std::string& baseUrl,
                            std::string_view control) {
  std::string presentation(authority);
  presentation.append(path);
  if (control.starts_with('/')) return std::string(authority).append(control);
  if (control == "*") return baseUrl.size() >= 7 && IsAbsoluteRtsp(baseUrl) ? baseUrl : presentation;
  // Only an empty control means the whole presentation: "track1" names a track.
  if (control.empty()) return presentation;
  if (IsAbsoluteRtsp(control)) return std::string(control);
  if (baseUrl.size() >= 7) {
    if (!baseUrl.ends_with('/')) baseUrl.push_back('/');
    return baseUrl + std::string(control);
  }
  if (!presentation.ends_with('/')) presentation.push_back('/');
  return presentation.append(control);
}

}  // namespace rtsp
