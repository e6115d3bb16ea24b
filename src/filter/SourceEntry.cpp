/*
 * Turns the text of a load into single addresses, and an address into a key by which servers can
 * be compared. SplitLoadText returns views into the caller's text, which must outlive them.
 * ServerOf takes the transport and URL from AnalyzeAddress, then strips the credentials, lowers
 * the host's case and fills in the port, so spellings that differ only in these give equal keys.
 */
#include "filter/SourceEntry.h"

#include <charconv>

#include "session/RTSPSession.h"

std::vector<std::string_view> SplitLoadText(std::string_view text) {
  std::vector<std::string_view> addresses;
  size_t from = 0;
  while (true) {
    const size_t comma = text.find(',', from);
    const std::string_view piece = text.substr(from, comma == std::string_view::npos ? comma : comma - from);
    if (piece.starts_with("tq")) {
      addresses.push_back(piece);
    } else if (!addresses.empty()) {
      // The comma and this piece join the address before: the view grows up to the piece's end.
      const std::string_view& last = addresses.back();
      addresses.back() = text.substr(static_cast<size_t>(last.data() - text.data()),
                                     static_cast<size_t>(piece.data() + piece.size() - last.data()));
    }
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return addresses;
}

namespace {

// The port the session's connection ends up with when the address gives 0, 80 or none.
int32_t DefaultPort(int32_t kind, int32_t given) {
  if (kind == kTransportSdpFile) return given == 0 ? 80 : given;
  // For these transports 80 counts as not given: it becomes 554 for plain RTSP and 443 for HTTPS.
  if (given != 0 && given != 80) return given;
  if (kind == kTransportHttp) return 80;
  if (kind == kTransportHttps) return 443;
  return 554;
}

}  // namespace

std::optional<ServerKey> ServerOf(std::string_view address) {
  AddressAnalysis analysis;
  if (FAILED(AnalyzeAddress(address, analysis))) return std::nullopt;
  int32_t kind = analysis.kind;
  // As Connect does: "https" after the scheme means the HTTPS tunnel.
  const size_t https = analysis.url.find("https");
  if (https != std::string::npos && https > 0) kind = kTransportHttps;

  std::string_view url = analysis.url;
  url.remove_prefix(url.find("://") + 3);
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // The last '@' is the separator, so one inside a password goes away with the credentials.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host, and the colons of an IPv6 address are not mistaken for a
    // port.
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;

  int32_t number = 0;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole text must be a number, so "554x" is refused. from_chars accepts a minus sign,
    // hence the lower bound.
    if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) return std::nullopt;
  }
  ServerKey key;
  key.host.reserve(host.size());
  for (const char c : host) key.host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  key.port = DefaultPort(kind, number);
  return key;
}
