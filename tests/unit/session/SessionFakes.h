/*
 * Parts is the factory a session calls; the handler, sources and read threads it returns keep a
 * bare reference to one Rig, so the Rig must outlive them. They read their scripted answers from
 * the Rig and note calls there as text. The script fields are read without a lock, so a test fills
 * them before it connects; only the journal and the thread table are behind the mutex. The read
 * threads run nothing: Start stores a completion, and it reaches the session when the test calls
 * Finish.
 */
#pragma once
// A test rig for RTSPSession: parts that hand the session a scripted RTSP handler (or a
// multicast reader), media sources and read threads, all writing what is done to them into one
// journal, so that tests check order and thread without peeking into the session.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/NetContext.h"
#include "net/SessionManager.h"
#include "platform/com/ComPtr.h"
#include "platform/dshow/Interfaces.h"
#include "platform/win/Event.h"
#include "session/ErrorCommand.h"
#include "session/MainThread.h"
#include "session/Report.h"
#include "session/SessionParts.h"

namespace session_fakes {

constexpr DWORD kLongMs = 10000;  // a bound only a broken build reaches

// A description with one stream of each media mode.
inline const char* const kThreeStreams =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=test\r\n"
    "t=0 0\r\n"
    "a=control:rtsp://cam/media\r\n"
    "m=video 0 RTP/AVP 96\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=control:trackID=1\r\n"
    "a=transform:1,0,0;0,1,0;0,0,1\r\n"
    "m=audio 0 RTP/AVP 0\r\n"
    "a=control:trackID=2\r\n"
    "m=application 0 RTP/AVP 107\r\n"
    "a=rtpmap:107 vnd.onvif.metadata/90000\r\n"
    "a=control:trackID=3\r\n";

// One journal line. The thread id is what lets a test check where a call ran, not just that it
// ran.
struct Entry {
  std::string what;
  std::thread::id thread;
};

// Shared by the test and the parts of every session it creates.
class Rig {
 public:
  // Records the calling thread's id, so it must be called on the thread whose action is being
  // noted.
  void Note(std::string what) {
    std::lock_guard guard(lock_);
    journal_.push_back({std::move(what), std::this_thread::get_id()});
    // Wakes every waiter, since tests may wait for different texts and each has to recount for
    // itself.
    cv_.notify_all();
  }
  // Gives a snapshot copied under the lock; entries noted afterwards do not appear in it.
  std::vector<std::string> Journal() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> out;
    for (const Entry& e : journal_) out.push_back(e.what);
    return out;
  }
  // Compares whole texts: "reader.Setup" does not count an entry "reader.Setup 1".
  size_t Count(const std::string& what) const {
    std::lock_guard guard(lock_);
    return static_cast<size_t>(
        std::count_if(journal_.begin(), journal_.end(), [&](const Entry& e) { return e.what == what; }));
  }
  bool Has(const std::string& what) const { return Count(what) > 0; }
  // Position of the first entry, or -1.
  int IndexOf(const std::string& what) const {
    std::lock_guard guard(lock_);
    for (size_t i = 0; i < journal_.size(); ++i) {
      if (journal_[i].what == what) return static_cast<int>(i);
    }
    // A missing entry compares as earlier than any real position, so an order check needs a check
    // for presence too.
    return -1;
  }
  // Answers for the first entry with this text; later ones from other threads are not looked at.
  std::thread::id ThreadOf(const std::string& what) const {
    std::lock_guard guard(lock_);
    for (const Entry& e : journal_) {
      if (e.what == what) return e.thread;
    }
    // A default id stands for no thread, so it equals no running thread's id.
    return {};
  }
  // Counts from the last Clear, not from this call: with one entry already noted, times = 2 needs
  // just one more. Returns false when the time runs out first.
  bool WaitFor(const std::string& what, size_t times = 1, DWORD ms = kLongMs) {
    std::unique_lock guard(lock_);
    // The count is written out here because the predicate runs with lock_ held, and Count would
    // lock the same non-recursive mutex again.
    return cv_.wait_for(guard, std::chrono::milliseconds(ms), [&] {
      return static_cast<size_t>(std::count_if(journal_.begin(), journal_.end(),
                                               [&](const Entry& e) { return e.what == what; })) >= times;
    });
  }
  // Empties the journal only; the script, the events and the thread table stay as they are.
  void Clear() {
    std::lock_guard guard(lock_);
    journal_.clear();
  }

