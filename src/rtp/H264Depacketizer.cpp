#include "rtp/H264Depacketizer.h"

#include <cstring>

#include "log/Log.h"
#include "rtp/AllocationGate.h"
#include "rtp/RTPPacket.h"
#include "rtp/RTPSupport.h"

namespace {

constexpr char kLabel[] = "RTPSrcH264Video::GetCompleteMediaData";
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

// A peer can trigger these once per packet.
rtp::LogRateLimit g_lossLog;
rtp::LogRateLimit g_malformedLog;
rtp::LogRateLimit g_oversizeLog;
rtp::LogRateLimit g_memoryLog;

bool IsSlice(uint8_t type) { return type >= 1 && type <= 5; }
// first_mb_in_slice, the slice header's first ue(v), is 0 exactly when its first bit is 1. A
// fragment too short to tell counts as a start.
bool StartsPicture(const uint8_t* body, size_t size) { return size == 0 || (body[0] & 0x80) != 0; }

}  // namespace

H264Depacketizer::H264Depacketizer(int32_t logContext, int startCodeLength)
    : logContext_(logContext), startCodeLength_(startCodeLength == 4 ? 4 : 3) {}

void H264Depacketizer::SetSdpConfig(std::span<const uint8_t> config) {
  size_t at = 0;
  while (config.size() - at >= 2) {
    const size_t length = size_t{config[at]} << 8 | config[at + 1];
    at += 2;
    if (length > config.size() - at) break;
    if (length > 0) {
      const uint8_t type = config[at] & 0x1F;
      if (type == kNalSps || type == kNalPps) StoreParameterSet(type, config.data() + at, length);
    }
    at += length;
  }
}

void H264Depacketizer::StoreParameterSet(uint8_t type, const uint8_t* nal, size_t size) {
  std::vector<uint8_t>& set = type == kNalSps ? sps_ : pps_;
  if (set.size() == size && std::memcmp(set.data(), nal, size) == 0) return;
  // Reuses the capacity once the sets stop growing; without memory the older set stays.
  if (!rtp::TryResize(set, size)) {
    uint64_t suppressed = 0;
    if (g_memoryLog.Allow(suppressed)) {
      TQLOG_ERROR(logContext_, kLabel, "H.264 parameter set of %zu bytes not kept: no memory for it", size);
    }
    return;
  }
  std::memcpy(set.data(), nal, size);
  ++generation_;
}

bool H264Depacketizer::WriteConfig(std::span<uint8_t> out, size_t& size) const {
  size = 0;
  const size_t sc = static_cast<size_t>(startCodeLength_);
  size_t need = 0;
  for (const std::vector<uint8_t>* set : {&sps_, &pps_}) {
    if (!set->empty()) need += sc + set->size();
  }
  if (need == 0 || need > out.size()) return false;
  for (const std::vector<uint8_t>* set : {&sps_, &pps_}) {
    if (set->empty()) continue;
    std::memcpy(out.data() + size, kStartCode + 4 - sc, sc);
    std::memcpy(out.data() + size + sc, set->data(), set->size());
    size += sc + set->size();
  }
  return true;
}

void H264Depacketizer::BeginUnit(std::span<uint8_t> out) {
  // What was collected lived in the previous buffer.
  if (open_ && !skipping_) Abandon();
  out_ = out;
  size_ = 0;
}

void H264Depacketizer::Flush() {
  CloseUnit();
  havePrevious_ = false;
  afterGap_ = false;
  if (started_) lost_ = true;
}

void H264Depacketizer::CloseUnit() {
  open_ = false;
  slice_ = false;
  skipping_ = false;
  fragment_ = false;
  dropFragments_ = false;
  damaged_ = false;
  key_ = false;
  nalIsSlice_ = false;
  unitSets_ = false;
  keptSlices_ = 0;
  nalStart_ = 0;
  size_ = 0;
}

void H264Depacketizer::Abandon() {
  ++counters_.droppedUnits;
  skipping_ = true;
  afterGap_ = false;
  fragment_ = false;
  key_ = false;
  size_ = 0;
  lost_ = true;
}

void H264Depacketizer::CutFragment() {
  fragment_ = false;
  dropFragments_ = true;
  if (nalIsSlice_) {
    // A decoder decodes a slice up to where its data ends and conceals the rest.
    ++counters_.cutNals;
  } else {
    size_ = nalStart_;
  }
}

void H264Depacketizer::Lose() {
  lost_ = true;
  if (!open_) {
    if (started_) afterGap_ = true;
    return;
  }
  damaged_ = true;
  if (fragment_) CutFragment();
}

