#pragma once
// Header-block lookup and the parsers of the header values the client reads: Transport, Session,
// RTP-Info, Range. All of them are pure and bounded; none depends on the process locale.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rtsp {

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// Where the header block of a message ends: the index just past its blank line ("\r\n\r\n" or
// "\n\n"), or npos. The search starts at `from`, so a caller that gets more bytes need not
// rescan what it has seen.
size_t FindHeaderEnd(std::string_view text, size_t from = 0);

// The value of the first header called `name` (no case), matched at line starts after the start
// line and before the blank line; optional blanks after the colon and at the end are dropped.
std::optional<std::string_view> FindHeader(std::string_view message, std::string_view name);
std::vector<std::string_view> FindHeaders(std::string_view message, std::string_view name);

// Plain decimal digits only (no sign, no blanks), within [0, max].
std::optional<uint64_t> ParseDecimal(std::string_view digits, uint64_t max);

// A port or a port pair "a" or "a-b" (1..65535); second is -1 without the dash.
struct PortRange {
  int32_t first = -1;
  int32_t second = -1;
};

struct ChannelPair {
  int32_t rtp = -1;
  int32_t rtcp = -1;
};

// The first transport of a Transport value (a server answers with one).
struct TransportInfo {
  std::string protocol;  // "RTP/AVP", "RTP/AVP/TCP", ...
  bool unicast = false;
  bool multicast = false;
  bool hasInterleaved = false;             // the parameter is there, valid or not
  std::optional<ChannelPair> interleaved;  // 0..255; a single channel n means n and n+1
  std::optional<PortRange> serverPort;
  std::optional<PortRange> clientPort;
  std::optional<PortRange> port;  // multicast
  std::string source;
  std::string destination;
  std::optional<uint32_t> ssrc;
};
TransportInfo ParseTransport(std::string_view value);

struct SessionInfo {
  std::string id;
  std::optional<uint32_t> timeoutSec;  // absent when missing or unparsable
};
// Empty id (or one holding blanks or control characters) gives nullopt: it would be echoed in
// every later request.
std::optional<SessionInfo> ParseSession(std::string_view value);

// Keep-alive period for a server session time-out: half of it less a second, at least 1 s and at
// most an hour; 29 s when the server named none.
constexpr int32_t kDefaultKeepAliveMs = 29000;
int32_t KeepAliveIntervalMs(std::optional<uint32_t> timeoutSec);

struct RtpInfoEntry {
  std::string url;
  std::optional<uint32_t> seq;
  std::optional<uint32_t> rtptime;
};
// Entries split at commas outside quotes; parameters by name in any order.
std::vector<RtpInfoEntry> ParseRtpInfo(std::string_view value);

struct NptRange {
  bool live = false;  // "npt=now-"
  double start = 0.0;
  double end = -1.0;  // -1 when open
};
// Only the npt form (seconds or h:mm:ss, with fractions); other units give nullopt.
std::optional<NptRange> ParseRange(std::string_view value);

// Seconds with three decimals and a point, whatever the locale: 12.5 -> "12.500".
std::string FormatNpt(double seconds);

}  // namespace rtsp