  // The script, set before the session connects.
  std::string sdp = kThreeStreams;
  // GetSDP then answers with the whole capacity and leaves the buffer untouched.
  bool sdpTooBig = false;
  HRESULT describeResult = S_OK;
  // Describe then waits for Close and fails with E_FAIL, whatever describeResult says.
  bool describeBlocksUntilClose = false;
  // Runs inside Describe on the calling thread, before any blocking and before the result is
  // returned, so a test can act on the session in the middle of connecting.
  std::function<void(MainThread& session, NetContext& context)> onDescribe;
  std::map<int32_t, HRESULT> initStreamResult;  // by media mode; S_OK when absent
  HRESULT playResult = S_OK;
  bool optionsResult = true;
  std::map<int32_t, bool> setupResult;  // by media mode; true when absent
  int32_t keepAliveInterval = 30000;
  bool multicast = false;  // kind 0: the description comes from FetchDescription
  HRESULT fetchResult = S_OK;
  bool noSources = false;  // the source factory knows no payload
  // What GetPlaySegment answers, by the stream's control; a control not listed has no RTP-Info
  // entry (and no range).
  struct FakeSegment {
    // Separate from being listed: a listed control with found false still has its segment copied
    // out, while the call answers false.
    bool found = false;
    PlaySegment segment;
  };
  std::map<std::string, FakeSegment> playSegments;

  // Set by the parts as they create things; valid while the session keeps them.
  std::atomic<MainThread*> session{nullptr};
  // Set on entry to Describe, ahead of onDescribe and any blocking, so a test that waits for it
  // knows the call is under way.
  Event describeEntered{true, false};
  // Set by Handler::Close, which is what frees a blocked Describe. Nothing in this rig resets it.
  Event closed{true, false};

  // The read threads made so far: the test ends one with Finish.
  class ReadThread* Thread(int32_t mode) {
    std::lock_guard guard(lock_);
    auto found = threads_.find(mode);
    // The lock covers the lookup only. The pointer is good until the session destroys that thread,
    // whose destructor takes it out of the table.
    return found == threads_.end() ? nullptr : found->second;
  }
  // There is one slot for a mode: a later thread of the same mode replaces the pointer, and null
  // removes the slot.
  void SetThread(int32_t mode, class ReadThread* thread) {
    std::lock_guard guard(lock_);
    if (thread) {
      threads_[mode] = thread;
    } else {
      threads_.erase(mode);
    }
  }

 private:
  // Guards journal_ and threads_. It is mutable so that the const queries can lock it.
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Entry> journal_;
  std::map<int32_t, class ReadThread*> threads_;
};

// A graph clock that counts its readers.
class Clock final : public IReferenceClock {
 public:
  STDMETHOD(QueryInterface)(REFIID, void** out) override {
    // COM wants the out pointer cleared when an interface is refused.
    if (out) *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return ++refs_; }
  STDMETHOD_(ULONG, Release)() override {
    // The count is kept in a local because the object may be gone by the return, and refs_ with
    // it.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHOD(GetTime)(REFERENCE_TIME* time) override {
    // The time handed out is fixed, so this count is what shows whether the clock was consulted.
    ++reads;
    *time = 123456789;
    return S_OK;
  }
  // Lets a test see whether anyone besides itself still holds the clock.
  ULONG Refs() const { return refs_; }
  std::atomic<int> reads{0};

