/*
 * Moves frames from one media source into DirectShow samples on the pin's own thread, and restarts
 * that thread's loop when the position or the rate changes. Active wakes the source and starts the
 * thread; OnThreadStartPlay announces the segment, and FillBuffer then runs once for each sample.
 * A restart has a fixed order: flush downstream, flush the source if its frames are stale, stop
 * the loop, end the flush, run again. Start, stop and rate cross between the threads through
 * ReadSeeking.
 */
#include "filter/RTPSrcStream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>

#include "filter/CTarqRtpInFilter.h"
#include "log/Log.h"
#include "net/SubSessionDesc.h"
#include "rtp/IMediaSrc.h"

namespace {

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Positions and times come from the host and the stream: their sums must not overflow.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Only operands of the same sign can overflow, so the sign of b alone tells which limit was
  // passed.
  return b > 0 ? kInt64Max : kInt64Min;
}

// Truncation toward zero, held within the 64-bit range.
int64_t ToTime(double t) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast.
  if (std::isnan(t)) return 0;
  // Casting a double outside the 64-bit range is undefined. 9.2e18 lies just under 2^63, about
  // 9.223e18, so the cut comes before that edge.
  if (t >= 9.2e18) return kInt64Max;
  if (t <= -9.2e18) return kInt64Min;
  return static_cast<int64_t>(t);
}

// The bitmap header of a video format block, when the block holds one.
const BITMAPINFOHEADER* BitmapOf(const CMediaType& mt, BITMAPINFOHEADER& header) {
  size_t offset = 0;
  size_t needed = 0;
  if (mt.formattype == FORMAT_MPEG2Video || mt.formattype == FORMAT_VideoInfo2) {
    offset = offsetof(VIDEOINFOHEADER2, bmiHeader);
    needed = sizeof(VIDEOINFOHEADER2);
  } else if (mt.formattype == FORMAT_VideoInfo) {
    offset = offsetof(VIDEOINFOHEADER, bmiHeader);
    needed = sizeof(VIDEOINFOHEADER);
  } else {
    return nullptr;
  }
  if (!mt.Format() || mt.FormatLength() < needed) return nullptr;
  // Copied out, because the format block is plain bytes and promises no alignment for the header.
  std::memcpy(&header, mt.Format() + offset, sizeof header);
  return &header;
}

}  // namespace

RTPSrcStream::RTPSrcStream(HRESULT* hr, CTarqRtpInFilter* filter, LPCWSTR name, IMediaSrc* source, bool recording)
    : CSourceStream(hr, filter, name),
      CSourceSeeking(&seekLock_),
      filter_(filter),
      source_(source),
      mediaMode_(source ? source->GetMediaMode() : 0),
      logContext_(filter->GetLogContext()) {
  if (!source) {
    if (hr) *hr = E_POINTER;
    return;
  }
  m_rtDuration = source->GetDuration();
  // A duration of -1 means the source has none. A type that is already known is kept, and this pin
  // follows it below.
  if (filter->GetStreamType() == kStreamTypeUnknown && (m_rtDuration != -1 || recording)) {
    filter->SetStreamType(true);
  }
  // The filter sets its pins, and this one is not among them yet.
  const int32_t type = filter->GetStreamType();
  if (type != kStreamTypeUnknown) SetRecording(type == kStreamTypeRecording);
  if (mediaMode_ == kMediaModeMeta) filter->NoteMetadataStream();
}

RTPSrcStream::~RTPSrcStream() {
  EndThread();
  TQLOG_INFO(logContext_, "RTPSrcStream Destructor", "Done");
}

void RTPSrcStream::EndThread() {
  if (!ThreadExists()) return;
  source_->Flush(true);  // a FillBuffer waiting for a frame returns
  // The stop makes the loop return, the exit then ends the thread, and Close waits until it is
  // gone.
  PostRequest(CMD_STOP);
  PostRequest(CMD_EXIT);
  Close(INFINITE);
}

