/*
 * Lets a test play the part of a camera from the session's side up to the sample sinks, with no
 * network. PinTest installs a factory that makes one CameraParts per session; its handler answers
 * with the SDP of a camera registered in the shared PinRig, and its sources are ScriptedSource
 * objects that the rig remembers by url and media mode. Frames a test pushes into such a source
 * are taken by the pin's thread, travel through the connected graph and arrive as events in a
 * Collected. Cameras must be registered before Load, and a source accepts frames only between
 * Activate and Deactivate.
 */
#pragma once
// A test rig for the filter's pins: cameras described by SDP text whose streams get scripted
// media sources (frames the test pushes, media types, duration, offsets), a handler that counts
// the plays each session sends, and a graph with one sample sink per pin.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FilterFakes.h"
#include "filter/CTarqRtpInFilter.h"
#include "filter/RTPSrcStream.h"
#include "net/SubSessionDesc.h"
#include "platform/dshow/Allocator.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/SampleSink.h"
#include "rtp/IMediaSrc.h"

namespace pin_fakes {

using namespace filter_fakes;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;  // a safety net against hangs, never a measure of speed

struct Frame {
  // The braces make a vector with one byte of value 1, not a vector of a given size, so a default
  // frame is never empty.
  std::vector<uint8_t> data{1};
  int64_t time = 0;
  int64_t duration = 1;
  bool syncPoint = false;
  bool discontinuity = false;
  bool hasTime = true;
  size_t claimedSize = 0;  // not 0: reported instead of the bytes written (a broken source)
};

// How one stream's source behaves.
struct StreamScript {
  int32_t codec = kCodecH264;
  std::vector<CMediaType> types;
  // At the default of -1 the tests treat the stream as live; a real length such as 10'000'000
  // makes it count as recorded.
  int64_t duration = -1;
  int64_t renderOffset = 0;
  std::optional<int64_t> ntpOffset;  // none: no sender report yet
  std::vector<uint8_t> config;       // empty: the codec has none
  std::optional<std::pair<uint16_t, uint16_t>> pixelAspect;  // none: the stream gives no ratio
};

// An IMediaSrc the test drives. Like a real source it takes nothing while inactive, and a flush
// stops delivery until ClearEndOfStream. Callable from the pin thread and the test at once.
class ScriptedSource final : public IMediaSrc {
 public:
  ScriptedSource(int32_t mode, StreamScript script) : mode_(mode), script_(std::move(script)) {}

