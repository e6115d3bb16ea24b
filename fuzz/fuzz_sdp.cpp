// The session description parser on arbitrary text, read as a DESCRIBE body, as an SDP file and
// through ParseSDP alone. Every record must hold values in their ranges and a well-formed
// decoder configuration.
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/SessionManager.h"

namespace {

// Turns the parser's error reports into checks: only kConnectError may come through PostError, and
// a call of PostErrorText ends the run.
class NullSink : public ISdpErrorSink {
 public:
  void PostError(int32_t, HRESULT code, int32_t, int32_t) override {
    if (code != SessionManager::kConnectError) abort();
  }
  void PostErrorText(int32_t, HRESULT, const std::string&, int32_t) override { abort(); }
};

// The H.264 layout: two length-prefixed sets, the first not empty.
bool H264ConfigWellFormed(std::span<const uint8_t> c) {
  if (c.size() < 4) return false;
  size_t first = static_cast<size_t>(c[0]) << 8 | c[1];
  // Keeps the two reads below inside the buffer, the last of them at index 3 + first. With
  // c.size() 4 and first 1, 5 > 4 refuses.
  if (first == 0 || 2 + first + 2 > c.size()) return false;
  size_t second = static_cast<size_t>(c[2 + first]) << 8 | c[3 + first];
  // No byte may be left over: 00 02 a b 00 01 c gives first 2 and second 1, and 4 + 2 + 1 is the
  // size, 7.
  return 4 + first + second == c.size();
}

// Values from the bytes, so that out-of-range sizes reach the record's checks.
bool FakeHeader(std::span<const uint8_t> c, VideoHeader& out) {
  if (c.empty()) abort();
  // A first byte of 0 gives -1000 and 255 gives 24500, both outside the 0 to 16384 that Check
  // accepts; a last byte of 255 gives a height of 17850.
  out.width = static_cast<int32_t>(c[0] * 100) - 1000;
  out.height = static_cast<int32_t>(c[c.size() - 1] * 70);
  out.aspectWidth = c[0] & 3;
  out.aspectHeight = 1;
  return (c[0] & 1) != 0;
}

// A name that goes into messages to the host: short, without control, blank-less but for the
// one of "RTP/AVP <type>", and never a format.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    // Lower-case letters, '%' and '?' fail here, which is why Check compares the "?" of a dropped
    // stream separately.
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+' ||
                       c == '_' || c == '/' || c == ' ';
    if (!plain) return false;
  }
  return name.find(' ') == std::string::npos || name.starts_with("RTP/AVP ");
}

void Check(const SessionManager& m, uint32_t mask, bool describe) {
  for (const DroppedStream& d : m.GetDroppedStreams()) {
    if ((static_cast<uint32_t>(d.mediaMode) & mask) == 0) abort();
    if (!PlainName(d.encoding) && d.encoding != "?") abort();
    // Exactly one must hold: the dropped stream has a record, or it is marked as having no source.
    if (d.record.has_value() == d.noSource) abort();
  }
  if (m.GetSubsessionCount() > SessionManager::kMaxSubsessions) abort();
  if (m.GetSubsession(m.GetSubsessionCount()) != nullptr) abort();
  // Written as a negated range so that NaN aborts too: its comparisons are false, and a plain "< 0
  // || > 1e9" would let it pass.
  if (!(m.GetRangeStart() >= 0.0 && m.GetRangeStart() <= 1e9)) abort();
  if (m.GetRangeEnd() != -1.0 && !(m.GetRangeEnd() >= m.GetRangeStart() && m.GetRangeEnd() <= 1e9)) abort();
  int32_t modes = 0;
  for (uint32_t i = 0; i < m.GetSubsessionCount(); ++i) {
    const SubSessionDesc& r = *m.GetSubsession(i);
    if (r.mediaMode != kMediaModeVideo && r.mediaMode != kMediaModeAudio && r.mediaMode != kMediaModeMeta) abort();
    // Each record's kind must be in the mask and may occur once: modes gathers the bits seen, so a
    // second video record aborts.
    if ((static_cast<uint32_t>(r.mediaMode) & mask) == 0 || (modes & r.mediaMode) != 0) abort();
    modes |= r.mediaMode;
    if (r.port > 65535 || r.payloadType > 127) abort();
    if (r.clockRate < 1 || r.clockRate > 1000000) abort();
    if (r.width < 0 || r.width > 16384 || r.height < 0 || r.height > 16384) abort();
    if (!(r.frameRate >= 0.0f && r.frameRate <= 1000.0f)) abort();
    if (r.sampleRate < 0 || r.sampleRate > 384000 || r.bitrate < 0) abort();
    if (r.aspectWidth == 0 || r.aspectHeight == 0) abort();
    if (r.connectionAddress.size() > 45 || (describe && !r.connectionAddress.empty())) abort();
    if (describe && !r.restartUrl.empty()) abort();
    if (r.rangeStart != m.GetRangeStart() || r.rangeEnd != m.GetRangeEnd()) abort();
    if (!PlainName(r.encoding)) abort();
    if (r.payloadFormat == kPayloadFormatH264 && !r.config.empty() && !H264ConfigWellFormed(r.config)) abort();
    if (r.payloadFormat != kPayloadFormatH264 && r.payloadFormat != kPayloadFormatMPEG4 &&
        r.payloadFormat != kPayloadFormatAAC && !r.config.empty()) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Gives 1 to 7, never an empty mask, and the same for the same input: size 9 gives 1 + 2 = 3.
  const uint32_t mask = 1 + static_cast<uint32_t>(size % 7);
  VideoHeaderParsers parsers{FakeHeader, FakeHeader};
  NullSink sink;

  SessionManager plain(&sink, 1, 7);
  plain.SetVideoHeaderParsers(parsers);
  int32_t result = plain.ParseSDP(text);
  if (result != 0 && result != 1) abort();
  Check(plain, 7, false);

  SessionManager described(&sink, 0, mask);
  described.SetVideoHeaderParsers(parsers);
  HRESULT hr = described.ParseDescribeBody(text);
  // Text within the size limit must give S_OK, however malformed; E_FAIL is allowed only above it.
  // Check runs in both cases, so a refused body must leave valid state too.
  if (hr != S_OK && !(hr == E_FAIL && size > SessionManager::kMaxSdpBytes)) abort();
  Check(described, mask, true);

  SessionManager file(&sink, 0, mask);
  result = file.ParseSdpFile({"http://[::1]:80/mpeg4/2/video.sdp", "u", "p", "eth0"}, text);
  if (result != 0 && result != 1) abort();
  Check(file, mask, false);
  for (uint32_t i = 0; i < file.GetSubsessionCount(); ++i) {
    const SubSessionDesc& r = *file.GetSubsession(i);
    if (r.multicastInterface != "eth0") abort();
    // The expected URL is derived from the file's address above: the brackets stay, port 80 is
    // dropped and the path's 2 becomes camera=2.
    if (r.payloadFormat == kPayloadFormatMPEG4 && r.restartUrl != "http://[::1]/tarq-cgi/mpeg4/restart_stream.cgi?camera=2") {
      abort();
    }
  }
  return 0;
}
