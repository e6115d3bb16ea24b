#pragma once
// Addresses may carry "user:password@". Whatever logs or shows an address passes it through
// RedactAddress first, so that no password reaches a log line; whatever keeps an address takes
// the password out of it first (TakeAddressPassword), so that the password is held once, as a
// Secret.
#include <string>
#include <string_view>

#include "platform/credui/Secret.h"

// The text with the password of every "scheme://user:password@host" in it replaced by "xxxx";
// the user name stays. The authority ends at "/" or "?", as the address splitter reads it. Works on lists of addresses (comma-separated load texts) as well.
std::string RedactAddress(std::string_view text);

// One address split into the address without its password ("scheme://user@host/...") and the
// password as written (still percent-encoded). hasPassword is set for "user:@host" too: an empty
// password is a password.
struct AddressWithoutPassword {
  std::string address;
  bool hasPassword = false;
  credui::Secret password;
};
AddressWithoutPassword TakeAddressPassword(std::string_view address);