  // ---- the test's side ----
  // False when the source is not active (dropped, as packets are).
  bool Push(Frame f) {
    std::lock_guard lock(m_);
    // The frame is lost, not kept for later, so a test should call WaitUntilActive(true) before
    // the first push.
    if (!active_) return false;
    frames_.push_back(std::move(f));
    cv_.notify_all();
    return true;
  }
  // The end of the stream: what is queued still goes out.
  void End() {
    std::lock_guard lock(m_);
    // Only marks the end. GetCompleteMediaData checks this flag after the queue, so with two
    // frames queued the next two reads succeed and the third returns false.
    ended_ = true;
    cv_.notify_all();
  }
  // True once the pin waits for a frame with nothing queued.
  bool WaitUntilBlocked() {
    std::unique_lock lock(m_);
    // A count of waiting readers is not enough: right after Push the pin still counts as waiting
    // although it is about to wake with a frame. An empty queue as well means that the earlier
    // frames have been taken. Gives false after kPatience.
    return cv_.wait_for(lock, kPatience, [&] { return waiting_ > 0 && frames_.empty(); });
  }
  bool WaitUntilActive(bool active) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return active_ == active; });
  }
  void SetNtpOffset(std::optional<int64_t> offset) {
    std::lock_guard lock(m_);
    script_.ntpOffset = offset;
  }
  bool IsActive() {
    std::lock_guard lock(m_);
    return active_;
  }
  int Flushes() {
    std::lock_guard lock(m_);
    return flushes_;
  }
  int Activations() {
    std::lock_guard lock(m_);
    return activations_;
  }
  size_t LastCapacity() {
    std::lock_guard lock(m_);
    return lastCapacity_;
  }
  std::vector<uint32_t> NtpTimeouts() {
    std::lock_guard lock(m_);
    // Returned as a copy, so the test can look at it while another thread adds entries.
    return ntpTimeouts_;
  }
  std::optional<uint32_t> CaptureFlags() {
    std::lock_guard lock(m_);
    return captureFlags_;
  }

  // ---- ISessionSource ----
  int32_t GetMediaMode() override { return mode_; }
  // Read without the lock, like the duration and the types, because the script's only field that
  // changes after construction is ntpOffset.
  int32_t GetCodec() override { return script_.codec; }
  void PauseDelivery() override {}
  void ResumeDelivery() override {}
  void Close() override {
    std::lock_guard lock(m_);
    // Final: nothing resets this flag, so a blocked read wakes and it and all later reads return
    // false.
    closed_ = true;
    cv_.notify_all();
  }

  // ---- IMediaSrc ----
  void Activate() override {
    std::lock_guard lock(m_);
    active_ = true;
    ++activations_;
    cv_.notify_all();
  }
  void Deactivate() override {
    std::lock_guard lock(m_);
    // Stops new frames but leaves the queue alone and does not end a blocked read, whose condition
    // ignores active_. The notification is for WaitUntilActive.
    active_ = false;
    cv_.notify_all();
  }
  void ClearEndOfStream() override {
    std::lock_guard lock(m_);
    if (closed_) return;
    // Reopens delivery after a flush or an end of stream. Frames kept by Flush(false) are still
    // queued and go out next.
    flushed_ = false;
    ended_ = false;
  }
  void Flush(bool discard) override {
    std::lock_guard lock(m_);
    ++flushes_;
    // Makes reads fail until ClearEndOfStream, even when frames are queued. With discard false
    // those frames survive and are delivered afterwards.
    flushed_ = true;
    if (discard) frames_.clear();
    cv_.notify_all();
  }
  int64_t GetDuration() override { return script_.duration; }
  int64_t GetRenderTimeOffset() override { return script_.renderOffset; }
  int64_t GetRecordingTimeOffset() override { return 0; }
  HRESULT GetNtpTimeOffset(int64_t& offset, uint32_t timeoutMs) override {
    std::lock_guard lock(m_);
    // The timeout is recorded rather than waited out, so a missing offset fails at once and the
    // test can check how long the caller was willing to wait.
    ntpTimeouts_.push_back(timeoutMs);
    if (!script_.ntpOffset) return E_FAIL;
    offset = *script_.ntpOffset;
    return S_OK;
  }
  void SetWaitTimeout(uint32_t) override {}

  // Blocks until there is a frame, an end, a flush or a close. The wait has no timeout of its own,
  // so a pin stopped without Flush or Close would hang here.
  bool GetCompleteMediaData(std::span<uint8_t> buffer, MediaFrame& frame) override {
    std::unique_lock lock(m_);
    lastCapacity_ = buffer.size();
    ++waiting_;
    // Tells WaitUntilBlocked that a reader has arrived; the wait below releases the lock so that
    // the test can see it.
    cv_.notify_all();
    cv_.wait(lock, [&] { return closed_ || flushed_ || !frames_.empty() || ended_; });
    --waiting_;
    cv_.notify_all();
    // Close and flush win over queued frames. The end flag needs no test here: it matters only
    // once the queue is empty, which the last condition covers.
    if (closed_ || flushed_ || frames_.empty()) return false;
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    // A frame larger than the buffer is cut and its rest dropped: five bytes into a buffer of
    // three report size 3. A claimedSize of 500 would be reported as 500 whatever was written.
    const size_t n = std::min(f.data.size(), buffer.size());
    std::copy_n(f.data.begin(), n, buffer.begin());
    frame.size = f.claimedSize ? f.claimedSize : n;
    frame.time = f.time;
    frame.duration = f.duration;
    frame.syncPoint = f.syncPoint;
    frame.discontinuity = f.discontinuity;
    frame.hasTime = f.hasTime;
    return true;
  }
  bool GetConfigData(std::span<uint8_t> buffer, size_t& size) override {
    size = 0;
    std::lock_guard lock(m_);
    // All or nothing: a configuration that does not fit is not copied in part, and size stays 0 as
    // when there is none.
    if (script_.config.empty() || script_.config.size() > buffer.size()) return false;
    std::copy(script_.config.begin(), script_.config.end(), buffer.begin());
    size = script_.config.size();
    return true;
  }
  HRESULT GetMediaType(CMediaType& mediaType, int32_t index) override {
    if (index < 0) return E_INVALIDARG;
    // VFW_S_NO_MORE_ITEMS is a success code, so callers must compare with S_OK instead of testing
    // FAILED. With one type, index 0 gives it and index 1 ends the list.
    if (static_cast<size_t>(index) >= script_.types.size()) return VFW_S_NO_MORE_ITEMS;
    mediaType = script_.types[static_cast<size_t>(index)];
    return S_OK;
  }
  HRESULT CheckMediaType(const CMediaType& mediaType) override {
    for (const CMediaType& t : script_.types) {
      // The format block is not compared, so a type with another picture size still passes. The
      // refusal below is S_FALSE, again a success code.
      if (t.majortype == mediaType.majortype && t.subtype == mediaType.subtype) return S_OK;
    }
    return S_FALSE;
  }
  HRESULT SetCaptureFlags(uint32_t flags) override {
    std::lock_guard lock(m_);
    captureFlags_ = flags;
    return S_OK;
  }
  HRESULT GetPixelAspect(uint16_t& x, uint16_t& y) override {
    std::lock_guard lock(m_);
    ++aspectQueries_;
    // Written before the check, so a caller that gets S_FALSE still holds a usable 1:1.
    x = y = 1;
    if (!script_.pixelAspect) return S_FALSE;
    x = script_.pixelAspect->first;
    y = script_.pixelAspect->second;
    return S_OK;
  }
  int AspectQueries() {
    std::lock_guard lock(m_);
    return aspectQueries_;
  }

 private:
  const int32_t mode_;
  std::mutex m_;
  // Shared by the reader's wait and the test's waits, which look for different things. That is why
  // changes use notify_all: notify_one could wake a waiter whose condition is still false and
  // leave the right one asleep.
  std::condition_variable cv_;
  StreamScript script_;
  std::deque<Frame> frames_;
  bool active_ = false, flushed_ = false, ended_ = false, closed_ = false;
  int waiting_ = 0, flushes_ = 0, activations_ = 0, aspectQueries_ = 0;
  size_t lastCapacity_ = 0;
  std::vector<uint32_t> ntpTimeouts_;
  std::optional<uint32_t> captureFlags_;
};

