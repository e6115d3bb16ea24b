// Challenges and Authentication-Info from a server, one value a line; the first line's first
// byte picks the options. Whatever the server sends, an Authorization value we build is one
// header line, and Basic never answers anything but a Basic challenge.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rtsp/Authenticator.h"

namespace {

bool Splits(const std::string& value) { return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos; }

bool OffersBasic(const std::vector<std::string>& values) {
  for (const std::string& v : values) {
    for (const AuthChallenge& c : ParseChallenges(v)) {
      if (c.scheme.size() == 5 && (c.scheme[0] | 0x20) == 'b' && (c.scheme[1] | 0x20) == 'a' &&
          (c.scheme[2] | 0x20) == 's' && (c.scheme[3] | 0x20) == 'i' && (c.scheme[4] | 0x20) == 'c')
        return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint8_t options = size > 0 ? data[0] : 0;
  if (size > 0) in.remove_prefix(1);
  std::vector<std::string> lines;
  while (!in.empty()) {
    const size_t end = in.find('\n');
    lines.emplace_back(in.substr(0, end));
    if (end == std::string_view::npos) break;
    in.remove_prefix(end + 1);
  }
  const std::string info = lines.empty() ? std::string() : lines.back();
  const bool enforceDigest = options & 1;
  // A user name from the input exercises the refusal of control characters.
  const std::string user = (options & 2) && lines.size() > 1 ? lines[lines.size() - 2] : "user";

  for (const std::string& line : lines) {
    for (const AuthChallenge& c : ParseChallenges(line)) {
      if (c.scheme.empty()) abort();
      for (const auto& p : c.params) {
        if (p.first.empty()) abort();
        for (char ch : p.first)
          if (ch >= 'A' && ch <= 'Z') abort();
      }
    }
  }

  Authenticator auth;
  const Authenticator::Next next = auth.OnChallenge(lines, enforceDigest);
  const int32_t scheme = auth.GetScheme();
  if (scheme == Authenticator::kBasic && (enforceDigest || !OffersBasic(lines))) abort();
  if (next == Authenticator::Next::kBasicRefused && scheme != Authenticator::kNone) abort();
  for (int round = 0; round < 3; ++round) {
    const std::string value = auth.AuthorizationFor(
        "DESCRIBE", Authenticator::DigestUris{"/stream", "rtsp://cam/stream"}, user, "pass\"word\\");
    if (Splits(value)) abort();
    if (scheme == Authenticator::kNone && !value.empty()) abort();
    if (scheme == Authenticator::kDigest && !value.empty() && value.rfind("Digest ", 0) != 0) abort();
    if (scheme == Authenticator::kBasic && value.rfind("Basic ", 0) != 0) abort();
    auth.CheckAuthenticationInfo(info, user, "pass\"word\\");
    // The answer refused again: whatever the uri form, a Digest answer names one of the two.
    auth.OnChallenge(lines, enforceDigest);
    if (round == 1) auth.OnAccepted();
    if (value.rfind("Digest ", 0) == 0 && value.find("uri=\"/stream\"") == std::string::npos &&
        value.find("uri=\"rtsp://cam/stream\"") == std::string::npos) {
      abort();
    }
  }
  return 0;
}
