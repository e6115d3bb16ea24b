/*
 * Turns an SDP text into stream records, at most one per media mode, and lists streams it had to
 * leave out. Describe, ParseDescribeBody and ParseSdpFile first set describedByRtsp_, which
 * decides whether c= lines count, whether a restart address is built and which category an error
 * gets. Parse then reads the session lines up to the first m= line and gathers one media section
 * at a time. A section is filled line by line, given its media mode by Classify and stored or
 * dropped by Accept. Range, session address, host and credentials wait in members and are copied
 * into the records, so they must be set before a section is accepted.
 */
#include "net/SessionManager.h"

#include <cmath>
#include <new>
#include <optional>

#include "log/Log.h"
#include "net/SdpLine.h"
#include "rtsp/Base64.h"
#include "rtsp/RTSPHeaders.h"

namespace {

constexpr const char* kParseLabel = "SessionManager::ParseSDP";
constexpr const char* kDescribeLabel = "SessionManager::Describe";
constexpr const char* kFileLabel = "Session Manager::InitSDP";

// Categories travel with the posted command; nobody reads them.
constexpr int32_t kSdpFileCategory = 1;
constexpr int32_t kDescribeCategory = 2;
constexpr int32_t kTitleConnectionError = 200;
constexpr int32_t kMessageStreamUnavailable = 301;
constexpr int32_t kCrackUrlError = 12006;  // the URL has no scheme or no host

constexpr size_t kMaxAddressChars = 45;  // an IPv6 text address
constexpr int64_t kMaxClockRate = 1000000;
constexpr int64_t kMaxDimension = 16384;
constexpr int64_t kMaxSampleRate = 384000;
constexpr double kMaxFrameRate = 1000.0;
constexpr double kMaxRangeSeconds = 1e9;
constexpr uint32_t kMaxPayloadType = 127;
constexpr size_t kMaxParameterSet = 0xFFFF;  // its length is written in 16 bits

// Server text for a %s argument.
class Safe {
 public:
  // The cut to 400 characters bounds the copy for a very long line, and the copy supplies the
  // terminating zero that a string_view lacks.
  explicit Safe(std::string_view text) {
    std::string copy(text.substr(0, 400));
    LogSafe(copy.c_str(), buf_, sizeof buf_);
  }
  // Points into the object itself. A temporary Safe lives until the end of the full expression, so
  // use the pointer within the logging call and don't keep it.
  const char* c_str() const { return buf_; }

 private:
  char buf_[256];
};

// Both ends are included. Values are compared as 64-bit numbers, so callers check the range before
// they narrow to 32 bits.
bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is lowered, so prefix must be given in lower case: "H264" matches "h264", but nothing
// would match a prefix "H264".
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(s[i]) != prefix[i]) return false;
  }
  return true;
}

