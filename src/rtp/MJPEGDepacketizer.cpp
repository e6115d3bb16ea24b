/*
 * Each packet given to Push is parsed into header fields and a scan span, checked against the
 * sequence number and the open frame, then appended to the caller's buffer. The first fragment
 * goes through StartFrame, which settles tables and size and writes the JPEG header; the marker
 * bit leads to Finish. The flags open_, skipping_ and oversize_ hold the state of the current
 * frame, while lost_ outlives frames and marks the next one delivered. BeginFrame must supply a
 * buffer before the first frame and again after each kFrame, since Finish lets go of the old one.
 */
#include "rtp/MJPEGDepacketizer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "log/Log.h"
#include "rtp/RTPPacket.h"

namespace {

constexpr char kLabel[] = "RTPSrcMJPEGVideo::GetCompleteMediaData";

bool KnownType(uint8_t type) { return type == 0 || type == 1 || type == 64 || type == 65; }

// Keeps both densities in one word, y in the high half: x 1 and y 2 give 0x00020001.
// GetPixelAspect splits it again and takes 0 as no densities.
uint32_t Pack(uint16_t x, uint16_t y) { return uint32_t{x} | uint32_t{y} << 16; }

}  // namespace

const char* MJPEGHeaderErrorText(MJPEGHeaderError error) {
  switch (error) {
    case MJPEGHeaderError::kNone:
      return "no error";
    case MJPEGHeaderError::kEmpty:
      return "no payload";
    case MJPEGHeaderError::kTooShort:
      return "payload shorter than the JPEG header";
    case MJPEGHeaderError::kUnsupportedType:
      return "unsupported JPEG type";
    case MJPEGHeaderError::kRestartHeader:
      return "restart marker header past the end";
    case MJPEGHeaderError::kQuantHeader:
      return "quantization table header past the end";
    case MJPEGHeaderError::kQuantPastEnd:
      return "quantization tables past the end";
    case MJPEGHeaderError::kPrecision:
      return "16-bit quantization tables";
    case MJPEGHeaderError::kQuantLength:
      return "quantization table length neither 0, 64 nor 128";
    case MJPEGHeaderError::kNoScanData:
      return "no scan data";
  }
  return "unknown error";
}

// On an error h stays filled up to the field that failed, so its values count only with kNone.
MJPEGHeaderError ParseMJPEGPayloadHeader(std::span<const uint8_t> payload, MJPEGPayloadHeader& h) {
  h = {};
  const size_t n = payload.size();
  if (n == 0) return MJPEGHeaderError::kEmpty;
  if (n <= 8) return MJPEGHeaderError::kTooShort;
  const uint8_t* p = payload.data();
  h.typeSpecific = p[0];
  h.fragmentOffset = uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  h.type = p[4];
  h.q = p[5];
  h.width8 = p[6];
  h.height8 = p[7];
  size_t at = 8;
  if (!KnownType(h.type)) return MJPEGHeaderError::kUnsupportedType;
  if (h.type >= 64) {
    // at never passes n, so n - at cannot wrap. A type 64 payload of 11 bytes leaves 3 here and is
    // refused.
    if (n - at < 4) return MJPEGHeaderError::kRestartHeader;
    h.restartInterval = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    h.restartField = static_cast<uint16_t>(p[at + 2] << 8 | p[at + 3]);
    at += 4;
  }
  // The restart marker header comes first, then the tables (first fragment only).
  if (h.q >= 128 && h.fragmentOffset == 0) {
    if (n - at < 4) return MJPEGHeaderError::kQuantHeader;
    h.quantHeader = true;
    h.precision = p[at + 1];
    h.quantLength = static_cast<uint16_t>(p[at + 2] << 8 | p[at + 3]);
    at += 4;
    if (h.quantLength > n - at) return MJPEGHeaderError::kQuantPastEnd;
    if (h.precision != 0) return MJPEGHeaderError::kPrecision;
    if (h.quantLength != 0 && h.quantLength != 64 && h.quantLength != 128) return MJPEGHeaderError::kQuantLength;
    h.quantTables = payload.subspan(at, h.quantLength);
    at += h.quantLength;
  }
  // Reached with at equal to n when the headers use up the payload, such as 12 bytes of type 64 at
  // a nonzero offset.
  if (at >= n) return MJPEGHeaderError::kNoScanData;
  h.scan = payload.subspan(at);
  return MJPEGHeaderError::kNone;
}

MJPEGDepacketizer::MJPEGDepacketizer(int32_t logContext) : logContext_(logContext) {}

