#pragma once
// The addresses an RTSP client writes: the parts of the stream address, the presentation URL
// and the request URL of a control attribute. Pure.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/credui/Secret.h"

namespace rtsp {

constexpr int32_t kDefaultRtspPort = 554;
// Failure codes of CrackUrl, as the platform's URL splitter gives them (for the log).
constexpr int kUrlUnrecognizedScheme = 12006;
constexpr int kUrlInvalid = 12005;

struct UrlParts {
  std::string host;  // IPv6 literals without their brackets
  int32_t port = 0;  // the scheme's default (80, 443) when the URL names none
  bool hasUserName = false;
  bool hasPassword = false;
  std::string userName;
  credui::Secret password;
  std::string path;  // with the query; empty when the URL has neither
};

// "http[s]://[user[:password]@]host[:port][/path][?query]", as the session writes the stream
// address. User name and password are percent-decoded (PercentDecode); host and path are kept
// as written. False with `error` set when it is not such a URL.
bool CrackUrl(std::string_view url, UrlParts& out, int& error);

// RFC 3986 percent-decoding: "%" and two hex digits (any case) become that byte, so "%40" gives
// "@", "%3A" ":" and "%25" "%"; UTF-8 arrives as its bytes. A "%" without two hex digits after
// it stays as written: a password typed with a bare "%" still works.
std::string PercentDecode(std::string_view text);
// The same, straight into a Secret: for passwords.
credui::Secret PercentDecodeSecret(std::string_view text);

// "rtsp://host[:port]": IPv6 literals in brackets, the port left out when it is 554.
std::string RtspAuthority(std::string_view host, int32_t port);

// The URL a request about `control` goes to, for the presentation at authority + path:
// - "/..." is a path on the same server;
// - "*" is the Content-Base when that is an RTSP URL, else the presentation;
// - empty is the presentation;
// - an absolute "rtsp://" or "rtsps://" URL (any case) stands for itself;
// - anything else is relative: to the Content-Base (which gains a final "/" when it has none),
//   or without one, to the presentation as a directory.
std::string BuildControlUrl(std::string_view authority, std::string_view path, std::string& baseUrl,
                            std::string_view control);

}  // namespace rtsp
