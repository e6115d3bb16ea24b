#pragma once
// The media source of an MPEG-4 Visual stream (RFC 3016): one frame per sample, a VOP with the
// headers sent before it, from the first key frame on. The decoder configuration ("config=")
// travels in the media type, not as a sample of its own.
//
// The depacketizer (MPEG4Depacketizer) writes each frame straight from the packets into the
// pin's sample buffer; packets go back to the pool once copied. A frame that lost a packet, or
// that does not fit the sample buffer, is dropped whole. The loss policy (RTPSrc::AdmitUnit)
// then marks the next frame (conceal) or drops what follows up to the next key frame (skip to
// key).
//
// The MPEG2VIDEOINFO type is offered unless the system's MPEG-4 decoder is registered in a
// version that does not take it (read once, at construction).
//
// Threads: the pin thread calls GetCompleteMediaData, which alone touches the depacketizer.
// Flush may come from any thread: it only counts, and the pin thread drops its partial frame
// when it sees the count change. The description never changes after construction.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "net/SubSessionDesc.h"
#include "rtp/MPEG4Depacketizer.h"
#include "rtp/RTPSrc.h"

class RTPSrcMPEG4Video : public RTPSrc {
 public:
  RTPSrcMPEG4Video(const SubSessionDesc& description, ISenderReports* reports);
  ~RTPSrcMPEG4Video() override;

  int32_t GetCodec() override { return kCodecMPEG4; }
  bool GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) override;
  // Any video type.
  HRESULT CheckMediaType(const CMediaType& mediaType) override;
  void Flush(bool discard) override;
  // The pixel aspect ratio of the video object layer of the configuration, reduced; S_FALSE
  // with 1:1 when there is no configuration that parses.
  HRESULT GetPixelAspect(uint16_t& x, uint16_t& y) override;

  bool OffersMpeg2Video() const { return offerMpeg2Video_; }
  // Pin thread (or once it is idle).
  const MPEG4DepacketizerCounters& GetDepacketizerCounters() const { return depacketizer_.GetCounters(); }

 protected:
  int32_t GetMediaTypeCount() override;
  HRESULT FillMediaType(int32_t index, CMediaType& mediaType) override;

 private:
  // Forgets the partial frame and the held packet after a discarding flush; true when there
  // was one since the last look.
  bool CatchUpFlush();

  const SubSessionDesc description_;
  const bool offerMpeg2Video_;
  const int64_t sampleDuration_;
  bool haveAspect_ = false;
  uint16_t aspectX_ = 1;
  uint16_t aspectY_ = 1;

  // Pin thread only.
  MPEG4Depacketizer depacketizer_;
  std::unique_ptr<RTPPacket> held_;  // the packet that began the next frame
  uint64_t oversizeSeen_ = 0;
  uint64_t flushesSeen_ = 0;

  std::atomic<uint64_t> flushes_{0};
};

// Whether the MPEG2VIDEOINFO type is offered, from the registry: yes when the system's MPEG-4
// decoder is not registered or takes it; no when its version cannot be read or is too old.
bool OfferMpeg2VideoToDecoder();