void MJPEGDepacketizer::SetDescriptionSize(int32_t width, int32_t height) {
  // The clamp lets StartFrame narrow the value to 16 bits unchanged; a negative size becomes 0,
  // meaning not given.
  descriptionWidth_ = std::clamp(width, 0, 65535);
  descriptionHeight_ = std::clamp(height, 0, 65535);
}

// size_ must return to 0 together with the new span, because Append subtracts it from the span's
// size. An interrupted frame stays open but skipped, so its remaining fragments are passed over
// quietly.
void MJPEGDepacketizer::BeginFrame(std::span<uint8_t> out) {
  // What was collected lived in the previous buffer.
  if (open_ && !skipping_) {
    ++counters_.droppedFrames;
    lost_ = true;
    skipping_ = true;
  }
  out_ = out;
  size_ = 0;
}

void MJPEGDepacketizer::Flush() {
  if (open_ && !skipping_) ++counters_.droppedFrames;
  CloseFrame();
  // Without this the first packet after a flush would be compared with the old sequence and
  // counted as a gap.
  havePrevious_ = false;
  lost_ = true;
}

bool MJPEGDepacketizer::GetPixelAspect(uint16_t& x, uint16_t& y) const {
  if (aspect_ == 0) return false;
  x = static_cast<uint16_t>(aspect_);
  y = static_cast<uint16_t>(aspect_ >> 16);
  return true;
}

// Resets only the state of one frame. lost_, the buffer, the cached tables and the last delivered
// aspect must survive it.
void MJPEGDepacketizer::CloseFrame() {
  open_ = false;
  skipping_ = false;
  oversize_ = false;
  size_ = 0;
  needed_ = 0;
  expectedOffset_ = 0;
  tail_ = 0;
}

// Call it only for an open frame that is not skipped yet, as every caller checks, so that one
// frame is counted as dropped once. open_ stays set until the marker or the next start.
void MJPEGDepacketizer::Damage() {
  ++counters_.lossEvents;
  ++counters_.droppedFrames;
  skipping_ = true;
  lost_ = true;
}

bool MJPEGDepacketizer::Allow(rtp::LogRateLimit& limit) {
  uint64_t suppressed = 0;
  return limit.Allow(suppressed);
}

bool MJPEGDepacketizer::FrameTables(const MJPEGPayloadHeader& h, jpeg::QuantTables& tables) {
  if (h.q < 128) {
    // The tables are computed again only when Q changes; lastQ_ starts at -1, which no Q equals.
    if (lastQ_ != h.q) {
      qTables_ = jpeg::TablesFromQ(h.q);
      lastQ_ = h.q;
    }
    tables = qTables_;
    return true;
  }
  if (!h.quantTables.empty()) {
    // One table serves all components.
    const std::span<const uint8_t> luma = h.quantTables.first(64);
    const std::span<const uint8_t> chroma = h.quantTables.size() >= 128 ? h.quantTables.subspan(64, 64) : luma;
    // A quantizer of 0 makes the image undecodable.
    if (std::find(luma.begin(), luma.end(), 0) != luma.end() ||
        std::find(chroma.begin(), chroma.end(), 0) != chroma.end()) {
      ++counters_.malformed;
      if (Allow(tablesLog_)) TQLOG_ERROR(logContext_, kLabel, "JPEG quantization table with a zero entry: frame dropped");
      return false;
    }
    std::copy(luma.begin(), luma.end(), tables.luma.begin());
    std::copy(chroma.begin(), chroma.end(), tables.chroma.begin());
    // Q 255 is left out because its tables hold for one frame only, and its index 127 would lie
    // past the last slot. Q 200 goes to slot 72. Tables with a zero entry returned earlier and
    // never replace a cached set.
    if (h.q < 255) {
      cache_[h.q - 128u] = tables;
      cached_.set(h.q - 128u);
    }
    return true;
  }
  if (h.q == 255) {
    ++counters_.malformed;
    if (Allow(tablesLog_)) TQLOG_ERROR(logContext_, kLabel, "JPEG frame of Q 255 without quantization tables: dropped");
    return false;
  }
  if (cached_.test(h.q - 128u)) {
    tables = cache_[h.q - 128u];
    return true;
  }
  ++counters_.missingTables;
  if (Allow(tablesLog_)) {
    TQLOG_ERROR(logContext_, kLabel, "JPEG quantization tables of Q %u not received yet: frame dropped",
                unsigned{h.q});
  }
  return false;
}

