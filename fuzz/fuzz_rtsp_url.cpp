// The stream address the user gives and the control URLs the server's description gives.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "rtsp/ControlUrl.h"
#include "rtsp/RTSPRequest.h"
#include "session/Redact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string url = in.ConsumeRandomLengthString(512);
  const std::string path = in.ConsumeRandomLengthString(256);
  std::string base = in.ConsumeRandomLengthString(256);
  const std::string control = in.ConsumeRemainingBytesAsString();

  // The user information is percent-decoded: never longer than written, and every byte
  // written as %XX comes back as itself.
  const std::string decoded = rtsp::PercentDecode(url);
  if (decoded.size() > url.size()) abort();
  if (url.find('%') == std::string::npos && decoded != url) abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string encoded;
  for (const char c : path) {
    encoded += '%';
    encoded += kHex[static_cast<unsigned char>(c) >> 4];
    encoded += kHex[static_cast<unsigned char>(c) & 0x0F];
  }
  if (rtsp::PercentDecode(encoded) != path) abort();
  // Passwords are decoded straight into secret memory, to the same bytes.
  if (rtsp::PercentDecodeSecret(url).View() != decoded) abort();

  // An address's password taken out: the address keeps everything else, no password is left in
  // it, and what the log shows of it holds none either.
  const AddressWithoutPassword split = TakeAddressPassword(url);
  if (split.hasPassword) {
    if (split.address.size() + 1 + split.password.size() != url.size()) abort();
    if (TakeAddressPassword(split.address).hasPassword) abort();
    if (!split.password.empty() && RedactAddress(url).find(":xxxx@") == std::string::npos) abort();
  } else if (split.address != url || !split.password.empty()) {
    abort();
  }

  rtsp::UrlParts parts;
  int error = -1;
  std::string authority = "rtsp://cam";
  if (rtsp::CrackUrl(url, parts, error)) {
    if (error != 0 || parts.host.empty() || parts.port < 1 || parts.port > 65535) abort();
    if (!parts.hasUserName && (parts.hasPassword || !parts.userName.empty())) abort();
    if (!parts.hasPassword && !parts.password.empty()) abort();
    authority = rtsp::RtspAuthority(parts.host, parts.port);
    if (authority.rfind("rtsp://", 0) != 0) abort();
  } else if (error != rtsp::kUrlInvalid && error != rtsp::kUrlUnrecognizedScheme) {
    abort();
  }

  const std::string request = rtsp::BuildControlUrl(authority, path, base, control);
  int32_t cseq = 0;
  const std::string text = RTSPRequest::Setup(request, "", 0, 2, cseq).GetText();
  // Whatever the server wrote, the request line stays one line.
  const size_t lineEnd = text.find("\r\n");
  if (lineEnd == std::string::npos || text.find_first_of("\r\n") != lineEnd) abort();
  if (text.compare(lineEnd - 9, 9, " RTSP/1.0") != 0) abort();
  if (text.substr(0, lineEnd).find(' ', 6) != lineEnd - 9) abort();
  return 0;
}