// ---- media types

inline CMediaType VideoInfoType(int32_t width, int32_t height) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_H264);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetVariableSize();
  VIDEOINFOHEADER info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  mt.SetFormat(reinterpret_cast<const BYTE*>(&info), sizeof info);
  return mt;
}

// FORMAT_VideoInfo2, or FORMAT_MPEG2Video with the same header in front.
inline CMediaType VideoInfo2Type(int32_t width, int32_t height, DWORD aspectX, DWORD aspectY, bool mpeg2 = false) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_H264);
  mt.SetFormatType(mpeg2 ? &FORMAT_MPEG2Video : &FORMAT_VideoInfo2);
  mt.SetVariableSize();
  // MPEG2VIDEOINFO begins with a VIDEOINFOHEADER2, so one structure serves both formats: the whole
  // of it for MPEG-2, just its leading part for VideoInfo2. The size passed to SetFormat must
  // match the format type chosen above.
  MPEG2VIDEOINFO info{};
  info.hdr.dwPictAspectRatioX = aspectX;
  info.hdr.dwPictAspectRatioY = aspectY;
  info.hdr.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.hdr.bmiHeader.biWidth = width;
  info.hdr.bmiHeader.biHeight = height;
  mt.SetFormat(reinterpret_cast<const BYTE*>(&info), mpeg2 ? sizeof info : sizeof(VIDEOINFOHEADER2));
  return mt;
}

