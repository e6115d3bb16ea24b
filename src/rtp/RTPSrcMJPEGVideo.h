#pragma once
// The media source of a Motion JPEG stream (RFC 2435, payload type 26): one complete baseline
// JPEG image per sample, each a sync point, under the media type "MJPG".
//
// The depacketizer (MJPEGDepacketizer) writes each image straight from the packets into the
// pin's sample buffer. An image that lost a fragment is never delivered, whatever the loss
// policy: without its missing bytes the rest of its scan data does not decode, so the decoder
// keeps the previous picture and the next whole image carries the discontinuity. An image that
// does not fit the sample buffer is dropped whole.
//
// Threads: the pin thread calls GetCompleteMediaData and GetPixelAspect, which alone touch the
// depacketizer. Flush may come from any thread: it only counts, and the pin thread drops its
// partial image when it sees the count change. Media types are read under a lock, as the pin
// thread fills in the picture size from the stream when the session description gave none.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>

#include "net/SubSessionDesc.h"
#include "rtp/MJPEGDepacketizer.h"
#include "rtp/RTPSrc.h"

class RTPSrcMJPEGVideo : public RTPSrc {
 public:
  RTPSrcMJPEGVideo(const SubSessionDesc& description, ISenderReports* reports);

  int32_t GetCodec() override { return kCodecMJPEG; }
  bool GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) override;
  // Any video type.
  HRESULT CheckMediaType(const CMediaType& mediaType) override;
  // The JFIF densities of the APP0 segment of the last image delivered (the sender's, from the
  // RTP header extension); S_FALSE with 1:1 without one.
  HRESULT GetPixelAspect(uint16_t& x, uint16_t& y) override;
  void Flush(bool discard) override;

  // Pin thread (or once it is idle).
  const MJPEGDepacketizerCounters& GetDepacketizerCounters() const { return depacketizer_.GetCounters(); }

 protected:
  int32_t GetMediaTypeCount() override { return 1; }
  HRESULT FillMediaType(int32_t index, CMediaType& mediaType) override;

 private:
  bool CatchUpFlush();
  void NoteSize(uint16_t width, uint16_t height);

  mutable std::mutex formatLock_;
  int32_t width_ = 0;  // under formatLock_
  int32_t height_ = 0;
  const bool sizeDescribed_;
  const float frameRate_;

  // Pin thread only.
  MJPEGDepacketizer depacketizer_;
  uint64_t flushesSeen_ = 0;

  std::atomic<uint64_t> flushes_{0};
  std::atomic<uint32_t> aspect_{0};  // x | y << 16; 0 for none
};