HRESULT RTPSrcStream::NonDelegatingQueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (iid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), out);
  if (iid == IID_IAMPushSource || iid == IID_IAMLatency) {
    // IAMPushSource derives from IAMLatency, so one pointer answers both ids.
    if (IsLive()) return GetInterface(static_cast<IAMPushSource*>(this), out);
    *out = nullptr;
    return E_NOINTERFACE;
  }
  return CSourceStream::NonDelegatingQueryInterface(iid, out);
}

void RTPSrcStream::SetRecording(bool on) {
  // Asked before the lock is taken, so that no call into the source runs under the seeking lock.
  const int64_t duration = on ? source_->GetDuration() : -1;
  CAutoLock lock(&seekLock_);
  m_dwSeekingCaps = on ? kRecordingSeekingCaps : 0;
  m_rtDuration = duration;
}

void RTPSrcStream::SetTimeFormatNtp(bool on) { timeFormatNtp_ = on; }

bool RTPSrcStream::HasSubtype(const GUID& subtype) {
  CMediaType mt;
  return source_->GetMediaType(mt, 0) == S_OK && mt.subtype == subtype;
}

RTPSrcStream::Seeking RTPSrcStream::ReadSeeking() {
  CAutoLock lock(&seekLock_);
  // Copied together under one lock, so that a caller does not pair the start of one seek with the
  // stop of another.
  return {m_rtStart, m_rtStop, m_dRateSeeking};
}

bool RTPSrcStream::IsLive() {
  CAutoLock lock(&seekLock_);
  return m_dwSeekingCaps == 0;
}

HRESULT RTPSrcStream::GetMediaType(int position, CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  if (!source_) return S_FALSE;
  return source_->GetMediaType(*mt, position);
}

HRESULT RTPSrcStream::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (!source_) return E_FAIL;
  return source_->CheckMediaType(*mt) == S_OK ? S_OK : E_FAIL;
}

LONG RTPSrcStream::VideoBufferSize(LONG width, LONG height) {
  // A top-down bitmap has a negative height. Pixels of 32-bit sizes fit 62 bits, and p + p / 2
  // is p x 12 / 8 without the product that would not fit.
  const int64_t pixels = std::llabs(int64_t{width}) * std::llabs(int64_t{height});
  // 1920 x 1080 gives 2073600 pixels and 3110400 bytes; 640 x 480 gives 460800 bytes, which the
  // clamp raises to 700000. The cap also keeps the cast to LONG lossless.
  const int64_t size = pixels + pixels / 2;
  return static_cast<LONG>(std::clamp(size, kDefaultVideoBuffer, kMaxVideoBuffer));
}

HRESULT RTPSrcStream::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  static constexpr const char* kLabel = "DecideBufferSize";
  if (!allocator || !request) {
    TQLOG_ERROR(logContext_, kLabel, "Failed in cheking pointers");
    return E_FAIL;
  }
  LONG size = static_cast<LONG>(kDefaultVideoBuffer);
  if (mediaMode_ == kMediaModeAudio) {
    size = kAudioBuffer;
  } else if (mediaMode_ == kMediaModeMeta) {
    size = kMetadataBuffer;
  } else {
    CMediaType mt;
    BITMAPINFOHEADER header{};
    if (source_->GetMediaType(mt, 0) == S_OK && BitmapOf(mt, header)) {
      size = VideoBufferSize(header.biWidth, header.biHeight);
    }
  }
  // With a single buffer the pin thread cannot fill the next sample until downstream has released
  // this one.
  request->cBuffers = 1;
  request->cbBuffer = size;
  request->cbPrefix = 0;
  ALLOCATOR_PROPERTIES actual{};
  const HRESULT hr = allocator->SetProperties(request, &actual);
  if (FAILED(hr)) {
    TQLOG_ERROR(logContext_, kLabel, "Failed in SetProperties");
    return hr;
  }
  // An allocator may succeed and still grant less than was asked, so the granted values decide.
  if (actual.cBuffers < request->cBuffers || actual.cbBuffer < request->cbBuffer) {
    TQLOG_ERROR(logContext_, kLabel, "DecideBufferSize: Failed in checking properties");
    return E_FAIL;
  }
  return S_OK;
}