void MJPEGDepacketizer::StartFrame(const RTPPacket& packet, const MJPEGPayloadHeader& h) {
  CloseFrame();
  open_ = true;
  frameTs_ = packet.GetTimestamp();
  frameTime_ = packet.GetPresentationTime();
  frameType_ = h.type;
  frameQ_ = h.q;
  frameWidth8_ = h.width8;
  frameHeight8_ = h.height8;
  frameAspect_ = 0;

  jpeg::HeaderParams params;
  params.type = static_cast<uint8_t>(h.type & 0x3F);
  params.restartInterval = h.type >= 64 ? h.restartInterval : 0;
  if (!FrameTables(h, params.tables)) {
    ++counters_.droppedFrames;
    // The frame stays open while skipped, so its later fragments are not reported as a missing
    // start.
    skipping_ = true;
    lost_ = true;
    return;
  }
  // The packets' size is a multiple of 8, 0 above 2040; the description's, when it rounds up to
  // the same, is exact.
  auto dimension = [](uint8_t eighths, int32_t described) -> uint16_t {
    if (eighths == 0) return static_cast<uint16_t>(described);
    if (described > 0 && (described + 7) / 8 == eighths) return static_cast<uint16_t>(described);
    return static_cast<uint16_t>(eighths * 8);
  };
  params.width = dimension(h.width8, descriptionWidth_);
  params.height = dimension(h.height8, descriptionHeight_);
  params.extension = jpeg::ReadExtension(packet.GetExtensionBody());

  const jpeg::HeaderInfo info = jpeg::BuildHeader(params, header_);
  if (info.leftOut || params.extension.refused) {
    ++counters_.leftOutSegments;
    if (!loggedLeftOut_) {
      loggedLeftOut_ = true;
      TQLOG_ERROR(logContext_, kLabel,
                  "JPEG marker segment of the RTP header extension unusable or too large: the built one is used");
    }
  }
  frameWidth_ = params.width;
  frameHeight_ = params.height;
  // The zero check has to follow this step, since the extension's frame header can give a size
  // where packet and description gave none.
  if (info.sof0) jpeg::FrameHeaderSize(params.extension.sof0, frameWidth_, frameHeight_);
  if (frameWidth_ == 0 || frameHeight_ == 0) {
    ++counters_.droppedFrames;
    skipping_ = true;
    lost_ = true;
    if (Allow(tablesLog_)) TQLOG_ERROR(logContext_, kLabel, "JPEG picture size unknown (above 2040 and not described): frame dropped");
    return;
  }
  uint16_t x = 0, y = 0;
  if (info.app0 && jpeg::JfifDensities(params.extension.app0, x, y)) frameAspect_ = Pack(x, y);
  Append({header_.data(), info.length});
}

