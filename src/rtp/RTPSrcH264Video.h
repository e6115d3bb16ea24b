#pragma once
// The media source of an H.264 stream: one access unit per sample in the Annex B format with
// 3-byte start codes, from the first IDR picture on, with the parameter sets of the session
// description or the stream as the configuration sample, and the three H.264 media types.
//
// The depacketizer (H264Depacketizer) writes each access unit straight from the packets into
// the pin's sample buffer; packets go back to the pool once copied. A picture is one sample,
// whatever number of NAL units or fragments carried it. A picture that lost packets keeps its
// whole NAL units and its slices up to the loss; the loss policy (RTPSrc::AdmitUnit) delivers
// it marked (conceal) or drops it and what follows up to the next whole IDR picture (skip to
// key). A picture that outgrows the sample buffer is dropped as it comes: the buffer wakes the
// pin thread once a picture's packets hold the sample's size (RTPBuffer::SetFrameLimit).
//
// Threads: the pin thread calls GetCompleteMediaData and GetConfigData, which alone touch the
// depacketizer. Flush may come from any thread: it only counts, and the pin thread drops its
// partial access unit when it sees the count change. Media types are read under a lock, as
// the pin thread fills in the picture size from an in-band parameter set when the session
// description gave none.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "net/SubSessionDesc.h"
#include "rtp/H264Depacketizer.h"
#include "rtp/RTPSrc.h"
#include "rtp/RTPSupport.h"

class RTPSrcH264Video : public RTPSrc {
 public:
  RTPSrcH264Video(const SubSessionDesc& description, ISenderReports* reports);
  ~RTPSrcH264Video() override;

  int32_t GetCodec() override { return kCodecH264; }
  bool GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) override;
  // 00 00 01 SPS 00 00 01 PPS of the latest parameter sets: the session description's, or the
  // stream's once it sent its own. False when there are none or they do not fit.
  bool GetConfigData(std::span<uint8_t> buffer, size_t& size) override;
  // Any video type.
  HRESULT CheckMediaType(const CMediaType& mediaType) override;
  // The sample aspect ratio of the sequence parameter set (the session description's or the
  // stream's), reduced; S_FALSE with 1:1 before one is known.
  HRESULT GetPixelAspect(uint16_t& x, uint16_t& y) override;
  void Flush(bool discard) override;

  // Pin thread (or once it is idle).
  const H264DepacketizerCounters& GetDepacketizerCounters() const { return depacketizer_.GetCounters(); }

 protected:
  int32_t GetMediaTypeCount() override;
  HRESULT FillMediaType(int32_t index, CMediaType& mediaType) override;

 private:
  // Forgets the partial access unit and the held packet after a discarding flush; true when
  // there was one since the last look.
  bool CatchUpFlush();
  // A new in-band sequence parameter set gives the picture size when none was known.
  void NoteParameterSets();

  mutable std::mutex formatLock_;
  SubSessionDesc description_;  // the picture fields under formatLock_; config never changes

  // Pin thread only.
  H264Depacketizer depacketizer_;
  std::unique_ptr<RTPPacket> held_;  // the packet that began the next access unit
  uint32_t setsSeen_ = 0;
  uint64_t flushesSeen_ = 0;
  size_t frameLimit_ = 0;  // the sample size the buffer was given
  const int64_t sampleDuration_;
  rtp::LogRateLimit spsLog_;  // a peer can send a broken set in every packet

  std::atomic<uint64_t> flushes_{0};
};