void H264Depacketizer::DropUnit() {
  ++counters_.droppedUnits;
  lost_ = true;
  // Parameter sets that went with it lead the next access unit.
  if (unitSets_) prependSets_ = true;
  CloseUnit();
}

void H264Depacketizer::LogLoss() {
  ++counters_.lossEvents;
  uint64_t suppressed = 0;
  if (g_lossLog.Allow(suppressed)) TQLOG_ERROR(logContext_, kLabel, "H.264 Warning: Frame loss!");
}

void H264Depacketizer::LogMalformed(const char* what) {
  ++counters_.malformed;
  uint64_t suppressed = 0;
  if (g_malformedLog.Allow(suppressed)) TQLOG_ERROR(logContext_, kLabel, "%s", what);
}

H264Depacketizer::Result H264Depacketizer::Complete(Result result) {
  unit_.size = size_;
  unit_.time = unitTime_;
  unit_.timestamp = unitTs_;
  unit_.syncPoint = key_;
  unit_.damaged = damaged_;
  unit_.discontinuity = lost_ || damaged_;
  if (damaged_) ++counters_.damagedUnits;
  lost_ = false;
  prependSets_ = false;
  ++counters_.units;
  CloseUnit();
  out_ = {};
  return result;
}

bool H264Depacketizer::Append(const uint8_t* bytes, size_t size) {
  if (size > out_.size() - size_) {
    ++counters_.oversizeUnits;
    uint64_t suppressed = 0;
    if (g_oversizeLog.Allow(suppressed)) {
      TQLOG_ERROR(logContext_, kLabel, "H.264 access unit larger than the sample buffer (%zu bytes): dropped",
                  out_.size());
    }
    // Dropped as soon as it outgrows the buffer, rather than collected to its end: the rest of
    // it is skipped as it comes, and the next access unit delivered is marked.
    Abandon();
    return false;
  }
  if (size > 0) std::memcpy(out_.data() + size_, bytes, size);
  size_ += size;
  return true;
}

bool H264Depacketizer::AppendNal(uint8_t header, const uint8_t* body, size_t bodySize) {
  return Append(kStartCode + 4 - startCodeLength_, static_cast<size_t>(startCodeLength_)) && Append(&header, 1) &&
         Append(body, bodySize);
}

bool H264Depacketizer::StartNal(uint8_t header, const uint8_t* body, size_t bodySize, uint32_t ts, int64_t time) {
  if (skipping_) return false;
  const uint8_t type = header & 0x1F;
  bool headLost = false;
  if (!started_) {
    // Output starts at an IDR slice; one that does not start its picture lost the picture's head.
    if (type != kNalIdr) return false;
    started_ = true;
    prependSets_ = true;
    headLost = !StartsPicture(body, bodySize);
  }
  if (fragment_) {
    // The open fragmented NAL unit never got its end.
    LogLoss();
    Lose();
  }
  dropFragments_ = false;
  if (!open_) {
    open_ = true;
    unitTs_ = ts;
    unitTime_ = time;
    size_ = 0;
    key_ = false;
    slice_ = false;
    if (afterGap_) {
      // A slice that does not start at macroblock 0 lost the head of its access unit.
      afterGap_ = false;
      if (IsSlice(type) && !StartsPicture(body, bodySize)) headLost = true;
    }
    // Until a unit with them is delivered: the first IDR picture may be dropped.
    if (prependSets_) {
      for (const std::vector<uint8_t>* set : {&sps_, &pps_}) {
        nalStart_ = size_;
        nalIsSlice_ = false;
        if (!set->empty() && !AppendNal((*set)[0], set->data() + 1, set->size() - 1)) return false;
      }
    }
  }
  if (headLost) damaged_ = true;
  nalStart_ = size_;
  nalIsSlice_ = false;
  if (!AppendNal(header, body, bodySize)) return false;
  nalIsSlice_ = IsSlice(type);
  if (type == kNalIdr) key_ = true;
  if (nalIsSlice_) {
    slice_ = true;
    ++keptSlices_;
  }
  if (type == kNalSps || type == kNalPps) unitSets_ = true;
  return true;
}

bool H264Depacketizer::AcceptNal(const uint8_t* nal, size_t size, uint32_t ts, int64_t time) {
  const uint8_t type = nal[0] & 0x1F;
  if (type == kNalSps || type == kNalPps) StoreParameterSet(type, nal, size);
  // After a slice, a parameter set or delimiter would start a new access unit for a decoder
  // and cut the picture in two; some payloaders send the sets before every IDR slice.
  if (open_ && slice_ && !skipping_ && (type == kNalSps || type == kNalPps || type == kNalAud)) return false;
  return StartNal(nal[0], nal + 1, size - 1, ts, time);
}

