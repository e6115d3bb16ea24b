#pragma once
// The sources of one load: the address text split into addresses, and what the filter keeps of
// each (its credentials, which the properties set, and the result of its connection attempt).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/credui/Secret.h"

constexpr int32_t kMaxSources = 16;

struct SourceEntry {
  std::string address;  // as loaded, the password shown as "xxxx"
  std::string userName;
  credui::Secret password;  // shared with the session's context, never duplicated
  HRESULT lastResult = 0;  // of the last connection attempt
  std::string errorText;
};

// Splits at commas. A piece beginning with "tq" (case-sensitive) starts an address; any other
// piece belongs to the address before it, comma included (track lists such as
// "/trackID=1,2"), or is dropped when no address precedes it. Views into text: no copy of a
// password an address carries.
std::vector<std::string_view> SplitLoadText(std::string_view text);

// The server an address connects to: host in lower case and the port the connection uses,
// with the defaults of the address's transport.
struct ServerKey {
  std::string host;
  int32_t port = 0;
  bool operator==(const ServerKey&) const = default;
};
// None when the address names no host or a port that is not a number.
std::optional<ServerKey> ServerOf(std::string_view address);