HRESULT RTPSrcStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  source_->Activate();
  source_->ClearEndOfStream();
  // Whatever fails below, the source must not go on buffering for a pin that does not read it.
  auto undo = [&] {
    filter_->RemoveActivePin(this);
    source_->Flush(true);
    source_->Deactivate();
  };
  if (filter_->AddActivePin(this)) {
    if (FAILED(filter_->SeekPosition(ReadSeeking().start, -1, false))) {
      TQLOG_ERROR(logContext_, "Active", "Failed to activate pin.");
      undo();
      return E_FAIL;
    }
    const int64_t duration = source_->GetDuration();
    // A type still unknown is settled after the seek: a duration above 0 means recording, while -1
    // or 0 means live.
    if (filter_->GetStreamType() == kStreamTypeUnknown) filter_->SetStreamType(duration > 0);
    if (filter_->GetStreamType() == kStreamTypeRecording && duration > 0) {
      CAutoLock seek(&seekLock_);
      if (m_rtDuration <= 0) m_rtDuration = duration;
    }
  }
  // Reset before the base starts the thread, as FillBuffer writes it from then on.
  lastStartTime_ = 0;
  const HRESULT hr = CSourceStream::Active();
  if (FAILED(hr)) undo();
  return hr;
}

HRESULT RTPSrcStream::Inactive() {
  TQLOG_INFO(logContext_, "Inactive", "InActive");
  CAutoLock lock(m_pFilter->pStateLock());
  // The source is flushed before the base call, which waits for the thread to end. A FillBuffer
  // still waiting for a frame would otherwise hold up that wait, with the state lock taken.
  source_->Flush(true);
  source_->Deactivate();
  filter_->RemoveActivePin(this);
  return CSourceStream::Inactive();
}

HRESULT RTPSrcStream::Run(REFERENCE_TIME) {
  TQLOG_INFO(logContext_, "RTPSrcStream::Run", ".");
  // Makes FillBuffer ask for a Motion JPEG picture ratio again after each run.
  started_ = false;
  std::lock_guard lock(latenessLock_);
  lastLatenessEvaluation_ = 0;
  return S_OK;
}

HRESULT RTPSrcStream::OnThreadStartPlay() {
  // Runs at every start of the loop, so the first sample with data after a seek or rate change is
  // marked as a discontinuity and follows its new segment.
  discontinuityPending_ = true;
  const Seeking s = ReadSeeking();
  return DeliverNewSegment(s.start, s.stop, s.rate);
}