inline CMediaType AudioType() {
  CMediaType mt(&MEDIATYPE_Audio);
  const GUID sub = WaveFormatSubtype(0x0007);
  mt.SetSubtype(&sub);
  mt.SetFormatType(&FORMAT_WaveFormatEx);
  WAVEFORMATEX wave{};
  // Must stay the same tag as the one the subtype was made from, or the type contradicts itself.
  wave.wFormatTag = 0x0007;
  wave.nChannels = 1;
  wave.nSamplesPerSec = 8000;
  mt.SetFormat(reinterpret_cast<const BYTE*>(&wave), sizeof wave);
  return mt;
}

constexpr GUID kTestMetadataType = MakeGuid("1B2C3D4E-0000-4000-8000-00AA00BB00CC");
inline CMediaType MetadataType() {
  CMediaType mt(&kTestMetadataType);
  mt.SetSubtype(&kTestMetadataType);
  mt.SetFormatType(&FORMAT_None);
  return mt;
}

inline StreamScript VideoStream(CMediaType type = VideoInfoType(320, 240)) {
  StreamScript s;
  s.codec = kCodecH264;
  s.types.push_back(std::move(type));
  return s;
}
inline StreamScript AudioStream() {
  StreamScript s;
  s.codec = kCodecG7x;
  s.types.push_back(AudioType());
  return s;
}
inline StreamScript MetadataStream() {
  StreamScript s;
  s.codec = kCodecMetadata;
  s.types.push_back(MetadataType());
  return s;
}

// ---- cameras

struct Play {
  int64_t start;
  int64_t stop;
};

// One address: its description and the scripts of its streams by media mode.
struct Camera {
  // Keyed by mode, so a camera has at most one script per mode, and a generated description lists
  // its streams in the order of the mode constants.
  std::map<int32_t, StreamScript> streams;
  // Results of the plays in turn; S_OK once they run out.
  std::deque<HRESULT> playResults;
  // Not empty: the description, instead of one made from the streams.
  std::string sdp;
  // Which streams of a scripted mode a source would read; empty: all of them.
  std::function<bool(const SubSessionDesc&)> readable;
};

inline std::string SdpOf(const Camera& camera) {
  // A given description replaces the generated one entirely and may name streams that have no
  // script; these then get no source.
  if (!camera.sdp.empty()) return camera.sdp;
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=test\r\nt=0 0\r\n";
  for (const auto& [mode, script] : camera.streams) {
    if (mode == kMediaModeVideo) sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
    // Payload type 0 is a static assignment in RTP, so it needs no rtpmap line, unlike the dynamic
    // 96 and 107.
    if (mode == kMediaModeAudio) sdp += "m=audio 0 RTP/AVP 0\r\na=control:trackID=2\r\n";
    if (mode == kMediaModeMeta) {
      sdp += "m=application 0 RTP/AVP 107\r\na=rtpmap:107 vnd.onvif.metadata/90000\r\na=control:trackID=3\r\n";
    }
  }
  return sdp;
}

