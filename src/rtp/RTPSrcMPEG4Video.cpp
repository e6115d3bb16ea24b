/*
 * Delivers MPEG-4 video frames to a DirectShow pin and describes them in media types. The
 * constructor settles the decoder check, the sample duration and the pixel aspect, which stay
 * fixed afterwards, so the format methods work without a lock. For each sample the pin thread
 * loops: it pushes packets into the depacketizer until a frame is complete, then asks the loss
 * policy whether to deliver it. A packet that turns out to begin the next frame is held and goes
 * in first the next time round.
 */
#include "rtp/RTPSrcMPEG4Video.h"

#include <string>
#include <utility>

#include "log/ComponentVersion.h"
#include "log/Log.h"
#include "platform/dshow/Uuids.h"
#include "rtp/H264MediaType.h"
#include "rtp/MPEG4HeaderParser.h"
#include "rtp/MPEG4MediaType.h"

namespace {

constexpr char kLabel[] = "RTPSrcMPEG4Video::RTPSrcMPEG4Video";

}  // namespace

bool OfferMpeg2VideoToDecoder() {
  uint64_t version = 0;
  std::string module;
  // Just the installed case goes on to compare the version; the other two outcomes return before
  // it is used.
  switch (ReadComponentVersion(CLSID_TarqMpeg4VideoDecoder, version, &module)) {
    case ComponentStatus::kNotRegistered:
      return true;
    case ComponentStatus::kUnreadable:
      TQLOG_INFO(0, kLabel, "MPEG-4 decoder %s: version unreadable, MPEG-2 video format not offered",
                 module.c_str());
      return false;
    case ComponentStatus::kInstalled:
      break;
  }
  const bool offer = DecoderTakesMpeg2Video(version);
  if (!offer) {
    TQLOG_INFO(0, kLabel, "MPEG-4 decoder version %s: MPEG-2 video format not offered",
               ComponentVersionText(version).c_str());
  }
  return offer;
}

RTPSrcMPEG4Video::RTPSrcMPEG4Video(const SubSessionDesc& description, ISenderReports* reports)
    : RTPSrc(description.mediaMode, description.clockRate, reports),
      description_(description),
      offerMpeg2Video_(OfferMpeg2VideoToDecoder()),
      sampleDuration_(H264SampleDuration(description.frameRate)) {
  // A frame of many packets wakes the pin thread once.
  GetBuffer().SetWakeAtFrameEnds(true);
  MPEG4HeaderParser parser;
  // A configuration that is empty or does not parse does not stop construction: the aspect stays
  // 1:1 and haveAspect_ stays false.
  if (!description_.config.empty() && parser.ParseQuietly(description_.config) == MPEG4VolError::kNone) {
    uint64_t x = parser.Vol().aspectWidth, y = parser.Vol().aspectHeight;
    ReducePictureAspect(x, y);
    haveAspect_ = true;
    aspectX_ = static_cast<uint16_t>(x);
    aspectY_ = static_cast<uint16_t>(y);
  }
}

RTPSrcMPEG4Video::~RTPSrcMPEG4Video() { FreePacket(std::move(held_)); }

void RTPSrcMPEG4Video::Flush(bool discard) {
  // The count goes up after the base class has flushed, so a pin thread that sees the new count
  // does not go on to collect packets from before the flush.
  RTPSrc::Flush(discard);
  // Kept packets are still whole after a flush that keeps them; only a discard breaks the
  // frame in hand.
  if (discard) flushes_.fetch_add(1, std::memory_order_release);
}

bool RTPSrcMPEG4Video::CatchUpFlush() {
  const uint64_t flushes = flushes_.load(std::memory_order_acquire);
  if (flushes == flushesSeen_) return false;
  flushesSeen_ = flushes;
  // The held packet dates from before the flush; if kept, it would open the next frame with
  // discarded data.
  FreePacket(std::move(held_));
  depacketizer_.Flush();
  return true;
}

bool RTPSrcMPEG4Video::GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) {
  CatchUpFlush();
  depacketizer_.BeginFrame(buffer);
  for (;;) {
    // The held packet is older than what is still to come, so it goes first. Moving it out empties
    // held_, and the next pass asks for a new packet.
    std::unique_ptr<RTPPacket> packet = held_ ? std::move(held_) : NextPacket();
    if (!packet) return false;
    // Looked at again because a flush can arrive while NextPacket runs. A packet just moved out of
    // held_ is no longer freed by CatchUpFlush, so it is freed here.
    if (CatchUpFlush()) {
      // Taken before the flush: it belongs to what the flush threw away.
      FreePacket(std::move(packet));
      depacketizer_.BeginFrame(buffer);
      continue;
    }
    const MPEG4Depacketizer::Result result = depacketizer_.Push(*packet);
    // If packet 4 shows that the frame of packets 1 to 3 is complete, packet 4 is kept and pushed
    // again after the next BeginFrame.
    if (result == MPEG4Depacketizer::Result::kFrameBefore) {
      held_ = std::move(packet);
    } else {
      FreePacket(std::move(packet));
    }
    // An oversize frame is noticed by its counter, not by the result, so this must come before the
    // kNeedMore branch skips the rest.
    if (depacketizer_.GetCounters().oversizeFrames != oversizeSeen_) {
      oversizeSeen_ = depacketizer_.GetCounters().oversizeFrames;
      DropOversizeFrame(depacketizer_.LastOversizeNeeded(), depacketizer_.LastOversizeCapacity());
    }
    if (result == MPEG4Depacketizer::Result::kNeedMore) continue;

    const MPEG4Frame& unit = depacketizer_.GetFrame();
    bool discontinuity = false;
    // Frames with a loss never leave the depacketizer: what reaches the policy is whole.
    if (!AdmitUnit(unit.syncPoint, false, unit.discontinuity, discontinuity)) {
      depacketizer_.BeginFrame(buffer);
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

HRESULT RTPSrcMPEG4Video::GetPixelAspect(uint16_t& x, uint16_t& y) {
  x = aspectX_;
  y = aspectY_;
  return haveAspect_ ? S_OK : S_FALSE;
}

HRESULT RTPSrcMPEG4Video::CheckMediaType(const CMediaType& mediaType) {
  return CheckMajorType(mediaType, MEDIATYPE_Video);
}

int32_t RTPSrcMPEG4Video::GetMediaTypeCount() {
  // Built from the same constant inputs as in FillMediaType, so the count and the indexes keep
  // matching.
  return MPEG4MediaTypeCount(MPEG4Format::From(description_, offerMpeg2Video_));
}

HRESULT RTPSrcMPEG4Video::FillMediaType(int32_t index, CMediaType& mediaType) {
  return GetMPEG4MediaType(MPEG4Format::From(description_, offerMpeg2Video_), index, mediaType);
}