HRESULT RTPSrcStream::FillBuffer(IMediaSample* sample) {
  // S_FALSE from this method means the end of the stream: the base loop sends it downstream and
  // stops asking for samples.
  if (!sample || !source_) return S_FALSE;
  BYTE* data = nullptr;
  if (FAILED(sample->GetPointer(&data)) || !data) return S_FALSE;
  const std::span<uint8_t> buffer(data, static_cast<size_t>(std::max<LONG>(sample->GetSize(), 0)));

  MediaFrame frame;
  bool config = false;
  if (discontinuityPending_) {
    size_t size = 0;
    // After a loop start the source's configuration data, if it has any, goes out as a sample of
    // its own. That sample clears the pending flag, so the next call reads a frame.
    config = source_->GetConfigData(buffer, size);
    if (config) {
      frame.size = size;
      frame.syncPoint = true;
      frame.time = 0;
    }
  }
  if (!config && !source_->GetCompleteMediaData(buffer, frame)) return S_FALSE;

  // An empty frame does not clear a pending discontinuity, which is left for the first sample that
  // carries data.
  if (frame.size < 1) {
    sample->SetActualDataLength(0);
    started_ = true;
    return S_OK;
  }
  // A source that claims more than the buffer holds has broken its contract: nothing goes out.
  if (frame.size > buffer.size()) return VFW_E_BUFFER_OVERFLOW;
  sample->SetActualDataLength(static_cast<LONG>(frame.size));
  if (frame.discontinuity || discontinuityPending_) {
    sample->SetDiscontinuity(TRUE);
    discontinuityPending_ = false;
  }
  // A Motion JPEG stream tells its ratio only in its pictures' headers.
  if (!started_ && source_->GetCodec() == kCodecMJPEG) {
    uint16_t x = 1, y = 1;
    if (source_->GetPixelAspect(x, y) == S_OK) filter_->SetPixelAspectRatio(x, y);
  }

  const Seeking s = ReadSeeking();
  // Dividing by the rate stretches the time line: with no offset, a frame at 2 s (20000000) played
  // at rate 0.5 is stamped 4 s (40000000).
  const int64_t t = ToTime(static_cast<double>(SaturatingAdd(source_->GetRenderTimeOffset(), frame.time)) / s.rate);
  // A negative time lies before the segment's start: the frame is needed for decoding but is not
  // to be shown.
  if (t < 0 && frame.hasTime) sample->SetPreroll(TRUE);
  lastStartTime_ = t;

  if (timeFormatNtp_) {
    int64_t offset = 0;
    // These times are not divided by the rate. If the source has no offset to give, no time is set
    // here.
    if (SUCCEEDED(source_->GetNtpTimeOffset(offset, 0))) {
      REFERENCE_TIME start = SaturatingAdd(offset, frame.time);
      REFERENCE_TIME stop = SaturatingAdd(start, frame.duration);
      sample->SetTime(&start, &stop);
    }
  } else if (frame.hasTime) {
    REFERENCE_TIME start = t;
    // At least one unit long, so the stop stays after the start: a frame at 400 with duration 0
    // runs from 400 to 401.
    REFERENCE_TIME stop =
        ToTime(static_cast<double>(t) + std::max(static_cast<double>(frame.duration) / s.rate, 1.0));
    sample->SetTime(&start, &stop);
  }
  sample->SetSyncPoint(frame.syncPoint);

  const int64_t position = SaturatingAdd(s.start, t);
  // With a stop of 10 s, positions from 10 s to just under 15 s end the stream, and this sample is
  // not delivered. A stop at the 64-bit maximum never matches, because the saturated sum equals
  // the stop itself.
  if (position >= s.stop && position < SaturatingAdd(s.stop, kEndOfRangeMargin)) {
    source_->Flush(true);
    source_->Deactivate();
    return S_FALSE;
  }
  started_ = true;
  return S_OK;
}

HRESULT RTPSrcStream::RestartLoop() {
  if (!ThreadExists()) return S_OK;
  return CSourceStream::Run();
}

void RTPSrcStream::RestartStream(bool flushSource) {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!ThreadExists()) return;
  // Comes before the stop, so that a pin thread blocked in a delivery downstream gets free and can
  // answer.
  DeliverBeginFlush();
  // Without this flush, as for a rate change, frames already buffered stay in the source and play
  // on under new time stamps.
  if (flushSource) source_->Flush(true);
  const HRESULT stopped = CSourceStream::Stop();
  DeliverEndFlush();
  if (flushSource) {
    // The end of the range deactivates the source; a stream that restarts reads it again.
    source_->Activate();
    source_->ClearEndOfStream();
  }
  // A loop that has not answered yet takes the restart after the stop, once its frame is in.
  if (stopped == VFW_E_TIMEOUT) {
    PostRequest(CMD_RUN);
  } else {
    CSourceStream::Run();
  }
}

// Leaves the loop stopped at the end: the pin only joins the round, and the filter starts it again
// through RestartLoop.
HRESULT RTPSrcStream::ChangeStart() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!ThreadExists()) return S_OK;  // hosts set positions while stopped, live or not
  // Refused: the base puts the positions back.
  if (IsLive()) return E_FAIL;
  const Seeking s = ReadSeeking();
  DeliverBeginFlush();
  source_->Flush(true);
  CSourceStream::Stop();
  DeliverEndFlush();
  source_->Activate();
  source_->ClearEndOfStream();
  // Frame times now count from the new start, and ChangeStop would otherwise add an old offset to
  // it.
  lastStartTime_ = 0;
  filter_->JoinSeekRound(this, s.start, s.stop);
  return S_OK;
}

HRESULT RTPSrcStream::ChangeStop() {
  const Seeking s = ReadSeeking();
  // Needed only when playback has already reached the new stop. From start 0 with the last sample
  // at 8 s, a stop at 5 s restarts the loop; one at 12 s is left to FillBuffer, which reads the
  // stop for each sample.
  if (SaturatingAdd(s.start, lastStartTime_) >= s.stop) RestartStream(true);
  return S_OK;
}

