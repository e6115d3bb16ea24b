#include "rtp/MPEG4Depacketizer.h"

#include <cstring>

#include "log/Log.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPSupport.h"

namespace {

constexpr char kLabel[] = "RTPSrcMPEG4Video::GetCompleteMediaData";

constexpr uint8_t kVideoObjectLayerLast = 0x2F;
constexpr uint8_t kVisualObjectSequence = 0xB0;
constexpr uint8_t kUserData = 0xB2;
constexpr uint8_t kGroupOfVops = 0xB3;
constexpr uint8_t kVisualObject = 0xB5;
constexpr uint8_t kVop = 0xB6;
constexpr uint8_t kIntraVop = 0;

// A peer can trigger these once per packet.
rtp::LogRateLimit g_lossLog;
rtp::LogRateLimit g_emptyLog;

// Start codes that may begin a frame: the headers sent before a VOP, and the VOP itself.
bool IsFrameHeader(uint8_t code) {
  return code <= kVideoObjectLayerLast || code == kVisualObjectSequence || code == kUserData ||
         code == kGroupOfVops || code == kVisualObject || code == kVop;
}

// Headers after which a decoder starts afresh: a frame of them without a VOP is a key frame.
bool IsConfigHeader(uint8_t code) {
  return code <= kVideoObjectLayerLast || code == kVisualObjectSequence || code == kGroupOfVops ||
         code == kVisualObject;
}

// Whether the payload begins with a start code (after any zero bytes that stuff it), and its value.
bool HeadStartCode(std::span<const uint8_t> payload, uint8_t& code) {
  size_t zeros = 0;
  while (zeros < payload.size() && payload[zeros] == 0) ++zeros;
  if (zeros < 2 || payload.size() - zeros < 2 || payload[zeros] != 1) return false;
  code = payload[zeros + 1];
  return IsFrameHeader(code);
}

}  // namespace

MPEG4Depacketizer::MPEG4Depacketizer(int32_t logContext) : logContext_(logContext) {}

void MPEG4Depacketizer::BeginFrame(std::span<uint8_t> out) {
  // What was collected lived in the previous buffer.
  if (open_ && !skipping_) Damage();
  out_ = out;
  size_ = 0;
}

void MPEG4Depacketizer::Flush() {
  if (open_ && !skipping_) ++(started_ ? counters_.droppedFrames : counters_.beforeStart);
  Close();
  havePrevious_ = false;
  lost_ = true;
}

void MPEG4Depacketizer::Open(uint32_t ts, int64_t time, bool head, uint8_t headCode) {
  open_ = true;
  skipping_ = false;
  oversize_ = false;
  needed_ = 0;
  size_ = 0;
  frameTs_ = ts;
  frameTime_ = time;
  head_ = head;
  headCode_ = head ? headCode : 0;
  zeros_ = 0;
  afterPrefix_ = false;
  wantVopType_ = false;
  hasVop_ = false;
  vopTypeKnown_ = false;
  vopType_ = 0;
  if (!head) {
    // Its first packet is missing (or the stream was joined inside it).
    skipping_ = true;
    lost_ = true;
    ++(started_ ? counters_.droppedFrames : counters_.beforeStart);
  }
}

void MPEG4Depacketizer::Close() {
  if (open_ && oversize_) {
    ++counters_.oversizeFrames;
    oversizeNeeded_ = needed_;
    oversizeCapacity_ = out_.size();
  }
  open_ = false;
  skipping_ = false;
  oversize_ = false;
  size_ = 0;
}

void MPEG4Depacketizer::Damage() {
  skipping_ = true;
  size_ = 0;
  lost_ = true;
  ++(started_ ? counters_.droppedFrames : counters_.beforeStart);
}

void MPEG4Depacketizer::LogLoss() {
  ++counters_.lossEvents;
  uint64_t suppressed = 0;
  if (g_lossLog.Allow(suppressed)) TQLOG_ERROR(logContext_, kLabel, "MPEG-4 Warning: Frame loss!");
}

void MPEG4Depacketizer::Scan(const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size && !vopTypeKnown_; ++i) {
    const uint8_t b = bytes[i];
    if (wantVopType_) {
      vopType_ = static_cast<uint8_t>(b >> 6);
      vopTypeKnown_ = true;
    } else if (afterPrefix_) {
      afterPrefix_ = false;
      zeros_ = 0;
      if (b == kVop) {
        hasVop_ = true;
        wantVopType_ = true;
      }
    } else if (b == 0) {
      if (zeros_ < 2) ++zeros_;
    } else {
      afterPrefix_ = b == 1 && zeros_ >= 2;
      zeros_ = 0;
    }
  }
}

MPEG4Depacketizer::Result MPEG4Depacketizer::Complete(Result result) {
  frame_.size = size_;
  frame_.time = frameTime_;
  frame_.timestamp = frameTs_;
  frame_.discontinuity = lost_;
  lost_ = false;
  ++counters_.frames;
  Close();
  out_ = {};
  return result;
}

MPEG4Depacketizer::Result MPEG4Depacketizer::End(Result result) {
  if (skipping_) {
    Close();
    return Result::kNeedMore;
  }
  const bool key = vopTypeKnown_ ? vopType_ == kIntraVop : !hasVop_ && head_ && IsConfigHeader(headCode_);
  if (!started_ && !key) {
    ++counters_.beforeStart;
    Close();
    return Result::kNeedMore;
  }
  started_ = true;
  frame_.syncPoint = key;
  return Complete(result);
}

MPEG4Depacketizer::Result MPEG4Depacketizer::Push(const RTPPacket& packet) {
  const std::span<const uint8_t> payload = packet.GetPayload();
  const uint16_t seq = packet.GetSequenceNumber();
  const uint32_t ts = packet.GetTimestamp();
  // The buffer's mark (packets it dropped, or a jump of the time line) is a gap as well.
  const bool gap = (havePrevious_ && seq != static_cast<uint16_t>(previousSeq_ + 1)) || packet.GetDiscontinuity();
  uint8_t code = 0;
  const bool head = HeadStartCode(payload, code);

  if (open_) {
    // A frame whose marker has not come ends where the next one begins.
    const bool next = ts != frameTs_ || (head && (gap || hasVop_));
    if (next) {
      if (!skipping_ && gap) {
        // Its tail may be what is missing.
        Damage();
      } else if (!skipping_) {
        const Result r = End(Result::kFrameBefore);
        if (r == Result::kFrameBefore) return r;
      }
      Close();
    } else if (gap && !skipping_) {
      Damage();
    }
  }
  ++counters_.packets;
  havePrevious_ = true;
  previousSeq_ = seq;
  if (gap) {
    LogLoss();
    lost_ = true;
  }

  if (payload.empty()) {
    // A packet without payload: nothing is missing, and its marker still ends the frame.
    ++counters_.emptyPackets;
    uint64_t suppressed = 0;
    if (g_emptyLog.Allow(suppressed)) TQLOG_ERROR(logContext_, kLabel, "MPEG-4 packet data size too small");
  } else {
    if (!open_) Open(ts, packet.GetPresentationTime(), head, code);
    if (!skipping_) {
      if (payload.size() > out_.size() - size_) {
        // Dropped whole: a cut picture would decode as garbage.
        skipping_ = true;
        oversize_ = true;
        lost_ = true;
        size_ = 0;
      } else {
        std::memcpy(out_.data() + size_, payload.data(), payload.size());
        size_ += payload.size();
      }
    }
    needed_ += payload.size();
    Scan(payload.data(), payload.size());
  }

  if (packet.GetMarker() && open_) return End(Result::kFrame);
  return Result::kNeedMore;
}
