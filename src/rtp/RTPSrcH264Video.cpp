#include "rtp/RTPSrcH264Video.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "log/Log.h"
#include "net/SessionManager.h"
#include "platform/dshow/Uuids.h"
#include "rtp/H264MediaType.h"
#include "rtp/H264Sps.h"

namespace {

constexpr char kLabel[] = "RTPSrcH264Video::GetCompleteMediaData";
// As the session description accepts them.
constexpr int32_t kMaxDimension = 16384;

}  // namespace

RTPSrcH264Video::RTPSrcH264Video(const SubSessionDesc& description, ISenderReports* reports)
    : RTPSrc(description.mediaMode, description.clockRate, reports),
      description_(description),
      sampleDuration_(H264SampleDuration(description.frameRate)) {
  depacketizer_.SetSdpConfig(description_.config);
  // An access unit of many packets wakes the pin thread once.
  GetBuffer().SetWakeAtFrameEnds(true);
  // Read after SetSdpConfig, so the session description's own sets do not look like new in-band
  // ones.
  setsSeen_ = depacketizer_.GetParameterSetGeneration();
}

RTPSrcH264Video::~RTPSrcH264Video() { FreePacket(std::move(held_)); }

void RTPSrcH264Video::Flush(bool discard) {
  // The base class flushes before the count goes up. The other way round, the pin thread could
  // clear its state and then still pick up a packet from before the flush.
  RTPSrc::Flush(discard);
  // Kept packets are still whole after a flush that keeps them; only a discard breaks the
  // access unit in hand.
  if (discard) flushes_.fetch_add(1, std::memory_order_release);
}

bool RTPSrcH264Video::CatchUpFlush() {
  const uint64_t flushes = flushes_.load(std::memory_order_acquire);
  if (flushes == flushesSeen_) return false;
  flushesSeen_ = flushes;
  FreePacket(std::move(held_));
  depacketizer_.Flush();
  return true;
}

bool RTPSrcH264Video::GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) {
  if (buffer.size() != frameLimit_) {
    // A picture that outgrows the sample wakes this thread to drop it as it comes.
    frameLimit_ = buffer.size();
    GetBuffer().SetFrameLimit(static_cast<int64_t>(std::min<size_t>(frameLimit_, INT64_MAX)));
  }
  CatchUpFlush();
  depacketizer_.BeginUnit(buffer);
  for (;;) {
    std::unique_ptr<RTPPacket> packet = held_ ? std::move(held_) : NextPacket();
    if (!packet) return false;
    if (CatchUpFlush()) {
      // Taken before the flush: it belongs to what the flush threw away.
      FreePacket(std::move(packet));
      depacketizer_.BeginUnit(buffer);
      continue;
    }
    const H264Depacketizer::Result result = depacketizer_.Push(*packet);
    if (result == H264Depacketizer::Result::kUnitBefore) {
      held_ = std::move(packet);
    } else {
      FreePacket(std::move(packet));
    }
    if (depacketizer_.GetParameterSetGeneration() != setsSeen_) NoteParameterSets();
    if (result == H264Depacketizer::Result::kNeedMore) continue;

    const H264AccessUnit& unit = depacketizer_.GetUnit();
    bool discontinuity = false;
    if (unit.size == 0) {
      // Nothing to deliver; a false result would end the pin's stream.
      if (unit.discontinuity) MarkLost();
      depacketizer_.BeginUnit(buffer);
      continue;
    }
    // A whole IDR picture is the key unit; the depacketizer cut what was damaged.
    if (!AdmitUnit(unit.syncPoint, unit.damaged, unit.discontinuity, discontinuity)) {
      depacketizer_.BeginUnit(buffer);
      continue;
    }
    frame.size = unit.size;
    frame.time = unit.time;
    frame.syncPoint = unit.syncPoint;
    frame.discontinuity = discontinuity;
    frame.duration = sampleDuration_;
    frame.hasTime = true;
    return true;
  }
}

bool RTPSrcH264Video::GetConfigData(std::span<uint8_t> buffer, size_t& size) {
  return depacketizer_.WriteConfig(buffer, size);
}

void RTPSrcH264Video::NoteParameterSets() {
  setsSeen_ = depacketizer_.GetParameterSetGeneration();
  const std::span<const uint8_t> set = depacketizer_.GetSps();
  {
    // The lock is not held while the set is parsed. The size cannot change in between, because
    // after construction only this method writes it, on the pin thread.
    std::lock_guard<std::mutex> hold(formatLock_);
    if (set.empty() || (description_.width > 0 && description_.height > 0)) return;
  }
  H264Sps sps;
  const H264SpsError error = ParseH264Sps(set, sps);
  if (error != H264SpsError::kNone) {
    uint64_t suppressed = 0;
    if (spsLog_.Allow(suppressed)) TQLOG_ERROR(0, kLabel, "In-band %s", H264SpsErrorText(error));
    return;
  }
  VideoHeader header;
  FillVideoHeader(sps, header);
  // A size outside 1 to 16384 leaves the description as it was, so a later new set gets another
  // try.
  if (header.width < 1 || header.width > kMaxDimension || header.height < 1 || header.height > kMaxDimension) return;
  std::lock_guard<std::mutex> hold(formatLock_);
  description_.width = header.width;
  description_.height = header.height;
  description_.headerValue3 = header.headerValue3;
  description_.headerValue4 = header.headerValue4;
  description_.aspectWidth = header.aspectWidth;
  description_.aspectHeight = header.aspectHeight;
  description_.profile = header.profile;
  description_.level = header.level;
}

HRESULT RTPSrcH264Video::GetPixelAspect(uint16_t& x, uint16_t& y) {
  x = 1;
  y = 1;
  std::lock_guard<std::mutex> hold(formatLock_);
  // The picture size and the ratio come from the same parameter set.
  if (description_.width < 1 || description_.height < 1) return S_FALSE;
  if (description_.aspectWidth < 1 || description_.aspectHeight < 1) return S_FALSE;
  uint64_t ax = description_.aspectWidth, ay = description_.aspectHeight;
  ReducePictureAspect(ax, ay);
  x = static_cast<uint16_t>(ax);
  y = static_cast<uint16_t>(ay);
  return S_OK;
}

HRESULT RTPSrcH264Video::CheckMediaType(const CMediaType& mediaType) { return CheckMajorType(mediaType, MEDIATYPE_Video); }

int32_t RTPSrcH264Video::GetMediaTypeCount() { return kH264MediaTypeCount; }

HRESULT RTPSrcH264Video::FillMediaType(int32_t index, CMediaType& mediaType) {
  std::lock_guard<std::mutex> hold(formatLock_);
  return GetH264MediaType(H264Format::From(description_), index, mediaType);
}
