/*
 * Turns RTP packets into whole JPEG images for a DirectShow pin, one per call. The pin thread
 * takes packets in a loop and pushes them into the depacketizer, which fills the caller's buffer;
 * a finished image then has to pass the loss policy before the frame is filled in. On the way the
 * loop publishes the picture size under a lock and the pixel aspect through an atomic, for the
 * methods that answer format queries. A flush reaches the loop only as a changed count.
 */
#include "rtp/RTPSrcMJPEGVideo.h"

#include <utility>

#include "platform/dshow/Uuids.h"

namespace {

constexpr DWORD kBitRate = 10'000'000;
constexpr int64_t kHnsPerSecond = 10'000'000;

}  // namespace

// A description with just one dimension counts as having none: 640 by 0 is stored as 0 by 0, and
// the stream's size is used later. sizeDescribed_ reads width_, so width_ must stay declared
// before it.
RTPSrcMJPEGVideo::RTPSrcMJPEGVideo(const SubSessionDesc& description, ISenderReports* reports)
    : RTPSrc(description.mediaMode, description.clockRate, reports),
      width_(description.width > 0 && description.height > 0 ? description.width : 0),
      height_(description.width > 0 && description.height > 0 ? description.height : 0),
      sizeDescribed_(width_ > 0),
      frameRate_(description.frameRate) {
  depacketizer_.SetDescriptionSize(width_, height_);
  // An image of many packets wakes the pin thread once.
  GetBuffer().SetWakeAtFrameEnds(true);
}

void RTPSrcMJPEGVideo::Flush(bool discard) {
  // The base class flushes before the count goes up. The other way round, the pin thread could see
  // the new count and then still take an old packet.
  RTPSrc::Flush(discard);
  if (discard) flushes_.fetch_add(1, std::memory_order_release);
}

bool RTPSrcMJPEGVideo::CatchUpFlush() {
  const uint64_t flushes = flushes_.load(std::memory_order_acquire);
  // Flushes since the last look are handled as one: a count going from 3 to 5 resets the
  // depacketizer once.
  if (flushes == flushesSeen_) return false;
  flushesSeen_ = flushes;
  depacketizer_.Flush();
  return true;
}

bool RTPSrcMJPEGVideo::GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) {
  CatchUpFlush();
  depacketizer_.BeginFrame(buffer);
  for (;;) {
    std::unique_ptr<RTPPacket> packet = NextPacket();
    if (!packet) return false;
    if (CatchUpFlush()) {
      // Taken before the flush: it belongs to what the flush threw away.
      FreePacket(std::move(packet));
      depacketizer_.BeginFrame(buffer);
      continue;
    }
    const MJPEGDepacketizer::Result result = depacketizer_.Push(*packet);
    FreePacket(std::move(packet));
    if (result == MJPEGDepacketizer::Result::kNeedMore) continue;
    const MJPEGFrame& image = depacketizer_.GetFrame();
    if (result == MJPEGDepacketizer::Result::kOversize) {
      DropOversizeFrame(image.size, buffer.size());
      depacketizer_.BeginFrame(buffer);
      continue;
    }
    bool discontinuity = false;
    // Every whole image is a key unit; damaged ones never come this far.
    if (!AdmitUnit(true, false, image.discontinuity, discontinuity)) {
      // The refused image is overwritten, as the next one starts in the same buffer.
      depacketizer_.BeginFrame(buffer);
      continue;
    }
    NoteSize(image.width, image.height);
    uint16_t x = 0, y = 0;
    // Both halves share one word, so a reader cannot mix the x of one image with the y of another:
    // 4:3 is stored as 0x00030004.
    aspect_.store(depacketizer_.GetPixelAspect(x, y) ? (uint32_t{x} | uint32_t{y} << 16) : 0,
                  std::memory_order_relaxed);
    frame.size = image.size;
    frame.time = image.time;
    frame.syncPoint = true;
    frame.discontinuity = discontinuity;
    frame.duration = 1;
    frame.hasTime = true;
    return true;
  }
}

void RTPSrcMJPEGVideo::NoteSize(uint16_t width, uint16_t height) {
  if (sizeDescribed_) return;
  std::lock_guard<std::mutex> hold(formatLock_);
  width_ = width;
  height_ = height;
}

HRESULT RTPSrcMJPEGVideo::GetPixelAspect(uint16_t& x, uint16_t& y) {
  const uint32_t aspect = aspect_.load(std::memory_order_relaxed);
  if (aspect == 0) {
    x = 1;
    y = 1;
    return S_FALSE;
  }
  x = static_cast<uint16_t>(aspect);
  y = static_cast<uint16_t>(aspect >> 16);
  return S_OK;
}

HRESULT RTPSrcMJPEGVideo::CheckMediaType(const CMediaType& mediaType) { return CheckMajorType(mediaType, MEDIATYPE_Video); }

HRESULT RTPSrcMJPEGVideo::FillMediaType(int32_t, CMediaType& mediaType) {
  int32_t width = 0, height = 0;
  {
    std::lock_guard<std::mutex> hold(formatLock_);
    width = width_;
    height = height_;
  }
  VIDEOINFOHEADER info{};
  info.rcSource = {0, 0, width, height};
  info.rcTarget = info.rcSource;
  info.dwBitRate = kBitRate;
  // 25 frames per second give 400000 units of 100 ns; without a rate the field stays 0.
  if (frameRate_ > 0.0f) info.AvgTimePerFrame = static_cast<REFERENCE_TIME>(kHnsPerSecond / static_cast<double>(frameRate_));
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = MAKEFOURCC('M', 'J', 'P', 'G');
  mediaType.SetType(&MEDIATYPE_Video);
  mediaType.SetSubtype(&MEDIASUBTYPE_MJPG);
  mediaType.SetFormatType(&FORMAT_VideoInfo);
  mediaType.SetVariableSize();
  mediaType.SetTemporalCompression(FALSE);
  if (!mediaType.SetFormat(reinterpret_cast<const BYTE*>(&info), sizeof info)) return E_OUTOFMEMORY;
  return S_OK;
}
