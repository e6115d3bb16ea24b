#include "session/Redact.h"

namespace {
constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kMask = "xxxx";
// Where the authority ends, as the address splitter reads it (rtsp::CrackUrl): a "#" does not end
// it, so a password holding one is still a password here.
constexpr const char* kAuthorityEnd = "/?";
}  // namespace

namespace {

// The user information of the address's authority: [authority, atSign) relative to the text,
// with colon the position of its first ":" (npos without one). False without "://" or "@".
bool FindUserInfo(std::string_view text, size_t from, size_t& authority, size_t& end, size_t& atSign, size_t& colon) {
  const size_t at = text.find(kSchemeEnd, from);
  if (at == std::string_view::npos) return false;
  authority = at + kSchemeEnd.size();
  end = text.find_first_of(kAuthorityEnd, authority);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view auth = text.substr(authority, end - authority);
  atSign = auth.rfind('@');
  colon = atSign == std::string_view::npos ? std::string_view::npos : auth.substr(0, atSign).find(':');
  return atSign != std::string_view::npos;
}

}  // namespace

AddressWithoutPassword TakeAddressPassword(std::string_view address) {
  AddressWithoutPassword out;
  size_t authority = 0, end = 0, atSign = 0, colon = 0;
  if (!FindUserInfo(address, 0, authority, end, atSign, colon) || colon == std::string_view::npos) {
    out.address = std::string(address);
    return out;
  }
  out.hasPassword = true;
  out.password = credui::Secret(address.substr(authority + colon + 1, atSign - colon - 1));
  out.address.reserve(address.size());
  out.address.append(address.substr(0, authority + colon)).append(address.substr(authority + atSign));
  return out;
}

std::string RedactAddress(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (size_t at = text.find(kSchemeEnd); at != std::string_view::npos; at = text.find(kSchemeEnd, at + 1)) {
    const size_t authority = at + kSchemeEnd.size();
    // The authority ends where the path or the query begins; its last "@" ends the user
    // information, whose first ":" starts the password.
    size_t end = text.find_first_of(kAuthorityEnd, authority);
    if (end == std::string_view::npos) end = text.size();
    // In a list, the next address's "://" bounds this authority at the latest; a comma does
    // not, since a password may hold one.
    const std::string_view auth = text.substr(authority, end - authority);
    const size_t atSign = auth.rfind('@');
    const size_t colon = atSign == std::string_view::npos ? std::string_view::npos : auth.substr(0, atSign).find(':');
    if (colon != std::string_view::npos && colon + 1 < atSign) {
      out.append(text.substr(from, authority + colon + 1 - from));
      out.append(kMask);
      out.append(text.substr(authority + atSign, end - authority - atSign));
    } else {
      out.append(text.substr(from, end - from));
    }
    from = end;
  }
  out.append(text.substr(from));
  return out;
}
