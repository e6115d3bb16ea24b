#pragma once
// Bounded scanning of SDP lines: the pieces the session description parser reads its fields
// with. All pure, none depends on the process locale.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace sdp {

// Splits an SDP text into lines at CR or LF; blank lines are skipped. The text ends at its first
// NUL, and a leading UTF-8 byte-order mark is skipped.
class LineReader {
 public:
  explicit LineReader(std::string_view text);
  // The next line without its line end, or nullopt at the end of the text.
  std::optional<std::string_view> Next();
  // The text read (up to its NUL), and where in it a line that Next returned starts.
  std::string_view Text() const { return text_; }
  size_t Offset(std::string_view line) const { return static_cast<size_t>(line.data() - text_.data()); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// A line the parser accepts: empty, or a lower-case letter followed by "=".
bool IsValidLine(std::string_view line);

bool IsBlank(char c);
std::string_view TrimBlanks(std::string_view s);

// Removes prefix from s when s starts with it (exact case).
bool Consume(std::string_view& s, std::string_view prefix);
// As a scanf conversion: leading blanks skipped, then the item; s advances past what was read.
std::string_view ScanToken(std::string_view& s);         // "%s": up to a blank, not empty
std::optional<int64_t> ScanInt(std::string_view& s);     // "%d": sign and digits, no overflow
std::optional<double> ScanDouble(std::string_view& s);   // "%f": finite or not, range is the caller's

// Hexadecimal text to bytes: the first non-hex character ends it; a lone final digit is
// dropped and reported through oddDigit.
std::vector<uint8_t> DecodeHex(std::string_view hex, bool* oddDigit);

// The value of the first parameter called name (no case) of a ";"-separated list of
// "name=value" items, blanks around items and values dropped.
std::optional<std::string_view> FindParam(std::string_view params, std::string_view name);

// Base64 text of the RFC 4648 alphabet with optional "=" padding and nothing else.
bool IsBase64Text(std::string_view s);

}  // namespace sdp