H264Depacketizer::Result H264Depacketizer::Push(const RTPPacket& packet) {
  const std::span<const uint8_t> payload = packet.GetPayload();
  const uint16_t seq = packet.GetSequenceNumber();
  const uint32_t ts = packet.GetTimestamp();
  const int64_t time = packet.GetPresentationTime();
  const bool gap = havePrevious_ && seq != static_cast<uint16_t>(previousSeq_ + 1);

  if (open_ && ts != unitTs_) {
    // The open access unit ended without its marker: what is missing before this packet may
    // be its tail (the loss is counted once this packet is taken), and an open fragmented NAL
    // unit never got its end.
    if (!skipping_) {
      if (fragment_ || gap) {
        LogLoss();
        Lose();
      }
      if (gap) {
        // Charged to this access unit: the next is marked only when it shows a lost head.
        gapCharged_ = true;
        gapChargedSeq_ = seq;
      }
      if (Deliverable()) return Complete(Result::kUnitBefore);
      DropUnit();
    } else {
      CloseUnit();
    }
  }
  ++counters_.packets;
  havePrevious_ = true;
  previousSeq_ = seq;
  // The buffer's mark: packets it dropped, or a jump of the time line.
  if (packet.GetDiscontinuity() && started_) lost_ = true;

  if (gap && started_) {
    if (gapCharged_ && gapChargedSeq_ == seq) {
      afterGap_ = !open_;
    } else {
      LogLoss();
      Lose();
    }
  }
  gapCharged_ = false;

  if (!skipping_) {
    const size_t size = payload.size();
    const uint8_t* p = payload.data();
    const uint8_t type = size > 0 ? (p[0] & 0x1F) : 0;
    if (size == 0) {
      LogMalformed("H.264 packet data size too small");
      if (started_) Lose();
    } else if (type >= 1 && type <= 23) {
      AcceptNal(p, size, ts, time);
    } else if (type == kStapA) {
      // Checked whole before any of it is used.
      bool valid = size > 1;
      for (size_t at = 1; valid && at < size;) {
        const size_t n = size - at >= 2 ? (size_t{p[at]} << 8 | p[at + 1]) : 0;
        valid = n > 0 && n <= size - at - 2;
        at += 2 + n;
      }
      if (!valid) {
        LogMalformed("H.264 malformed STAP-A packet dropped");
        if (started_) Lose();
      } else {
        for (size_t at = 1; at < size && !skipping_;) {
          const size_t n = size_t{p[at]} << 8 | p[at + 1];
          AcceptNal(p + at + 2, n, ts, time);
          at += 2 + n;
        }
      }
    } else if (type == kFuA) {
      if (size < 2) {
        LogMalformed("H.264 FU-A packet without FU header dropped");
        if (started_) Lose();
      } else if (p[1] & kFuStart) {
        const uint8_t header = static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F));
        // Start and end in one packet is a whole NAL unit.
        if (StartNal(header, p + 2, size - 2, ts, time) && !(p[1] & kFuEnd)) fragment_ = true;
      } else if (fragment_) {
        if (Append(p + 2, size - 2) && (p[1] & kFuEnd)) fragment_ = false;
      } else if (dropFragments_) {
        // The rest of a NAL unit already cut short or left out.
      } else if (started_) {
        // A continuation without its start: the rest of that NAL unit goes with it.
        if (!gap) LogLoss();
        Lose();
        dropFragments_ = true;
      }
    } else if (type >= 25 && type <= 29) {
      ++counters_.unsupported;
      if (!loggedUnsupported_) {
        loggedUnsupported_ = true;
        TQLOG_ERROR(logContext_, kLabel, "H.264 packetization of NAL unit type %u not supported: dropped",
                    unsigned{type});
      }
      if (started_) Lose();
    }
    // Types 0, 30 and 31 are undefined and ignored.
  }

  if (!started_) ++counters_.beforeStart;
  if (packet.GetMarker() && open_) {
    if (skipping_) {
      CloseUnit();
    } else {
      if (fragment_) {
        // The marker came while a fragmented NAL unit is open: its end is missing.
        LogLoss();
        Lose();
      }
      if (Deliverable()) return Complete(Result::kUnit);
      DropUnit();
    }
  }
  return Result::kNeedMore;
}