// The state shared by the test and all sessions, behind one lock. Lookups hand out copies, so
// nobody holds a reference into the maps after the lock is released; the sources are the
// exception, as plain pointers owned by their sessions.
class PinRig {
 public:
  // By the session's rewritten url ("http://host/path").
  void AddCamera(const std::string& url, Camera camera) {
    std::lock_guard lock(m_);
    cameras_[url] = std::move(camera);
  }
  std::optional<Camera> CameraAt(const std::string& url) {
    std::lock_guard lock(m_);
    const auto it = cameras_.find(url);
    if (it == cameras_.end()) return std::nullopt;
    return it->second;
  }
  HRESULT NextPlay(const std::string& url, int64_t start, int64_t stop) {
    std::lock_guard lock(m_);
    // Recorded before the result is chosen, so failed plays count too. With playResults {E_FAIL},
    // the first play fails, the second returns S_OK, and Plays lists both.
    plays_[url].push_back({start, stop});
    auto& results = cameras_[url].playResults;
    if (results.empty()) return S_OK;
    const HRESULT hr = results.front();
    results.pop_front();
    return hr;
  }
  std::vector<Play> Plays(const std::string& url) {
    std::lock_guard lock(m_);
    return plays_[url];
  }
  void AddSource(const std::string& url, int32_t mode, ScriptedSource* source) {
    std::lock_guard lock(m_);
    // A later source for the same url and mode replaces the entry, so after a reload Source
    // returns the newest one.
    sources_[{url, mode}] = source;
  }
  // Lives as long as the filter that loaded it.
  ScriptedSource* Source(const std::string& url, int32_t mode) {
    std::lock_guard lock(m_);
    const auto it = sources_.find({url, mode});
    return it == sources_.end() ? nullptr : it->second;
  }
  // What the session of one set of parts was handed, from its creation on (before its url is known).
  struct PartsState {
    // Empty until the handler's Describe notes it. PartsState has no lock of its own, so access
    // goes through the rig's methods.
    std::string url;
    std::vector<IReferenceClock*> clocks;
  };
  std::shared_ptr<PartsState> NewParts() {
    std::lock_guard lock(m_);
    return parts_.emplace_back(std::make_shared<PartsState>());
  }
  void NoteUrl(PartsState& parts, const std::string& url) {
    std::lock_guard lock(m_);
    parts.url = url;
  }
  std::string UrlOf(PartsState& parts) {
    std::lock_guard lock(m_);
    return parts.url;
  }
  void NoteClock(PartsState& parts, IReferenceClock* clock) {
    std::lock_guard lock(m_);
    // Stored without AddRef, so that recording does not disturb tests that count references. The
    // pointers are for comparing; null is recorded as well.
    parts.clocks.push_back(clock);
  }
  std::vector<IReferenceClock*> Clocks(const std::string& url) {
    std::lock_guard lock(m_);
    for (const auto& parts : parts_) {
      // If two sessions use the same url, the one created first answers.
      if (parts->url == url) return parts->clocks;
    }
    return {};
  }

 private:
  std::mutex m_;
  std::map<std::string, Camera> cameras_;
  std::map<std::string, std::vector<Play>> plays_;
  std::map<std::pair<std::string, int32_t>, ScriptedSource*> sources_;
  std::vector<std::shared_ptr<PartsState>> parts_;
};

// Holds plain references to the rig and the session's context, so both must outlive it.
class CameraHandler final : public IRTSPHandler {
 public:
  CameraHandler(PinRig& rig, NetContext& context, std::shared_ptr<PinRig::PartsState> state)
      : rig_(rig), context_(context), state_(std::move(state)) {}

  HRESULT Describe() override {
    // Must come before anything that needs a source: CameraParts finds its camera by the url noted
    // here. It is noted even if no camera is registered and Describe fails.
    rig_.NoteUrl(*state_, context_.url);
    const std::optional<Camera> camera = rig_.CameraAt(context_.url);
    if (!camera) return E_FAIL;
    sdp_ = SdpOf(*camera);
    return S_OK;
  }
  uint32_t GetSDP(char* buffer, uint32_t capacity) override {
    const auto length = static_cast<uint32_t>(sdp_.size());
    // The full length is returned even when nothing is copied, so the caller can tell that the
    // buffer is too small. A text of 100 bytes needs a capacity of at least 101; no terminator is
    // written.
    if (length < capacity) std::memcpy(buffer, sdp_.data(), length);
    return length;
  }
  void SetRange(double, double) override {}
  HRESULT InitStream(int32_t) override { return S_OK; }
  HRESULT Close() override { return 0; }
  HRESULT Play(int64_t start, int64_t stop) override { return rig_.NextPlay(context_.url, start, stop); }
  HRESULT Pause() override { return S_OK; }
  bool IsPlaying() override { return true; }
  void StartReading() override {}
  // No packet ever arrives this way. Media enters through ScriptedSource, which is also why
  // CreateReadThread gives no thread.
  int32_t ReceivePacket(RTPPacket&, int32_t, int32_t&) override { return -1; }
  bool Options() override { return true; }
  bool Setup(int32_t) override { return true; }
  bool KeepAlive() override { return true; }
  bool DoRestartStream() override { return true; }
  void Teardown() override {}
  int32_t GetKeepAliveInterval() override { return 30000; }

