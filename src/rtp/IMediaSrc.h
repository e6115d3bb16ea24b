#pragma once
// The media source of one stream as the output pin sees it: it hands out one complete frame at
// a time with its presentation time, and describes the stream with media types. RTPSrc
// implements everything that does not depend on the codec; each payload format derives from it.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/com/HResult.h"
#include "platform/dshow/MediaType.h"
#include "session/ISessionSource.h"

// Codec numbers (GetCodec): graph assembly chooses decoders by them.
enum MediaCodec : int32_t {
  kCodecMPEG4 = 0,
  kCodecH264 = 1,
  kCodecG7x = 2,
  kCodecAAC = 3,
  kCodecMJPEG = 4,
  kCodecMetadata = 5,
};
constexpr int32_t kCodecCount = 6;

// One frame as GetCompleteMediaData describes it. The pin starts from these defaults.
struct MediaFrame {
  size_t size = 0;           // bytes written into the buffer
  int64_t time = 0;          // presentation time, 100 ns
  int64_t duration = 1;      // 100 ns; stays 1 when the source knows none
  bool syncPoint = false;    // decodable on its own
  bool discontinuity = false;  // data was lost (or dropped) before this frame
  bool hasTime = true;
};

class IMediaSrc : public ISessionSource {
 public:
  // While active the source buffers packets; the pin activates it when it becomes active.
  virtual void Activate() = 0;
  virtual void Deactivate() = 0;
  // Ignored once the source is closed.
  virtual void ClearEndOfStream() = 0;
  // Stops delivery until ClearEndOfStream; with discard the buffered packets go.
  virtual void Flush(bool discard) = 0;
  // 100 ns; -1 when open-ended.
  virtual int64_t GetDuration() = 0;
  virtual int64_t GetRenderTimeOffset() = 0;
  virtual int64_t GetRecordingTimeOffset() = 0;
  // The sender's wall clock (NTP, 100 ns) at presentation time 0, waiting up to timeoutMs for
  // a sender report. E_FAIL when none came, or when a flush or close cut the wait short.
  virtual HRESULT GetNtpTimeOffset(int64_t& offset, uint32_t timeoutMs) = 0;
  // Milliseconds for each blocking wait of GetCompleteMediaData; INFINITE waits without limit.
  virtual void SetWaitTimeout(uint32_t ms) = 0;

  // Blocks until one complete frame is in buffer (never more than buffer.size() bytes); false
  // when there is none (end of stream, flush, close, time-out) and the pin ends its stream. A
  // frame that does not fit is dropped whole, and the next one carries the discontinuity.
  virtual bool GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) = 0;
  // The decoder configuration that precedes the first frame after a discontinuity; false (size
  // 0) when the codec has none or it does not fit.
  virtual bool GetConfigData(std::span<uint8_t> buffer, size_t& size) = 0;

  // Fills the index-th alternative; VFW_S_NO_MORE_ITEMS past the last (the type untouched).
  virtual HRESULT GetMediaType(CMediaType& mediaType, int32_t index) = 0;
  // S_OK for a type the source delivers, else S_FALSE.
  virtual HRESULT CheckMediaType(const CMediaType& mediaType) = 0;
  virtual HRESULT SetCaptureFlags(uint32_t flags) = 0;
  // The pixel aspect ratio x:y the stream gives (both at least 1): S_OK with it, or S_FALSE
  // with 1:1 when the stream gives none, or none yet. The pin asks on its thread.
  virtual HRESULT GetPixelAspect(uint16_t& x, uint16_t& y) = 0;
};
