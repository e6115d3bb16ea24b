#pragma once
// Text from peers (a server's reason phrase, headers, SDP, addresses) on its way to a host's
// listener, a terminal, JSON or a log line. Controls would act there instead of being shown: C0
// and DEL, the C1 controls U+0080 to U+009F (U+009B starts a terminal command, as ESC [ does),
// and the bidirectional formatting characters (U+202A to U+202E, U+2066 to U+2069, U+200E,
// U+200F, U+061C), which reorder what follows them on the screen. A byte that is not part of
// valid UTF-8 counts as one too: an 8-bit terminal takes 0x9B itself as a command. Every other
// character, of any script, is text and passes unchanged.
#include <cstddef>
#include <string>
#include <string_view>

// One character of valid UTF-8, or one byte that is not part of one.
struct TextUnit {
  size_t length = 0;     // bytes
  bool control = false;  // one of the above: must not reach a terminal, JSON or a log as it is
};

// The unit that starts at text[at] (at < text.size()).
TextUnit NextTextUnit(std::string_view text, size_t at);

// The text with every control unit replaced by `replacement`; with keepLineBreaks, CR, LF and
// TAB stay (for messages that are meant to span lines).
std::string CleanPeerText(std::string_view text, std::string_view replacement, bool keepLineBreaks = false);

// U+FFFD, the usual replacement.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