 private:
  PinRig& rig_;
  NetContext& context_;
  std::shared_ptr<PinRig::PartsState> state_;
  std::string sdp_;
};

class CameraParts final : public SessionParts {
 public:
  explicit CameraParts(std::shared_ptr<PinRig> rig) : rig_(std::move(rig)) {}
  std::unique_ptr<IRTSPHandler> CreateRTSPHandler(NetContext& context, int32_t, MainThread&, const Rc*) override {
    return std::make_unique<CameraHandler>(*rig_, context, state_);
  }
  HRESULT FetchDescription(SessionManager&, NetContext&) override { return E_FAIL; }
  std::unique_ptr<ISessionSource> CreateMediaSource(const SubSessionDesc& desc) override {
    const std::string url = rig_->UrlOf(*state_);
    const std::optional<Camera> camera = rig_->CameraAt(url);
    if (!camera) return nullptr;
    // A mode without a script gets no source. That is how a test describes a stream the filter
    // cannot play.
    const auto it = camera->streams.find(desc.mediaMode);
    if (it == camera->streams.end()) return nullptr;
    auto source = std::make_unique<ScriptedSource>(desc.mediaMode, it->second);
    // The rig keeps the plain pointer; returning the unique_ptr moves ownership to the session
    // without changing the address.
    rig_->AddSource(url, desc.mediaMode, source.get());
    return source;
  }
  bool CanCreateMediaSource(const SubSessionDesc& desc) override {
    const std::optional<Camera> camera = rig_->CameraAt(rig_->UrlOf(*state_));
    if (!camera || !camera->streams.contains(desc.mediaMode)) return false;
    // The readable filter is applied here and not in CreateMediaSource, which goes by the mode
    // alone.
    return !camera->readable || camera->readable(desc);
  }
  std::unique_ptr<IReadThread> CreateReadThread(IMediaReader&, int32_t, MainThread&) override { return nullptr; }
  void SetReferenceClock(IReferenceClock* clock) override { rig_->NoteClock(*state_, clock); }

 private:
  std::shared_ptr<PinRig> rig_;
  // The initializer uses rig_, so this member must stay declared after it.
  std::shared_ptr<PinRig::PartsState> state_ = rig_->NewParts();
};

// ---- what a sink hears

class Collected {
 public:
  CSampleSink::Callback Callback() {
    // Captures this, so the object must outlive the sink that holds the callback and must not
    // move.
    return [this](const SinkEvent& e) {
      std::lock_guard lock(m_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::function<bool(const std::vector<SinkEvent>&)>& done) {
    std::unique_lock lock(m_);
    // The predicate runs with the lock held, so it must work on the vector it is given; calling
    // Events or Samples from it would lock the same mutex twice. CountOf is static and can be used
    // there.
    return cv_.wait_for(lock, kPatience, [&] { return done(events_); });
  }
  bool WaitForKind(SinkEvent::Kind kind, size_t count = 1) {
    return WaitFor([&](const std::vector<SinkEvent>& ev) { return CountOf(ev, kind) >= count; });
  }
  std::vector<SinkEvent> Events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<SinkEvent> Samples() {
    std::vector<SinkEvent> samples;
    for (const SinkEvent& e : Events()) {
      if (e.kind == SinkEvent::Sample) samples.push_back(e);
    }
    return samples;
  }
  std::vector<SinkEvent::Kind> Kinds() {
    std::vector<SinkEvent::Kind> kinds;
    for (const SinkEvent& e : Events()) kinds.push_back(e.kind);
    return kinds;
  }
  void Clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }
  static size_t CountOf(const std::vector<SinkEvent>& ev, SinkEvent::Kind kind) {
    return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [&](const SinkEvent& e) { return e.kind == kind; }));
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SinkEvent> events_;
};

