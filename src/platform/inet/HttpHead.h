#pragma once
// The head of an HTTP/1.x response (status line and header fields), read from the bytes a
// connection gave. Pure: no I/O. Used by the stand-in's requests and by the fuzzer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inet {

struct HttpHead {
  int minorVersion = 1;  // HTTP/1.<minor>
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;  // names as sent, values trimmed

  // Every value of the field (any case), in order.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value, or empty.
  std::string Value(std::string_view name) const;
};

enum class HeadResult { kComplete, kNeedMore, kTooLarge, kMalformed };

// Heads larger than this are refused: a peer cannot make us buffer without end.
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr size_t kMaxFields = 200;

// Reads a head from the start of bytes. kComplete sets headLength to the bytes the head took
// (its blank line included); what follows is body. Line ends may be CRLF or a bare LF. Folded
// lines (obsolete in RFC 9112) are refused, as are NULs and field names that are not tokens.
HeadResult ParseHttpHead(std::string_view bytes, HttpHead& head, size_t& headLength);

}  // namespace inet