// "rtsp://", "http://" and the like: the host, without credentials, port or IPv6 brackets.
std::optional<std::string> HostOfUrl(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  // The authority is cut off before the search for '@', so an '@' in the path or query can't be
  // taken for the end of the credentials.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' counts, since a password may hold one itself: "user:p@ss@cam:80" leaves "cam:80",
  // and the port is cut below.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  if (!authority.empty() && authority.front() == '[') {
    // Brackets are handled before the port, because an IPv6 address has colons of its own. In
    // "[::1]:80" the bracket closes at 4, so the three characters "::1" are taken.
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

// The camera's own rule: the path part after "/mpeg4/" up to "/video".
std::string CameraNumber(std::string_view url) {
  size_t mpeg4 = url.find("/mpeg4/");
  std::string_view camera;
  if (mpeg4 != std::string_view::npos) camera = url.substr(mpeg4 + 7);
  else if (url.size() > 6) camera = url.substr(6);
  // The search starts at 1 so that at least one character stays. After "/mpeg4/", "2/video.sdp"
  // gives "2", while "video.sdp" has no "/video" to cut at, still contains "video" and becomes "1"
  // below.
  if (camera.size() > 1) camera = camera.substr(0, camera.find("/video", 1));
  if (camera.empty() || camera.find("video") != std::string_view::npos) return "1";
  return std::string(camera);
}

// A "%u" field of the m= line: digits only, within max.
std::optional<uint32_t> ParseField(std::string_view digits, uint32_t max) {
  auto v = rtsp::ParseDecimal(digits, max);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The media mode an m= line's media name announces, before its payload is known.
int32_t DeclaredMode(std::string_view mLine) {
  // The comparison is case-sensitive, and whatever is neither "video" nor "audio" counts as
  // metadata, "application" included.
  std::string_view s = mLine;
  sdp::Consume(s, "m=");
  const std::string_view media = sdp::ScanToken(s);
  if (media == "video") return kMediaModeVideo;
  if (media == "audio") return kMediaModeAudio;
  return kMediaModeMeta;
}

// A payload or profile name from the server, fit for a message: no control, blank or format
// character, short, in upper case.
std::string MessageName(std::string_view name) {
  // Unfit characters are dropped, not replaced, and the limit of 32 applies before dropping. The
  // result can therefore be empty, which callers must handle.
  std::string out;
  for (char c : name.substr(0, 32)) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == '-' || c == '+' || c == '_' || c == '/';
    if (!plain) continue;
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// The profile of an m= line ("RTP/SAVP"), for messages.
std::string ProtocolName(std::string_view mLine) {
  std::string_view s = mLine;
  sdp::Consume(s, "m=");
  sdp::ScanToken(s);
  sdp::ScanToken(s);
  const std::string name = MessageName(sdp::ScanToken(s));
  return name.empty() ? "?" : name;
}

// RFC 3551's names of the static payload types; "RTP/AVP <type>" for the others.
std::string StaticPayloadName(uint32_t type) {
  static constexpr struct {
    uint32_t type;
    const char* name;
  } kNames[] = {{0, "PCMU"},  {3, "GSM"},   {4, "G723"},  {5, "DVI4"},  {6, "DVI4"},  {7, "LPC"},   {8, "PCMA"},
                {9, "G722"},  {10, "L16"},  {11, "L16"},  {12, "QCELP"}, {13, "CN"},   {14, "MPA"},   {15, "G728"},
                {16, "DVI4"}, {17, "DVI4"}, {18, "G729"}, {25, "CELB"}, {26, "JPEG"}, {28, "NV"},    {31, "H261"},
                {32, "MPV"},  {33, "MP2T"}, {34, "H263"}};
  // This is the name a record starts with; an a=rtpmap line can replace it later. Type 0 gives
  // "PCMU", type 96 gives "RTP/AVP 96".
  for (const auto& n : kNames)
    if (n.type == type) return n.name;
  return "RTP/AVP " + std::to_string(type);
}

// kBad ends the whole parse, while kUnsupported costs just the one section and the parse goes on
// with the next.
enum class MLine { kOk, kBad, kUnsupported };

MLine ParseMLine(std::string_view line, SubSessionDesc& rec) {
  std::string_view s = line;
  sdp::Consume(s, "m=");
  if (sdp::ScanToken(s).empty()) return MLine::kBad;
  std::string_view portField = sdp::ScanToken(s);
  // The port may carry a count, as in "5000/2": 5000 is kept, and the 2 must be a valid number but
  // is not stored. Without a slash, substr takes the whole field.
  size_t slash = portField.find('/');
  auto port = ParseField(portField.substr(0, slash), 65535);
  if (!port) return MLine::kBad;
  if (slash != std::string_view::npos && !ParseField(portField.substr(slash + 1), 65535)) return MLine::kBad;
  std::string_view protocol = sdp::ScanToken(s);
  if (protocol.empty()) return MLine::kBad;
  // Tested before the payload type, so the formats of a foreign profile are not judged and can't
  // turn a droppable section into a bad line.
  if (protocol != "RTP/AVP" && protocol != "RTP/AVPF") return MLine::kUnsupported;
  auto payloadType = ParseField(sdp::ScanToken(s), kMaxPayloadType);
  if (!payloadType) return MLine::kBad;
  // The record is written once all fields have passed. Further payload types on the line are not
  // read; the first one stands for the section.
  rec.port = *port;
  rec.payloadType = *payloadType;
  rec.encoding = StaticPayloadName(*payloadType);
  return MLine::kOk;
}

// The number after an attribute name such as "a=rtpmap:".
std::optional<int64_t> AttributeNumber(std::string_view line, std::string_view name) {
  // The line is a copy of the caller's view, so consuming the name here does not move the caller's
  // position.
  if (!sdp::Consume(line, name)) return std::nullopt;
  return sdp::ScanInt(line);
}

// The AAC bit rate as the camera gives it: the number after the first "bitrate=" that follows
// an m= line, when "fmtp:97" follows that line too. Positions only grow, so each search runs once.
class AacBitrateScan {
 public:
  explicit AacBitrateScan(std::string_view text) : text_(text), lastFmtp97_(text.rfind("fmtp:97")) {}

  std::optional<int64_t> From(size_t pos) {
    if (lastFmtp97_ == std::string_view::npos || lastFmtp97_ < pos) return std::nullopt;
    // A hit at or after pos is reused, and a failed search is final, since a later start can't
    // find more. With m= lines at 100 and 300 and "bitrate=" at 400, one search serves both. Calls
    // must therefore come with growing pos.
    if (!searched_ || (bitrateAt_ != std::string_view::npos && bitrateAt_ < pos)) {
      bitrateAt_ = text_.find("bitrate=", pos);
      searched_ = true;
    }
    if (bitrateAt_ == std::string_view::npos) return std::nullopt;
    std::string_view value = text_.substr(bitrateAt_ + 8);
    return sdp::ScanInt(value);
  }

 private:
  std::string_view text_;
  size_t lastFmtp97_;
  size_t bitrateAt_ = 0;
  bool searched_ = false;
};

}  // namespace

// What is known of one m= section while it is read. Parse sets the two own flags from all lines of
// the section before it interprets the first, because ParseRtpmap and ParseFmtp choose by them.
struct SessionManager::Section {
  SubSessionDesc rec;
  bool hasConnection = false;  // a c= line of its own
  bool ownRtpmap = false;      // an a=rtpmap for the m= payload type exists
  bool ownFmtp = false;        // the same for a=fmtp
  int32_t declaredMode = 0;    // what the m= line's media name says
};

// The sink is held as a plain pointer and not deleted here, so it must stay alive as long as the
// manager may post.
SessionManager::SessionManager(ISdpErrorSink* sink, uint8_t connectFlag, uint32_t mediaMask, int32_t logContext)
    : sink_(sink), logContext_(logContext), mediaMask_(mediaMask), connectFlag_(connectFlag) {}

SessionManager::~SessionManager() = default;

const SubSessionDesc* SessionManager::GetSubsession(uint32_t index) const {
  return index < subsessions_.size() ? &subsessions_[index] : nullptr;
}

bool SessionManager::GetVideoTransform(std::string& transform) const {
  for (const SubSessionDesc& rec : subsessions_) {
    if (rec.mediaMode == kMediaModeVideo) {
      transform = rec.transform;
      return true;
    }
  }
  return false;
}

// Clears what a description yields and leaves what the caller supplied. ParseSdpFile stores URL,
// host, credentials and interface before the parse calls this, so clearing them here would strip
// them from the new records. An end of -1.0 means an open range.
void SessionManager::Reset() {
  subsessions_.clear();
  dropped_.clear();
  sessionControl_.clear();
  sessionConnectionAddress_.clear();
  rangeStart_ = 0.0;
  rangeEnd_ = -1.0;
  aacBitrate_ = 0;
}

// The category follows describedByRtsp_, so that flag must be set before an error is posted.
void SessionManager::Post(HRESULT code, int32_t messageId, int32_t titleId) {
  if (sink_ != nullptr) sink_->PostError(describedByRtsp_ ? kDescribeCategory : kSdpFileCategory, code, messageId, titleId);
}

HRESULT SessionManager::Describe(ISdpDescriber& handler) {
  HRESULT hr = handler.Describe();
  // A failed DESCRIBE returns before anything is changed, so the records of an earlier description
  // stay.
  if (FAILED(hr)) return hr;
  // One byte above the limit tells a full body from one too big: with a capacity of 4097, a body
  // of 4096 bytes is copied, and a returned length of 4097 or more means that the buffer was not
  // filled.
  std::vector<char> buffer(kMaxSdpBytes + 1);
  const uint32_t capacity = static_cast<uint32_t>(buffer.size());
  uint32_t length = handler.GetSDP(buffer.data(), capacity);
  describedByRtsp_ = true;
  if (length >= capacity) return RefuseTooBig();
  hr = ParseDescribeBody(std::string_view(buffer.data(), length));
  // Reached even when the parse stopped early. The range is then the one read before the stop, or
  // 0.0 to -1.0 when none was given.
  if (SUCCEEDED(hr)) handler.SetRange(rangeStart_, rangeEnd_);
  return hr;
}

HRESULT SessionManager::ParseDescribeBody(std::string_view body) {
  describedByRtsp_ = true;
  if (body.size() > kMaxSdpBytes) return RefuseTooBig();
  ParseSDP(body);
  return S_OK;
}

HRESULT SessionManager::RefuseTooBig() {
  // Records of an earlier description must not pass for those of the refused one.
  Reset();
  TQLOG_ERROR(logContext_, kDescribeLabel, "SDP too big");
  Post(kConnectError, kMessageStreamUnavailable, kTitleConnectionError);
  return E_FAIL;
}

int32_t SessionManager::ParseSdpFile(const SdpFileSource& source, std::string_view body) {
  // The fields below are set before ParseSDP runs, because Classify copies the credentials into
  // the records and builds the restart address from host_ and url_.
  describedByRtsp_ = false;
  url_ = source.url;
  userName_ = source.userName;
  password_ = source.password;
  // An empty interface keeps the one given through SetMulticastInterface or by an earlier file.
  if (!source.multicastInterface.empty()) multicastInterface_ = source.multicastInterface;
  if (body.size() >= kMaxSdpBytes) {
    TQLOG_ERROR(logContext_, kFileLabel, "Read truncated SDP file");
    body = body.substr(0, kMaxSdpBytes);
  }
  if (auto host = HostOfUrl(url_)) {
    host_ = *host;
  } else {
    // A URL without a host does not stop the parse. The cleared host_ keeps a previous file's host
    // out of the restart address, which is then not built.
    host_.clear();
    TQLOG_ERROR(logContext_, kFileLabel, "InternetCrackUrl fail, e=%d", kCrackUrlError);
  }
  // The parser's result is not used: after an early stop, the records kept so far decide whether
  // the file is usable.
  ParseSDP(body);
  if (subsessions_.empty()) return 1;
  for (const SubSessionDesc& rec : subsessions_) {
    // One record without a port fails the whole file, although the records stay readable. Having
    // no records returns 1 above without posting.
    if (rec.port == 0 || rec.payloadType == kPayloadTypeNone) {
      Post(kConnectError, kMessageStreamUnavailable, kTitleConnectionError);
      return 1;
    }
  }
  return 0;
}

int32_t SessionManager::ParseSDP(std::string_view text) {
  // Running out of memory becomes the result 1 instead of an exception for the caller. Records
  // stored before that remain.
  try {
    return Parse(text);
  } catch (const std::bad_alloc&) {
    TQLOG_ERROR(logContext_, kParseLabel, "Unable to create a new SubSessionDesc");
    return 1;
  }
}

int32_t SessionManager::Parse(std::string_view text) {
  Reset();
  sdp::LineReader lines(text);
  auto invalid = [&](std::string_view line) {
    TQLOG_INFO(logContext_, kParseLabel, "Invalid SDP line: %s", Safe(line).c_str());
    return 1;
  };

  std::optional<std::string_view> line;
  // Leaves line holding the first m= line, or empty when the text has none. In the latter case the
  // section loop is skipped and the result is 0 with no records.
  while ((line = lines.Next())) {
    if (!sdp::IsValidLine(*line)) return invalid(*line);
    if (line->starts_with("m=")) break;
    ParseSessionLine(*line);
  }

  AacBitrateScan aacScan(lines.Text());
  std::vector<std::string_view> body;
  while (line) {
    const std::string_view mLine = *line;
    // Read for each m= line before its payload is known, so a dropped section can set the value
    // too. The bound of INT32_MAX lets Classify store it in a signed field unchanged.
    if (auto bitrate = aacScan.From(lines.Offset(mLine)); bitrate && InRange(*bitrate, 0, INT32_MAX)) {
      aacBitrate_ = static_cast<uint32_t>(*bitrate);
    }
    // Counts stored records, not sections, so dropped streams take no place.
    if (subsessions_.size() >= kMaxSubsessions) return 1;
    Section section;
    section.declaredMode = DeclaredMode(mLine);
    MLine kind = ParseMLine(mLine, section.rec);
    if (kind == MLine::kBad) {
      TQLOG_ERROR(logContext_, kParseLabel, "Bad SDP \"m=\" line: %s", Safe(mLine).c_str());
      return 1;
    }
    body.clear();
    bool stopped = false;
    // The lines are gathered first and interpreted afterwards, since the choice of the right
    // rtpmap and fmtp needs the whole section. The loop ends with line on the next m= line, or
    // empty at the end of the text, which drives the outer loop.
    while ((line = lines.Next())) {
      if (!sdp::IsValidLine(*line)) {
        stopped = true;  // the section ends here and is completed with what it has
        invalid(*line);
        break;
      }
      if (line->starts_with('m')) break;
      body.push_back(*line);
    }
    // Decided after the section's lines have been read, so that they are skipped together with it.
    if (kind == MLine::kUnsupported) {
      TQLOG_ERROR(logContext_, kParseLabel, "Unsupported SDP \"m=\" protocol, stream dropped: %s", Safe(mLine).c_str());
      if ((static_cast<uint32_t>(DeclaredMode(mLine)) & mediaMask_) != 0)
        dropped_.push_back({DeclaredMode(mLine), ProtocolName(mLine), true, std::nullopt});
      if (stopped) return 1;
      continue;
    }
    const int64_t payloadType = section.rec.payloadType;
    for (std::string_view l : body) {
      // An empty optional never equals a number, so other lines don't match. For "m=video 0
      // RTP/AVP 96 98", a map for 96 anywhere in the section shuts out the one for 98; without a
      // map for 96, the one for 98 is used.
      if (AttributeNumber(l, "a=rtpmap:") == payloadType) section.ownRtpmap = true;
      if (AttributeNumber(l, "a=fmtp:") == payloadType) section.ownFmtp = true;
    }
    // Lines take effect in text order, so a later valid value replaces an earlier one.
    for (std::string_view l : body) ParseMediaLine(section, l);
    Accept(section);
    // On a stop, line still holds the invalid line, and without this return the outer loop would
    // take it for an m= line.
    if (stopped) return 1;
  }
  return 0;
}

bool SessionManager::ParseConnection(std::string_view line, std::string& address) {
  std::string_view s = line;
  if (!sdp::Consume(s, "c=") || sdp::ScanToken(s) != "IN") return false;
  std::string_view type = sdp::ScanToken(s);
  if (type != "IP4" && type != "IP6") return false;
  s = sdp::TrimBlanks(s);
  // The address ends at a slash or blank, so a TTL or group count behind it is cut off.
  size_t n = 0;
  while (n < s.size() && s[n] != '/' && !sdp::IsBlank(s[n])) ++n;
  if (n == 0) return false;
  if (n > kMaxAddressChars) {
    // A cut address would name another group.
    TQLOG_ERROR(logContext_, kParseLabel, "Connection address too long, skipped: %s", Safe(line).c_str());
    // True with address unchanged: the line still counts as the section's own, so Accept does not
    // put the session's address in its place.
    return true;
  }
  address.assign(s.substr(0, n));
  return true;
}

void SessionManager::ParseSessionLine(std::string_view line) {
  std::string_view s = line;
  if (sdp::Consume(s, "a=control:")) {
    std::string_view control = sdp::ScanToken(s);
    if (!control.empty()) sessionControl_.assign(control);
  } else if (sdp::Consume(s, "a=range:")) {
    s = sdp::TrimBlanks(s);
    if (!s.starts_with("npt=") || s.substr(4).starts_with('-')) return;  // the start must be given
    auto range = rtsp::ParseRange(s);
    if (!range || range->live) return;
    const bool startOk = range->start >= 0.0 && range->start <= kMaxRangeSeconds;
    // The end is either open (-1.0) or not before the start: "npt=10-5" is refused. Start and end
    // are stored together or not at all.
    const bool endOk = range->end == -1.0 || (range->end >= range->start && range->end <= kMaxRangeSeconds);
    if (!startOk || !endOk) {
      TQLOG_INFO(logContext_, kParseLabel, "Media range out of bounds, ignored: %s", Safe(line).c_str());
      return;
    }
    rangeStart_ = range->start;
    rangeEnd_ = range->end;
    TQLOG_INFO(logContext_, kParseLabel, "Media range: %s - %s (s)", rtsp::FormatNpt(rangeStart_).c_str(),
               rtsp::FormatNpt(rangeEnd_).c_str());
  } else if (!describedByRtsp_ && line.starts_with("c=")) {
    // A line that can't be used leaves the address from an earlier one in place.
    ParseConnection(line, sessionConnectionAddress_);
  }
}

void SessionManager::ParseMediaLine(Section& section, std::string_view line) {
  SubSessionDesc& rec = section.rec;
  std::string_view s = line;
  auto ignored = [&] { TQLOG_INFO(logContext_, kParseLabel, "Out-of-range SDP value ignored: %s", Safe(line).c_str()); };
  if (!describedByRtsp_ && line.starts_with("c=")) {
    if (ParseConnection(line, rec.connectionAddress)) section.hasConnection = true;
  } else if (sdp::Consume(s, "a=x-dimensions:")) {
    auto w = sdp::ScanInt(s);
    if (!w || !sdp::Consume(s, ",")) return;
    auto h = sdp::ScanInt(s);
    if (!h) return;
    // Both sides are checked before either is written, so a record never mixes a new width with an
    // old height.
    if (!InRange(*w, 1, kMaxDimension) || !InRange(*h, 1, kMaxDimension)) return ignored();
    rec.width = static_cast<int32_t>(*w);
    rec.height = static_cast<int32_t>(*h);
  } else if (sdp::Consume(s, "a=framerate:")) {
    auto rate = sdp::ScanDouble(s);
    if (!rate) return;
    // Written as a negated condition so that a NaN, for which each comparison is false, is refused
    // as well.
    if (!(*rate > 0.0 && *rate <= kMaxFrameRate)) return ignored();
    rec.frameRate = static_cast<float>(*rate);
  } else if (sdp::Consume(s, "a=x-bitrate:")) {
    auto bitrate = sdp::ScanInt(s);
    if (!bitrate) return;
    if (!InRange(*bitrate, 0, INT32_MAX)) return ignored();
    rec.bitrate = static_cast<int32_t>(*bitrate);
  } else if (sdp::Consume(s, "a=control:")) {
    std::string_view control = sdp::ScanToken(s);
    if (!control.empty()) rec.control.assign(control);
  } else if (sdp::Consume(s, "a=x-samplerate:")) {
    auto rate = sdp::ScanInt(s);
    if (!rate) return;
    if (!InRange(*rate, 1, kMaxSampleRate)) return ignored();
    rec.sampleRate = static_cast<int32_t>(*rate);
  } else if (ParseFmtp(section, line) || ParseRtpmap(section, line)) {
    // taken
  } else if (sdp::Consume(s, "a=framesize:")) {
    // The first number is the payload type, which is read past and not compared: "a=framesize:96
    // 640-480" gives 640 by 480.
    if (!sdp::ScanInt(s)) return;
    auto w = sdp::ScanInt(s);
    if (!w || !sdp::Consume(s, "-")) return;
    auto h = sdp::ScanInt(s);
    if (!h) return;
    if (!InRange(*w, 1, kMaxDimension) || !InRange(*h, 1, kMaxDimension)) return ignored();
    rec.width = static_cast<int32_t>(*w);
    rec.height = static_cast<int32_t>(*h);
  } else if (sdp::Consume(s, "a=transform:")) {
    std::string_view transform = sdp::ScanToken(s);
    if (!transform.empty()) rec.transform.assign(transform);
  }
}

bool SessionManager::ParseRtpmap(Section& section, std::string_view line) {
  SubSessionDesc& rec = section.rec;
  std::string_view s = line;
  if (!sdp::Consume(s, "a=rtpmap:")) return false;
  auto payloadType = sdp::ScanInt(s);
  if (!payloadType) return false;
  // With several formats on the m= line, only the first one's map counts.
  if (section.ownRtpmap && *payloadType != rec.payloadType) return false;
  s = sdp::TrimBlanks(s);
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view encoding = s.substr(0, slash);
  s.remove_prefix(slash + 1);
  // Stored before the clock and format are checked, so that a stream refused for its format can
  // still be named in the dropped list.
  if (const std::string name = MessageName(encoding); !name.empty()) rec.encoding = name;
  auto clock = sdp::ScanInt(s);
  if (!clock) return false;

  uint32_t format;
  // Equal length plus a matching prefix makes a comparison that ignores case: "H264" passes,
  // "H264-SVC" with its 8 characters does not.
  if (encoding.size() == 4 && StartsWithNoCase(encoding, "h264")) {
    format = kPayloadFormatH264;
  } else if (encoding.size() == 7 && StartsWithNoCase(encoding, "mp4v-es")) {
    format = kPayloadFormatMPEG4;
  } else if (encoding.size() == 18 && StartsWithNoCase(encoding, "vnd.onvif.metadata")) {
    format = kPayloadFormatMetadata;
  } else if (encoding.size() == 4 && StartsWithNoCase(encoding, "jpeg")) {
    format = kPayloadFormatMJPEG;
  } else if (encoding.size() == 13 && StartsWithNoCase(encoding, "mpeg4-generic")) {
    format = kPayloadFormatAAC;
  } else if (StartsWithNoCase(encoding, "g726-")) {
    std::string_view rateText = encoding.substr(5);
    auto rate = sdp::ScanInt(rateText);
    // The rate must end the name: "G726-32" leaves nothing behind the number, while "G726-32x" is
    // refused.
    if (!rate || !rateText.empty()) return false;
    // Only real G.726 rates: another number could pose as a video or AAC code.
    format = (*rate == 16 || *rate == 24 || *rate == 32 || *rate == 40) ? static_cast<uint32_t>(*rate)
                                                                          : kPayloadFormatUnknown;
  } else {
    return false;
  }
  // A repeated map for the same format keeps the configuration already read.
  if (format != rec.payloadFormat) {
    // A configuration read for another format would go to the wrong decoder.
    rec.config.clear();
    rec.profile = 0;
    rec.level = 0;
  }
  rec.payloadFormat = format;
  // A clock rate out of range costs only the rate: the format is already set and the line counts
  // as taken.
  if (InRange(*clock, 1, kMaxClockRate)) {
    rec.clockRate = static_cast<uint32_t>(*clock);
  } else {
    TQLOG_ERROR(logContext_, kParseLabel, "Invalid clock rate, kept %u: %s", rec.clockRate, Safe(line).c_str());
  }
  return true;
}

bool SessionManager::ParseFmtp(Section& section, std::string_view line) {
  SubSessionDesc& rec = section.rec;
  std::string_view params = line;
  if (!sdp::Consume(params, "a=fmtp:")) return false;
  auto payloadType = sdp::ScanInt(params);
  if (!payloadType || params.empty()) return false;
  if (section.ownFmtp && *payloadType != rec.payloadType) return false;
  if (rec.payloadFormat != kPayloadFormatH264 && rec.payloadFormat != kPayloadFormatMPEG4 &&
      rec.payloadFormat != kPayloadFormatAAC) {
    return false;  // unknown until the rtpmap line has been read
  }
  auto value = sdp::FindParam(params, "sprop-parameter-sets");
  if (!value) value = sdp::FindParam(params, "config");
  if (rec.payloadFormat == kPayloadFormatH264) {
    if (auto id = sdp::FindParam(params, "profile-level-id"); id && id->size() == 6) {
      bool odd = false;
      std::vector<uint8_t> bytes = sdp::DecodeHex(*id, &odd);
      // Six hex digits make three bytes, of which the middle one is not used: "42001F" gives
      // profile 66 (0x42) and level 31 (0x1F).
      if (bytes.size() == 3) {
        rec.profile = bytes[0];
        rec.level = bytes[2];
      }
    }
    // Comes after profile-level-id, so that profile and level from a header the parser can read
    // replace those from the attribute.
    if (value) SetH264Config(rec, *value);
  } else if (value) {
    SetHexConfig(rec, *value);
    // An AAC configuration is stored as it is; it holds no video header to read.
    if (rec.payloadFormat == kPayloadFormatMPEG4) ApplyVideoHeader(rec, headerParsers_.mpeg4);
  }
  return true;
}

void SessionManager::SetH264Config(SubSessionDesc& rec, std::string_view value) {
  // Cleared first, so a bad value leaves no configuration at all instead of an older one.
  rec.config.clear();
  size_t comma = value.find(',');
  std::string_view first = sdp::TrimBlanks(value.substr(0, comma));
  std::string_view second;
  if (comma != std::string_view::npos) {
    std::string_view rest = value.substr(comma + 1);
    second = sdp::TrimBlanks(rest.substr(0, rest.find(',')));  // further sets are not used
  }
  std::vector<uint8_t> sps, pps;
  if (!first.empty() && sdp::IsBase64Text(first) && sdp::IsBase64Text(second)) {
    sps = Base64Decode(first);
    pps = Base64Decode(second);
  }
  // The first set is required, and the upper limit keeps each size within its two length bytes. An
  // empty second set passes this test and is written with length 0.
  if (sps.empty() || sps.size() > kMaxParameterSet || pps.size() > kMaxParameterSet) {
    TQLOG_ERROR(logContext_, kParseLabel, "Bad sprop-parameter-sets, no decoder configuration: %s", Safe(value).c_str());
    return;
  }
  rec.config.reserve(4 + sps.size() + pps.size());
  // Each set follows its length, high byte first. Sets of 10 and 4 bytes give 00 0A, 10 bytes, 00
  // 04, 4 bytes: 18 in all, as reserved above.
  for (const std::vector<uint8_t>* set : {&sps, &pps}) {
    rec.config.push_back(static_cast<uint8_t>(set->size() >> 8));
    rec.config.push_back(static_cast<uint8_t>(set->size()));
    rec.config.insert(rec.config.end(), set->begin(), set->end());
  }
  ApplyVideoHeader(rec, headerParsers_.h264);
}

void SessionManager::SetHexConfig(SubSessionDesc& rec, std::string_view value) {
  value = sdp::TrimBlanks(value);
  bool odd = false;
  rec.config = sdp::DecodeHex(value, &odd);
  if (odd) TQLOG_INFO(logContext_, kParseLabel, "Odd final hex digit of config dropped: %s", Safe(value).c_str());
  if (rec.config.empty()) TQLOG_ERROR(logContext_, kParseLabel, "No valid config: %s", Safe(value).c_str());
}

void SessionManager::ApplyVideoHeader(SubSessionDesc& rec, const VideoHeaderParser& parser) {
  VideoHeader header;
  // An unset parser, an empty configuration or a refusal by the parser returns before the record
  // is touched.
  if (!parser || rec.config.empty() || !parser(std::span<const uint8_t>(rec.config), header)) return;
  // An unusable size leaves the one from the SDP lines, but the header's other values are still
  // taken over.
  if (InRange(header.width, 1, kMaxDimension) && InRange(header.height, 1, kMaxDimension)) {
    rec.width = header.width;
    rec.height = header.height;
  }
  rec.headerValue3 = header.headerValue3;
  rec.headerValue4 = header.headerValue4;
  if (header.aspectWidth != 0 && header.aspectHeight != 0) {
    rec.aspectWidth = header.aspectWidth;
    rec.aspectHeight = header.aspectHeight;
  }
  rec.profile = header.profile;
  rec.level = header.level;
}

bool SessionManager::Classify(SubSessionDesc& rec) {
  auto copyAccess = [&] {
    rec.userName = userName_;
    rec.password = password_;
    rec.connectFlag = connectFlag_;
  };
  const uint32_t format = rec.payloadFormat;
  const uint32_t type = rec.payloadType;
  // The order of the tests matters: these formats come from an rtpmap and win over the payload
  // type, so type 0 mapped to H264 is video. The m= line's media name plays no part here.
  if (format == kPayloadFormatH264 || format == kPayloadFormatMPEG4) {
    rec.mediaMode = kMediaModeVideo;
    copyAccess();
    rec.forceGos = format == kPayloadFormatMPEG4 ? 1 : 0;
    if (format == kPayloadFormatMPEG4 && !describedByRtsp_ && !host_.empty()) {
      // HostOfUrl removed the brackets, so a colon in host_ marks an IPv6 address, which needs
      // them again inside a URL. The port of the original URL is not carried over.
      const bool ipv6 = host_.find(':') != std::string::npos;
      rec.restartUrl = "http://" + (ipv6 ? "[" + host_ + "]" : host_) +
                       "/tarq-cgi/mpeg4/restart_stream.cgi?camera=" + CameraNumber(url_);
    }
  } else if (format == kPayloadFormatMetadata) {
    rec.mediaMode = kMediaModeMeta;
    copyAccess();
    rec.forceGos = 0;
    // Metadata takes over the transform of the first record when that is video, replacing its own,
    // even by an empty one. If the video section comes later in the text, the metadata keeps its
    // own.
    if (!subsessions_.empty() && subsessions_.front().mediaMode == kMediaModeVideo) {
      rec.transform = subsessions_.front().transform;
    }
  } else if (type == 32) {
    rec.mediaMode = kMediaModeVideo;
    rec.forceGos = 0;
  } else if (type == 26 || format == kPayloadFormatMJPEG) {
    rec.mediaMode = kMediaModeVideo;
    rec.forceGos = 0;
    copyAccess();
  } else if (type == 0) {
    rec.mediaMode = kMediaModeAudio;
    rec.forceGos = 1;
    // Type 0 needs no rtpmap, so the format is set here, and a configuration read under another
    // format is discarded.
    rec.payloadFormat = kPayloadFormatG711;
    rec.config.clear();
    copyAccess();
  } else if (format == kPayloadFormatAAC || format == 32 || format == 24 || type == 97) {
    rec.mediaMode = kMediaModeAudio;
    rec.forceGos = 0;
    copyAccess();
    // A bit rate found by AacBitrateScan replaces the one from a=x-bitrate; 0 means that none was
    // found.
    if (format == kPayloadFormatAAC && aacBitrate_ > 0) rec.bitrate = static_cast<int32_t>(aacBitrate_);
  } else {
    TQLOG_ERROR(logContext_, kParseLabel, "Unknown payload format: %i", static_cast<int>(type));
    return false;
  }
  return true;
}

void SessionManager::Accept(Section& section) {
  SubSessionDesc& rec = section.rec;
  if (!Classify(rec)) {
    // Classify has set no media mode when it fails, so the mode announced on the m= line is
    // checked against the mask.
    if ((static_cast<uint32_t>(section.declaredMode) & mediaMask_) != 0)
      dropped_.push_back({section.declaredMode, rec.encoding, true, std::nullopt});
    return;
  }
  if (!multicastInterface_.empty()) rec.multicastInterface = multicastInterface_;
  if (!describedByRtsp_ && !section.hasConnection) rec.connectionAddress = sessionConnectionAddress_;
  rec.rangeStart = rangeStart_;
  rec.rangeEnd = rangeEnd_;
  // Comes before the duplicate check, so a stream the mask excludes is not reported as dropped.
  if ((static_cast<uint32_t>(rec.mediaMode) & mediaMask_) == 0) return;
  // Sources, listeners and controls are kept per media mode: a second stream would clash.
  for (const SubSessionDesc& other : subsessions_) {
    // The first stream of a mode in text order wins. The dropped entry gets a copy of the record,
    // complete with range and address because those were filled in above.
    if (other.mediaMode == rec.mediaMode) {
      TQLOG_INFO(logContext_, kParseLabel, "Second %s stream dropped", MediaModeName(rec.mediaMode));
      dropped_.push_back({rec.mediaMode, rec.encoding, false, rec});
      return;
    }
  }
  // The record is moved out, so the section must not be used after this.
  subsessions_.push_back(std::move(rec));
}