// A filter loaded from the rig's cameras in a graph, every pin connected to a sink of its own.
struct Playback {
  std::vector<std::unique_ptr<Collected>> heard;  // first: the sinks call into it until they go
  ComPtr<CFilterGraph> graph = MakeComObject<CFilterGraph>();
  ComPtr<CTarqRtpInFilter> filter;
  std::vector<ComPtr<CSampleSink>> sinks;

  RTPSrcStream* Pin(int n) { return static_cast<RTPSrcStream*>(filter->GetPin(n)); }
  Collected& Heard(int n) { return *heard[static_cast<size_t>(n)]; }
  IMediaSeeking* Seeking(int n) { return Pin(n); }
  // Connects every pin; a sink may be given an allocator first.
  HRESULT ConnectAll(IMemAllocator* offered = nullptr) {
    for (int i = 0; i < filter->GetPinCount(); ++i) {
      // Held by unique_ptr so that its address survives growth of the vector, as the callback
      // points to it. Called once, ConnectAll gives heard and sinks the same numbers as the pins.
      heard.push_back(std::make_unique<Collected>());
      sinks.push_back(MakeComObject<CSampleSink>(heard.back()->Callback()));
      // Has to come before Connect, since the allocator is settled while the pins connect.
      if (offered) sinks.back()->SetAllocator(offered);
      graph->AddFilter(sinks.back().Get(), L"sink");
      const HRESULT hr = graph->Connect(Pin(i), sinks.back()->InputPin());
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }
  ~Playback() {
    // Streaming must end before the members are destroyed, or a pin could still deliver into a
    // sink that is going away.
    if (graph) graph->Stop();
  }
};

// Each test: the filter rig of FilterTest (registry, log capture), with the cameras of a PinRig.
class PinTest : public FilterTest {
 protected:
  void SetUp() override {
    FilterTest::SetUp();
    // The factory holds its own pointer to the current rig. A test that replaces pins_ must
    // install a new factory, or sessions keep using the old one.
    SetSessionPartsFactory([rig = pins_] { return std::make_unique<CameraParts>(rig); });
  }

  // Loads the filter with the cameras at these urls ("tqrtsp://" + host/path; the session's url
  // is "http://" + host/path), settings changed first, and joins it to a graph.
  std::unique_ptr<Playback> Start(const std::vector<std::pair<std::string, Camera>>& cameras,
                                  const std::function<void(FilterSettings&)>& configure = {},
                                  HRESULT expected = S_OK) {
    auto playback = std::make_unique<Playback>();
    playback->filter = MakeFilter();
    playback->graph->AddFilter(playback->filter.Get(), L"source");
    // The settings have to be in place before Load, which makes the sessions and pins from them.
    if (configure) configure(playback->filter->Settings());
    std::string text;
    for (const auto& [where, camera] : cameras) {
      pins_->AddCamera("http://" + where, camera);
      text += (text.empty() ? "" : ",") + std::string("tqrtsp://") + where;
    }
    EXPECT_EQ(Load(*playback->filter, text), expected);
    return playback;
  }
  ScriptedSource* Source(const std::string& where, int32_t mode) { return pins_->Source("http://" + where, mode); }
  std::vector<Play> Plays(const std::string& where) { return pins_->Plays("http://" + where); }

  std::shared_ptr<PinRig> pins_ = std::make_shared<PinRig>();
};

inline Camera OneStream(int32_t mode, StreamScript script) {
  Camera camera;
  camera.streams[mode] = std::move(script);
  return camera;
}

}  // namespace pin_fakes
