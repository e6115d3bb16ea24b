// The HTTP response head parser of the inet stand-in, and the proxy setting reader, on any bytes.
#include <cstdlib>
#include <string_view>

#include "platform/inet/HttpHead.h"
#include "platform/inet/Inet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  inet::HttpHead head;
  size_t length = 0;
  const inet::HeadResult result = inet::ParseHttpHead(bytes, head, length);
  if (result == inet::HeadResult::kComplete) {
    if (length == 0 || length > size || length > inet::kMaxHeadBytes) std::abort();
    if (head.status < 100 || head.status > 999 || head.fields.size() > inet::kMaxFields) std::abort();
    for (const auto& field : head.fields) {
      if (field.first.empty() || head.Values(field.first).empty()) std::abort();
    }
  } else if (length != 0) {
    std::abort();
  }
  // The same bytes as a proxy setting, a host and a bypass list.
  const size_t third = size / 3;
  (void)inet::ChooseProxy(inet::Access::kProxy, bytes.substr(0, third), size & 1, bytes.substr(third, third), {}, {},
                          {});
  (void)inet::ChooseProxy(inet::Access::kPreconfig, {}, size & 1, bytes.substr(third, third), bytes.substr(0, third),
                          bytes.substr(0, third), bytes.substr(2 * third));
  return 0;
}
