#pragma once
// The filter's output pin: one per stream. Its pin thread fills each sample with one complete
// frame from the stream's media source, stamps it with start and stop times and marks sync
// points, discontinuities and preroll. It seeks and changes rate on recorded material
// (IMediaSeeking), is a push source while live (IAMPushSource), and turns quality messages of
// a metadata stream into the filter's dynamic delay.
//
// Threads: FillBuffer and OnThreadStartPlay run on the pin thread; the state changes, seeking
// and rate calls on the graph's and the host's threads; Notify on whichever thread downstream
// sends it. Active, Inactive and seeking take the filter's state lock; FillBuffer and Notify
// never do (Active and Inactive hold it while they command the pin thread). The seeking values
// are read and written under the pin's seeking lock, never held while the thread is commanded.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/dshow/CritSec.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/Source.h"
#include "platform/dshow/SourceSeeking.h"

class CTarqRtpInFilter;
class IMediaSrc;

class RTPSrcStream : public CSourceStream, public CSourceSeeking, public IAMPushSource {
 public:
  // Samples this far past the stop position still go out: a time stamp that jumped must not
  // end the stream.
  static constexpr REFERENCE_TIME kEndOfRangeMargin = 50'000'000;
  // Sample buffer sizes: video from the picture (width x height x 3/2, at least the default and
  // at most the cap), audio and metadata fixed.
  static constexpr int64_t kDefaultVideoBuffer = 700000;
  static constexpr int64_t kMaxVideoBuffer = 64 * 1024 * 1024;
  static constexpr LONG kAudioBuffer = 9000;
  static constexpr LONG kMetadataBuffer = 128000;
  static constexpr DWORD kRecordingSeekingCaps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards |
                                                 AM_SEEKING_CanSeekBackwards | AM_SEEKING_CanGetStopPos |
                                                 AM_SEEKING_CanGetDuration;
  static constexpr size_t kLatenessSamples = 16;

  // The source is the session's and outlives the pin. A pin of a recorded stream (recording, or
  // a source with a duration) switches the filter to recording; the filter's stream type, once
  // known, is applied to this pin as to every other.
  RTPSrcStream(HRESULT* hr, CTarqRtpInFilter* filter, LPCWSTR name, IMediaSrc* source, bool recording);
  ~RTPSrcStream() override;

  DECLARE_IUNKNOWN
  // IMediaSeeking; IAMPushSource and IAMLatency only while live (no seeking capabilities).
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override;

  // Recording: seeking capabilities and the source's duration; live: none and -1.
  void SetRecording(bool on);
  // Sample times from the sender's NTP clock instead of the stream's.
  void SetTimeFormatNtp(bool on);
  bool IsTimeFormatNtp() const { return timeFormatNtp_; }
  // Whether the source's first media type has this subtype.
  bool HasSubtype(const GUID& subtype);
  IMediaSrc* GetSource() const { return source_; }
  int32_t GetMediaMode() const { return mediaMode_; }

  // For the filter's seek round: starts the loop again when the thread exists.
  HRESULT RestartLoop();

  // CBasePin / CSourceStream.
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override;
  // Activates the source; the first active pin has every session play from the seeking start.
  // On failure the source is flushed and deactivated again.
  HRESULT Active() override;
  HRESULT Inactive() override;
  HRESULT Run(REFERENCE_TIME start) override;

  // IQualityControl: lateness of a metadata stream tunes the filter's dynamic delay. S_OK.
  STDMETHOD(Notify)(IBaseFilter* sender, Quality q) override;

  // IMediaSeeking: rates in (0.01, 1.0] only (E_INVALIDARG), then the loop restarts.
  STDMETHOD(SetRate)(double rate) override;

  // IAMLatency, IAMPushSource.
  STDMETHOD(GetLatency)(REFERENCE_TIME* latency) override;
  STDMETHOD(GetPushSourceFlags)(ULONG* flags) override;
  STDMETHOD(SetPushSourceFlags)(ULONG flags) override;
  STDMETHOD(SetStreamOffset)(REFERENCE_TIME offset) override;
  STDMETHOD(GetStreamOffset)(REFERENCE_TIME* offset) override;
  STDMETHOD(GetMaxStreamOffset)(REFERENCE_TIME* offset) override;
  STDMETHOD(SetMaxStreamOffset)(REFERENCE_TIME offset) override;

  // The sample buffer size for a picture; 64-bit on the absolute sizes.
  static LONG VideoBufferSize(LONG width, LONG height);

 protected:
  HRESULT FillBuffer(IMediaSample* sample) override;
  HRESULT OnThreadStartPlay() override;

  // CSourceSeeking: a seek flushes, stops the loop and joins the filter's seek round.
  HRESULT ChangeStart() override;
  HRESULT ChangeStop() override;
  HRESULT ChangeRate() override { return S_OK; }

 private:
  struct Seeking {
    REFERENCE_TIME start, stop;
    double rate;
  };
  Seeking ReadSeeking();
  bool IsLive();
  // Flushes downstream (and the source), stops and restarts the loop.
  void RestartStream(bool flushSource);
  // Ends the pin thread before the pin's own parts go, as it calls FillBuffer.
  void EndThread();

  CTarqRtpInFilter* const filter_;
  IMediaSrc* const source_;
  const int32_t mediaMode_;
  const int32_t logContext_;
  CCritSec seekLock_;  // handed to CSourceSeeking

  bool discontinuityPending_ = true;  // pin thread
  std::atomic<bool> started_{false};
  std::atomic<bool> timeFormatNtp_{false};
  std::atomic<REFERENCE_TIME> lastStartTime_{0};

  std::mutex latenessLock_;
  std::array<int32_t, kLatenessSamples> lateness_{};
  size_t latenessCount_ = 0;
  REFERENCE_TIME lastLatenessEvaluation_ = 0;
};