 private:
  // Private, so that the clock can only be made with new and ended through Release.
  ~Clock() = default;
  // Starts at one: whoever creates the clock owns that reference and must release it.
  std::atomic<ULONG> refs_{1};
};

inline std::string ModeText(int32_t mode) { return std::to_string(mode); }

// Serves as the RTSP handler and as the multicast reader alike, so both appear in the journal as
// "reader.". Answers are looked up in the rig at the time of the call.
class Handler final : public IRTSPHandler {
 public:
  // context and session are null for a multicast reader, which neither describes nor posts.
  Handler(Rig& rig, NetContext* context, MainThread* session) : rig_(rig), context_(context), session_(session) {}
  // Noted so that tests can check when, and on which thread, the session lets go of its reader.
  ~Handler() override { rig_.Note("reader.destroyed"); }

  HRESULT InitStream(int32_t mode) override {
    rig_.Note("reader.InitStream " + ModeText(mode));
    auto found = rig_.initStreamResult.find(mode);
    return found == rig_.initStreamResult.end() ? S_OK : found->second;
  }
  HRESULT Close() override {
    // Noted before the event is set, so whatever a freed Describe leads to comes later in the
    // journal.
    rig_.Note("reader.Close");
    rig_.closed.Set();
    return 0;
  }
  HRESULT Play(int64_t start, int64_t stop) override {
    // Play(0, -1) is noted as "reader.Play 0 -1".
    rig_.Note("reader.Play " + std::to_string(start) + " " + std::to_string(stop));
    return rig_.playResult;
  }
  HRESULT Pause() override { return S_OK; }
  bool IsPlaying() override { return true; }
  void StartReading() override {}
  int32_t ReceivePacket(RTPPacket&, int32_t, int32_t&) override { return -1; }

  HRESULT Describe() override {
    rig_.Note("reader.Describe");
    rig_.describeEntered.Set();
    // The hook needs both objects, so it is skipped when either is null.
    if (rig_.onDescribe && session_ && context_) rig_.onDescribe(*session_, *context_);
    if (rig_.describeBlocksUntilClose) {
      // The outcome of the wait is not looked at: closed or timed out, Describe fails.
      rig_.closed.Wait(kLongMs);
      return E_FAIL;
    }
    return rig_.describeResult;
  }
  uint32_t GetSDP(char* buffer, uint32_t capacity) override {
    if (rig_.sdpTooBig) return capacity;
    const auto length = static_cast<uint32_t>(rig_.sdp.size());
    // The text must be shorter than the buffer: 300 bytes into a capacity of 300 copies nothing
    // and returns 300, the same answer as sdpTooBig. No terminator is written, so the caller has
    // to go by the returned length.
    if (length < capacity) std::memcpy(buffer, rig_.sdp.data(), length);
    return length;
  }
  void SetRange(double, double) override {}

  bool Options() override {
    rig_.Note("reader.Options");
    return rig_.optionsResult;
  }
  bool Setup(int32_t mode) override {
    rig_.Note("reader.Setup " + ModeText(mode));
    // Looked up with find because operator[] would insert false for an absent mode and turn the
    // default success into a failure.
    auto found = rig_.setupResult.find(mode);
    return found == rig_.setupResult.end() || found->second;
  }
  bool KeepAlive() override {
    rig_.Note("reader.KeepAlive");
    return true;
  }
  bool DoRestartStream() override {
    rig_.Note("reader.DoRestartStream");
    return true;
  }
  void Teardown() override { rig_.Note("reader.Teardown"); }
  int32_t GetKeepAliveInterval() override { return rig_.keepAliveInterval; }
  bool GetPlaySegment(const std::string& control, PlaySegment& segment) override {
    auto found = rig_.playSegments.find(control);
    if (found == rig_.playSegments.end()) return false;
    segment = found->second.segment;
    return found->second.found;
  }