HRESULT RTPSrcStream::SetRate(double rate) {
  // Written as a negated range so that NaN, which fails every comparison, is refused as well.
  if (!(rate > 0.01 && rate <= 1.0)) return E_INVALIDARG;  // no fast forward, no reverse
  {
    // Not held across the restart: the pin thread reads the rate under this lock.
    CAutoLock lock(&seekLock_);
    m_dRateSeeking = rate;
  }
  TQLOG_INFO(logContext_, "SetRate", "New rate: %f", rate);
  // The new start of the loop announces a segment with this rate. Without a thread the rate is
  // just stored.
  RestartStream(false);
  return S_OK;
}

HRESULT RTPSrcStream::Notify(IBaseFilter*, Quality q) {
  if (mediaMode_ != kMediaModeMeta || source_->GetCodec() != kCodecMetadata) return S_OK;
  int32_t mean = 0;
  bool adjust = false;
  {
    std::lock_guard lock(latenessLock_);
    lateness_[latenessCount_++] = static_cast<int32_t>(q.Late / 10000);
    // Lateness is kept in milliseconds. A batch is evaluated at 16 samples, or earlier once it has
    // 4 and more than 5 s have passed since the last evaluation. This keeps the index inside the
    // array and n - 1 above zero.
    if (latenessCount_ < kLatenessSamples &&
        (q.TimeStamp <= SaturatingAdd(lastLatenessEvaluation_, 50'000'000) || latenessCount_ < 4)) {
      return S_OK;
    }
    const auto n = static_cast<int64_t>(latenessCount_);
    int64_t sum = 0;
    for (size_t i = 0; i < latenessCount_; ++i) sum += lateness_[i];
    mean = static_cast<int32_t>(sum / n);
    double squares = 0;
    for (size_t i = 0; i < latenessCount_; ++i) {
      const double d = static_cast<double>(lateness_[i]) - mean;
      squares += d * d;
    }
    const double deviation = std::sqrt(squares / static_cast<double>(n - 1));
    const int64_t spread = static_cast<int64_t>(lateness_[0]) - lateness_[latenessCount_ - 1];
    // Only a steady drift counts. Lateness of 90, 100, 110 and 100 ms has mean 100 and deviation
    // of about 8.2; twice that is below the mean and the ends differ by 10, so with a delay of 0
    // it passes.
    adjust = static_cast<int64_t>(filter_->GetDynamicDelay()) + mean >= 0 &&
             2 * deviation < std::fabs(static_cast<double>(mean)) && std::llabs(spread) < 1000;
    // The batch is dropped whether or not it leads to an adjustment.
    latenessCount_ = 0;
    lastLatenessEvaluation_ = q.TimeStamp;
  }
  // Called once the lock is released, so the adjustment does not hold up Run or another Notify.
  if (adjust) filter_->AdjustDynamicDelay(mean);
  return S_OK;
}

HRESULT RTPSrcStream::GetLatency(REFERENCE_TIME* latency) {
  if (!latency) return E_POINTER;
  *latency = 0;
  return E_NOTIMPL;
}

HRESULT RTPSrcStream::GetPushSourceFlags(ULONG* flags) {
  if (!flags) return E_POINTER;
  *flags = AM_PUSHSOURCECAPS_NOT_LIVE;
  return S_OK;
}

HRESULT RTPSrcStream::SetPushSourceFlags(ULONG) { return E_NOTIMPL; }
HRESULT RTPSrcStream::SetStreamOffset(REFERENCE_TIME) { return E_NOTIMPL; }
HRESULT RTPSrcStream::SetMaxStreamOffset(REFERENCE_TIME) { return E_NOTIMPL; }

// Writes 0 despite the failure code, so a caller that ignores the result still reads a defined
// value.
HRESULT RTPSrcStream::GetStreamOffset(REFERENCE_TIME* offset) {
  if (!offset) return E_POINTER;
  *offset = 0;
  return E_NOTIMPL;
}

HRESULT RTPSrcStream::GetMaxStreamOffset(REFERENCE_TIME* offset) {
  if (!offset) return E_POINTER;
  *offset = 0;
  return E_NOTIMPL;
}