void MJPEGDepacketizer::Append(std::span<const uint8_t> bytes) {
  // The needed size and the tail are updated even for an oversize frame, as Finish reports the one
  // and tests the other.
  needed_ += bytes.size();
  if (bytes.size() >= 2) {
    tail_ = static_cast<uint16_t>(bytes[bytes.size() - 2] << 8 | bytes.back());
  } else if (!bytes.empty()) {
    // A single byte moves the older one up: a tail ending in FF followed by a lone D9 becomes
    // FFD9, so an EOI split over two packets is still found.
    tail_ = static_cast<uint16_t>(tail_ << 8 | bytes[0]);
  }
  // Once a piece did not fit, later ones are refused even if they are small enough, or the image
  // would have a hole.
  if (oversize_) return;
  if (bytes.size() > out_.size() - size_) {
    oversize_ = true;
    return;
  }
  std::memcpy(out_.data() + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

MJPEGDepacketizer::Result MJPEGDepacketizer::Finish() {
  // RST markers and stuffed bytes aside, 0xFF never ends entropy-coded data: FF D9 there is EOI.
  if (tail_ != 0xFFD9) {
    static constexpr uint8_t kEoiBytes[] = {0xFF, jpeg::kEoi};
    Append(kEoiBytes);
    if (!oversize_) ++counters_.appendedEoi;
  }
  frame_ = {};
  frame_.time = frameTime_;
  frame_.timestamp = frameTs_;
  frame_.width = frameWidth_;
  frame_.height = frameHeight_;
  if (oversize_) {
    frame_.size = needed_;
    frame_.discontinuity = lost_;
    ++counters_.oversizeFrames;
    // Set after the flag was copied into frame_, so the frame after this one is marked too. The
    // buffer is kept here and can take that frame.
    lost_ = true;
    CloseFrame();
    return Result::kOversize;
  }
  frame_.size = size_;
  frame_.discontinuity = lost_;
  lost_ = false;
  aspect_ = frameAspect_;
  ++counters_.frames;
  CloseFrame();
  // Nothing more goes into this buffer before the next BeginFrame.
  out_ = {};
  return Result::kFrame;
}

MJPEGDepacketizer::Result MJPEGDepacketizer::Push(const RTPPacket& packet) {
  ++counters_.packets;
  const uint16_t seq = packet.GetSequenceNumber();
  // The cast wraps the sum: after 65535 the expected number is 0, not 65536. A repeated or late
  // packet also counts as a gap.
  const bool gap = havePrevious_ && seq != static_cast<uint16_t>(previousSeq_ + 1);
  // Recorded before any return below, so a packet that fails to parse does not show up again as a
  // gap at the next one.
  havePrevious_ = true;
  previousSeq_ = seq;
  // Packets missing before this one, or dropped by the buffer.
  const bool loss = gap || packet.GetDiscontinuity();
  // Read before the loss handling sets lost_, so that a missing start is logged only when no loss
  // was already pending.
  const bool lostBefore = lost_;

  MJPEGPayloadHeader h;
  const MJPEGHeaderError error = ParseMJPEGPayloadHeader(packet.GetPayload(), h);
  if (loss) {
    if (open_ && !skipping_) {
      Damage();
      if (Allow(lossLog_)) TQLOG_ERROR(logContext_, kLabel, "Missing JPEG fragment(s)");
    } else if (!open_) {
      ++counters_.lossEvents;
      lost_ = true;
      if (gap && error == MJPEGHeaderError::kNone && h.fragmentOffset == 0 && Allow(frameLog_)) {
        TQLOG_ERROR(logContext_, kLabel, "Missing JPEG frame");
      }
    }
  }

  if (error != MJPEGHeaderError::kNone) {
    if (error == MJPEGHeaderError::kEmpty) {
      ++counters_.malformed;
      if (Allow(malformedLog_)) TQLOG_INFO(logContext_, kLabel, "RTP/MJPEG packet too short");
    } else if (error == MJPEGHeaderError::kUnsupportedType || error == MJPEGHeaderError::kPrecision) {
      ++counters_.unsupported;
      // 16-bit tables once: a sender that uses them uses them in every frame.
      const bool log = error == MJPEGHeaderError::kPrecision ? !std::exchange(loggedPrecision_, true) : Allow(malformedLog_);
      if (log) {
        TQLOG_ERROR(logContext_, kLabel, "JPEG data uses unsupported type or quantization precision");
        TQLOG_ERROR(logContext_, kLabel, "Process payload header failed");
      }
    } else {
      ++counters_.malformed;
      if (Allow(malformedLog_)) {
        TQLOG_ERROR(logContext_, kLabel, "Process payload header failed: %s", MJPEGHeaderErrorText(error));
      }
    }
    if (open_ && !skipping_) Damage();
    lost_ = true;
    // Even an unreadable payload ends its frame when it carries the marker.
    if (packet.GetMarker() && open_) CloseFrame();
    return Result::kNeedMore;
  }

  if (h.fragmentOffset == 0) {
    if (open_ && !skipping_) {
      // The open frame never got its last fragment.
      Damage();
      if (Allow(lossLog_)) TQLOG_ERROR(logContext_, kLabel, "Missing JPEG fragment(s)");
    }
    StartFrame(packet, h);
  } else if (!open_) {
    if (!loss) ++counters_.lossEvents;  // else counted with the gap
    if (!lostBefore && Allow(startLog_)) TQLOG_ERROR(logContext_, kLabel, "Missing JPEG start fragment");
    lost_ = true;
    return Result::kNeedMore;
  } else if (!skipping_) {
    if (packet.GetTimestamp() != frameTs_ || h.type != frameType_ || h.q != frameQ_ || h.width8 != frameWidth8_ ||
        h.height8 != frameHeight8_) {
      // Another frame's fragment: this one lost its end, that one its start.
      Damage();
      if (Allow(lossLog_)) TQLOG_ERROR(logContext_, kLabel, "Missing JPEG fragment(s)");
    } else if (h.fragmentOffset != expectedOffset_) {
      Damage();
      if (Allow(lossLog_)) {
        TQLOG_ERROR(logContext_, kLabel, "JPEG fragment at offset %u where %u was expected: frame dropped",
                    unsigned{h.fragmentOffset}, unsigned{expectedOffset_});
      }
    }
  }
  // Tested again because StartFrame or Damage may have begun skipping just above.
  if (open_ && !skipping_) {
    // Counts scan bytes only, not the built header: after 1400 bytes at offset 0 the next fragment
    // must say 1400.
    expectedOffset_ += static_cast<uint32_t>(h.scan.size());
    Append(h.scan);
  }
  if (packet.GetMarker() && open_) {
    if (!skipping_) return Finish();
    CloseFrame();
  }
  return Result::kNeedMore;
}