 private:
  Rig& rig_;
  NetContext* context_;
  MainThread* session_;
};

// Notes its calls under its media mode and keeps a gate flag, so tests can check both the order of
// calls and whether delivery was left open.
class Source final : public ISessionSource {
 public:
  Source(Rig& rig, int32_t mode, int32_t codec) : rig_(rig), mode_(mode), codec_(codec) {}
  ~Source() override { Note("destroyed"); }
  int32_t GetMediaMode() override { return mode_; }
  int32_t GetCodec() override { return codec_; }
  void PauseDelivery() override {
    // Changed before the note, so a test woken by the journal entry already reads the new state.
    gateOpen_ = false;
    Note("PauseDelivery");
  }
  void ResumeDelivery() override {
    gateOpen_ = true;
    Note("ResumeDelivery");
  }
  void Close() override {
    // Closing opens the gate, so GateOpen answers true after Close even if delivery was paused.
    gateOpen_ = true;
    Note("Close");
  }
  bool GateOpen() const { return gateOpen_; }
  // "StartSegment 5 77 1.500", "StartSegment 5 77 1.500 append"
  void StartSegment(uint16_t sequence, uint32_t rtpTime, double rangeStart, bool append) override {
    Note("StartSegment " + std::to_string(sequence) + " " + std::to_string(rtpTime) + " " + Seconds(rangeStart) +
         (append ? " append" : ""));
  }
  // "StartSegmentAtFirstPacket - 77 1.500 append": "-" for what the first packet gives.
  void StartSegmentAtFirstPacket(std::optional<uint16_t> sequence, std::optional<uint32_t> rtpTime,
                                 double rangeStart, bool append) override {
    // A false append is spelled " fresh" here, while StartSegment adds nothing for it. With a
    // sequence of 5, no time and a range start of 0 the entry is "StartSegmentAtFirstPacket 5 -
    // 0.000 fresh".
    Note("StartSegmentAtFirstPacket " + (sequence ? std::to_string(*sequence) : std::string("-")) + " " +
         (rtpTime ? std::to_string(*rtpTime) : std::string("-")) + " " + Seconds(rangeStart) +
         (append ? " append" : " fresh"));
  }

 private:
  // Three fixed decimals give texts that can be compared exactly: 1.5 becomes "1.500". Differences
  // below a millisecond are lost.
  static std::string Seconds(double s) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", s);
    return text;
  }
  // Mode 1 notes its closing as "source1.Close".
  void Note(const std::string& what) { rig_.Note("source" + ModeText(mode_) + "." + what); }
  Rig& rig_;
  int32_t mode_;
  int32_t codec_;
  // Atomic because a test may read it while another thread pauses or resumes delivery.
  std::atomic<bool> gateOpen_{true};
};

// Starts no thread of its own. It stands for a read loop that lasts until the test calls Finish,
// so the test decides when and with what result the loop ends.
class ReadThread final : public IReadThread {
 public:
  ReadThread(Rig& rig, int32_t mode, MainThread& owner) : rig_(rig), mode_(mode), owner_(owner) {
    // Registered on construction, so the test can find the thread through Rig::Thread before Start
    // is called.
    rig_.SetThread(mode, this);
  }
  ~ReadThread() override {
    // Out of the table before the note, so a test that waits for "destroyed" no longer finds the
    // pointer.
    rig_.SetThread(mode_, nullptr);
    Note("destroyed");
  }
  void AddMediaSource(int32_t mode, ISessionSource&) override { Note("AddMediaSource " + ModeText(mode)); }
  HRESULT Start(std::unique_ptr<CommandItem> completion) override {
    Note("Start");
    std::lock_guard guard(lock_);
    // The first completion is kept until Finish takes it; a second Start before that drops the new
    // one.
    if (!completion_) completion_ = std::move(completion);
    return 0;
  }
  // Only noted: the loop does not end by itself, so a test can hold the session between asking for
  // the stop and the completion.
  HRESULT MarkStopping() override {
    Note("MarkStopping");
    return 0;
  }
  // The loop ends with this result: the completion report goes to the owner.
  void Finish(HRESULT result) {
    // Taken out under the lock and posted after it is released, so the session's code never runs
    // with lock_ held. Call Finish once for each Start: with no completion stored, a null pointer
    // is posted.
    std::unique_ptr<CommandItem> completion;
    {
      std::lock_guard guard(lock_);
      completion = std::move(completion_);
    }
    // Only a Report has a result to fill in; another kind of command is posted as it came.
    if (auto* report = dynamic_cast<Report*>(completion.get())) report->result = result;
    owner_.PostCommand(std::move(completion));
  }

