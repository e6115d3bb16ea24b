#pragma once
// Addresses may carry "user:password@". Whatever logs or shows an address passes it through
// RedactAddress first, so that no password reaches a log line.
#include <string>
#include <string_view>

// The text with the password of every "scheme://user:password@host" in it replaced by "xxxx";
// the user name stays. Works on lists of addresses (comma-separated load texts) as well.
std::string RedactAddress(std::string_view text);