 private:
  void Note(const std::string& what) { rig_.Note("thread" + ModeText(mode_) + "." + what); }
  Rig& rig_;
  int32_t mode_;
  MainThread& owner_;
  std::mutex lock_;
  std::unique_ptr<CommandItem> completion_;
};

inline int32_t CodecOf(const SubSessionDesc& desc) {
  switch (desc.payloadFormat) {
    case kPayloadFormatMPEG4:
      return 0;
    case kPayloadFormatH264:
      return 1;
    case kPayloadFormatAAC:
      return 3;
    case kPayloadFormatMetadata:
      return 5;
    default:
      // Formats not named above are told apart by payload type: 26, the static number for JPEG in
      // the RTP audio/video profile, gives 4, and any other gives 2.
      return desc.payloadType == 26 ? 4 : 2;
  }
}

class Parts final : public SessionParts {
 public:
  explicit Parts(std::shared_ptr<Rig> rig) : rig_(std::move(rig)) {}

  std::unique_ptr<IRTSPHandler> CreateRTSPHandler(NetContext& context, int32_t kind, MainThread& session,
                                                  const Rc*) override {
    rig_->Note("parts.CreateRTSPHandler " + std::to_string(kind));
    // Stored before the handler exists, so it is in place by the time Describe runs the test's
    // hook. The multicast path does not set it.
    rig_->session = &session;
    return std::make_unique<Handler>(*rig_, &context, &session);
  }
  HRESULT FetchDescription(SessionManager& sdp, NetContext& context) override {
    rig_->Note("parts.FetchDescription");
    // Anything but S_OK stops here, success codes such as S_FALSE included.
    if (rig_->fetchResult != S_OK) return rig_->fetchResult;
    // The scripted text goes through the SessionManager's own parser, so the streams a session
    // sees follow from Rig::sdp on this path as well.
    return sdp.ParseSdpFile(SdpFileSource{context.url, context.userName, std::string(context.password.View()), {}}, rig_->sdp);
  }
  std::unique_ptr<IMediaReader> CreateMulticastReader(const SessionManager&, const NetContext&, uint32_t) override {
    rig_->Note("parts.CreateMulticastReader");
    return std::make_unique<Handler>(*rig_, nullptr, nullptr);
  }
  std::unique_ptr<ISessionSource> CreateMediaSource(const SubSessionDesc& desc) override {
    // Refuses without a note, so tests have to judge this case by what the session does next.
    if (rig_->noSources) return nullptr;
    return std::make_unique<Source>(*rig_, desc.mediaMode, CodecOf(desc));
  }
  void RegisterMediaSource(ISessionSource& source) override {
    rig_->Note("rtcp.AddMediaSource " + ModeText(source.GetMediaMode()));
  }
  // The reader is ignored because the fake loop reads no packets.
  std::unique_ptr<IReadThread> CreateReadThread(IMediaReader&, int32_t mode, MainThread& owner) override {
    return std::make_unique<ReadThread>(*rig_, mode, owner);
  }
  void ResetReports() override { rig_->Note("rtcp.ResetReports"); }

 private:
  std::shared_ptr<Rig> rig_;
};

}  // namespace session_fakes
