/*
 * Runs small filter graphs from end to end and checks states, clocks, connections, flushing,
 * stopping and seeking. A test pushes frames into a Script; the worker thread of ScriptedPin takes
 * them in FillBuffer and delivers them to a CSampleSink, whose callback stores events in
 * Collected, where the test waits for them. Chain ties these parts together for most tests. Script
 * and Collected are shared between the test and the streaming thread, so each has its own lock and
 * condition variable, and tests wait for a state instead of sleeping. Both have to outlive the
 * graph that uses them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dshow/Allocator.h"
#include "platform/dshow/FilterGraph.h"
#include "platform/dshow/SampleSink.h"
#include "platform/dshow/Source.h"
#include "platform/dshow/SourceSeeking.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 10s;  // a safety net against hangs, never a measure of speed

struct Frame {
  std::vector<BYTE> data;
  bool hasTime = true;
  REFERENCE_TIME start = 0, stop = 0;
  bool sync = false, discontinuity = false, preroll = false;
};

// What a scripted source hands its pin: frames the test pushes. Take blocks until there is one,
// the script ends, or the source is flushed (a flush drops what is queued).
class Script {
 public:
  // kFlushed is kept apart from kEnd for callers of Take, though FillBuffer turns both into
  // S_FALSE.
  enum Result { kFrame, kEnd, kFlushed };
  void Push(Frame f) {
    std::lock_guard lock(m_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }
  void End() {
    std::lock_guard lock(m_);
    ended_ = true;
    cv_.notify_all();
  }
  void Flush() {
    std::lock_guard lock(m_);
    flushed_ = true;
    // ended_ is left as it is: a flush drops frames but does not take back an End.
    frames_.clear();
    cv_.notify_all();
  }
  void Unflush() {
    std::lock_guard lock(m_);
    // Nobody is notified, because no wait in this class is for the flush to end.
    flushed_ = false;
  }
  Result Take(Frame* f) {
    std::unique_lock lock(m_);
    // Counted and announced before the wait, so that WaitUntilBlocked can see a thread arrive
    // here.
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return flushed_ || !frames_.empty() || ended_; });
    --waiting_;
    cv_.notify_all();
    // The order matters: a flush wins over everything, and queued frames win over the end, so
    // frames pushed before End are still delivered.
    if (flushed_) return kFlushed;
    if (frames_.empty()) return kEnd;
    *f = std::move(frames_.front());
    frames_.pop_front();
    return kFrame;
  }
  // True once FillBuffer waits with nothing to take.
  bool WaitUntilBlocked() {
    std::unique_lock lock(m_);
    // A waiting thread still counts as waiting between a Push and its wake-up. The check for an
    // empty queue keeps that moment from passing as blocked.
    return cv_.wait_for(lock, kPatience, [&] { return waiting_ > 0 && frames_.empty(); });
  }
  // True once no FillBuffer waits any more.
  bool WaitUntilLeft() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, kPatience, [&] { return waiting_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Frame> frames_;
  bool ended_ = false, flushed_ = false;
  // Number of threads inside the wait of Take, guarded by m_ like the rest.
  int waiting_ = 0;
};

CMediaType VideoType(const GUID& subtype) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&subtype);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetVariableSize();
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = 320;
  vih->bmiHeader.biHeight = 240;
  // FourCC subtypes carry their code in the first field of the GUID, so the header and the subtype
  // agree.
  vih->bmiHeader.biCompression = subtype.Data1;
  return mt;
}

struct PinOptions {
  std::vector<CMediaType> types{VideoType(MEDIASUBTYPE_H264)};
  // A pushed frame has to fit into bufferSize, because FillBuffer copies it whole.
  LONG buffers = 2, bufferSize = 64;
  bool flushOnInactive = true;  // as a real pin flushes its source before the base stops the thread
};

// A real streaming pin whose data comes from a Script. It overrides the steps of CSourceStream to
// feed the tests and to note what the graph passes to it.
class ScriptedPin : public CSourceStream {
 public:
  ScriptedPin(HRESULT* hr, CSource* filter, LPCWSTR name, Script* script, PinOptions options)
      : CSourceStream(hr, filter, name), script_(script), options_(std::move(options)) {}

  HRESULT GetMediaType(int position, CMediaType* mt) override {
    // Positions run from 0; the first one past the list ends the enumeration.
    if (position < 0 || static_cast<size_t>(position) >= options_.types.size()) return VFW_S_NO_MORE_ITEMS;
    *mt = options_.types[static_cast<size_t>(position)];
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = options_.buffers;
    request->cbBuffer = options_.bufferSize;
    ALLOCATOR_PROPERTIES actual{};
    const HRESULT hr = allocator->SetProperties(request, &actual);
    if (FAILED(hr)) return hr;
    // SetProperties may succeed and still grant less, so the pin compares the grant with its
    // request and fails the connection itself.
    return actual.cBuffers < request->cBuffers || actual.cbBuffer < request->cbBuffer ? E_FAIL : S_OK;
  }
  HRESULT FillBuffer(IMediaSample* sample) override {
    Frame f;
    // S_FALSE ends the streaming loop, whether the script is over or was flushed.
    if (script_->Take(&f) != Script::kFrame) return S_FALSE;
    BYTE* p = nullptr;
    sample->GetPointer(&p);
    std::copy(f.data.begin(), f.data.end(), p);
    sample->SetActualDataLength(static_cast<LONG>(f.data.size()));
    // The allocator hands out samples without times, so leaving this out is enough for a frame
    // that has none.
    if (f.hasTime) sample->SetTime(&f.start, &f.stop);
    sample->SetSyncPoint(f.sync);
    sample->SetDiscontinuity(f.discontinuity);
    sample->SetPreroll(f.preroll);
    return S_OK;
  }
  HRESULT OnThreadStartPlay() override {
    ++loopStarts;
    // Runs on the worker thread whenever the loop begins, so a NewSegment event with stop 1000
    // precedes the first sample of every run.
    return DeliverNewSegment(0, 1000, 1.0);
  }
  HRESULT Active() override {
    // Comes first because the base starts the thread; with the flush still on, its first Take
    // would return at once and end the loop.
    script_->Unflush();
    return CSourceStream::Active();
  }
  HRESULT Inactive() override {
    // The base waits for the thread, which may be blocked in Take. The flush has to release it
    // before that wait begins.
    if (options_.flushOnInactive) script_->Flush();
    return CSourceStream::Inactive();
  }
  HRESULT Run(REFERENCE_TIME start) override {
    runStart = start;
    return CSourceStream::Run(start);
  }
  STDMETHOD(Notify)(IBaseFilter*, Quality q) override {
    lateness = q.Late;
    return S_OK;
  }
  // What a seek does to a running pin: flush downstream and the source, stop the loop, end the
  // flush, start the loop again.
  HRESULT Restart() {
    // The sink has to be flushing before the loop ends, or the end of stream sent by the ending
    // loop would reach it as a real one.
    DeliverBeginFlush();
    script_->Flush();
    // Both flushes stay on until the thread has left the loop; lifted earlier, the old loop could
    // take or deliver data that belongs to the new segment.
    HRESULT hr = CSourceStream::Stop();
    DeliverEndFlush();
    script_->Unflush();
    if (SUCCEEDED(hr)) hr = CSourceStream::Run();
    return hr;
  }

  // These are atomic because the streaming thread or a graph call writes them while the test reads
  // them.
  std::atomic<int> loopStarts{0};
  std::atomic<REFERENCE_TIME> runStart{-1};
  std::atomic<REFERENCE_TIME> lateness{0};

 private:
  // Borrowed from the test, which keeps the script alive longer than the pin.
  Script* const script_;
  const PinOptions options_;
};

using Log = std::function<void(const std::string&)>;

class ScriptedSource : public CSource {
 public:
  ScriptedSource(Script* script, PinOptions options = {}, Log log = {})
      : CSource(L"Scripted", nullptr, GUID_NULL), log_(std::move(log)) {
    HRESULT hr = S_OK;
    AddPin(std::make_unique<ScriptedPin>(&hr, this, L"video", script, std::move(options)));
  }
  // The cast holds because the constructor adds one pin, and it is a ScriptedPin.
  ScriptedPin* Pin() { return static_cast<ScriptedPin*>(GetStream(0)); }
  STDMETHOD(Stop)() override { return Logged("source stop", [&] { return CSource::Stop(); }); }
  STDMETHOD(Pause)() override { return Logged("source pause", [&] { return CSource::Pause(); }); }
  STDMETHOD(Run)(REFERENCE_TIME t) override { return Logged("source run", [&] { return CSource::Run(t); }); }

 private:
  HRESULT Logged(const char* what, const std::function<HRESULT()>& call) {
    // Logged before the call, so the entry marks when the command arrived and not when it was
    // finished.
    if (log_) log_(what);
    return call();
  }
  Log log_;
};

// Calls log_ without testing it, so it needs a non-empty one; Chain picks this class just when a
// log was given.
class LoggedSink : public CSampleSink {
 public:
  LoggedSink(Callback callback, Log log) : CSampleSink(std::move(callback)), log_(std::move(log)) {}
  STDMETHOD(Stop)() override {
    log_("sink stop");
    return CSampleSink::Stop();
  }
  STDMETHOD(Pause)() override {
    log_("sink pause");
    return CSampleSink::Pause();
  }
  STDMETHOD(Run)(REFERENCE_TIME t) override {
    log_("sink run");
    return CSampleSink::Run(t);
  }

 private:
  Log log_;
};

// Collects what a sink hands out.
class Collected {
 public:
  CSampleSink::Callback Callback() {
    // The callback keeps a pointer to this object, so the tests declare their Collected before the
    // chain that uses it.
    return [this](const SinkEvent& e) {
      std::lock_guard lock(m_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::function<bool(const std::vector<SinkEvent>&)>& done) {
    std::unique_lock lock(m_);
    // done runs with the lock held on every wake-up, so it has to work on the vector it is given
    // and must not call other methods of this class.
    return cv_.wait_for(lock, kPatience, [&] { return done(events_); });
  }
  bool WaitForKind(SinkEvent::Kind kind, size_t count = 1) {
    return WaitFor([&](const std::vector<SinkEvent>& ev) {
      return static_cast<size_t>(std::count_if(ev.begin(), ev.end(), [&](const SinkEvent& e) { return e.kind == kind; })) >=
             count;
    });
  }
  std::vector<SinkEvent> Events() {
    // Returns a copy, so a test can go through the events while the stream adds more.
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<SinkEvent::Kind> Kinds() {
    std::vector<SinkEvent::Kind> k;
    for (const auto& e : Events()) k.push_back(e.kind);
    return k;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<SinkEvent> events_;
};

// A clock that moves when the test sets it. Its destructor sets an optional flag, which lets a
// test see the moment the last reference is dropped.
class ManualClock final : public CUnknown, public IReferenceClock {
 public:
  explicit ManualClock(REFERENCE_TIME now, bool* gone = nullptr) : CUnknown(nullptr), now_(now), gone_(gone) {}
  ~ManualClock() override {
    if (gone_) *gone_ = true;
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
  STDMETHOD(GetTime)(REFERENCE_TIME* t) override {
    *t = now_;
    return S_OK;
  }
  void Set(REFERENCE_TIME t) { now_ = t; }

 private:
  std::atomic<REFERENCE_TIME> now_;
  bool* gone_;
};

// A source and a sink joined in a graph.
struct Chain {
  explicit Chain(Collected* got, PinOptions options = {}, Log log = {})
      : source(MakeComObject<ScriptedSource>(&script, std::move(options), log)),
        sink(log ? ComPtr<CSampleSink>(MakeComObject<LoggedSink>(got->Callback(), log).Get())
                 : MakeComObject<CSampleSink>(got->Callback())) {
    graph->AddFilter(source.Get(), L"source");
    graph->AddFilter(sink.Get(), L"sink");
  }
  HRESULT Connect() { return graph->Connect(source->Pin(), sink->InputPin()); }

  // Declared first so that it is destroyed last: the source's pin uses it until the graph, the
  // sink and the source are gone.
  Script script;
  ComPtr<ScriptedSource> source;
  ComPtr<CSampleSink> sink;
  ComPtr<CFilterGraph> graph = MakeComObject<CFilterGraph>();
};

ComPtr<IMediaSample> SampleFrom(IMemAllocator* allocator) {
  IMediaSample* s = nullptr;
  allocator->GetBuffer(&s, nullptr, nullptr, 0);
  return ComPtr<IMediaSample>::Attach(s);
}

}  // namespace

TEST(Graph, ChangesStateDownstreamFirstWithOneStartTime) {
  std::mutex logLock;
  std::vector<std::string> log;
  auto record = [&](const std::string& s) {
    std::lock_guard lock(logLock);
    log.push_back(s);
  };
  auto take = [&] {
    std::lock_guard lock(logLock);
    // Empties the log while reading it, so each check sees just the commands since the one before.
    return std::exchange(log, {});
  };
  Collected got;
  Chain chain(&got, {}, record);
  ASSERT_EQ(chain.Connect(), S_OK);
  auto clock = MakeComObject<ManualClock>(1'000'000'000);
  chain.graph->SetSyncSource(clock.Get());

  ASSERT_EQ(chain.graph->Pause(), S_OK);
  EXPECT_EQ(take(), (std::vector<std::string>{"sink pause", "source pause"}));
  EXPECT_TRUE(chain.source->Pin()->ThreadExists());  // activated by the pause
  OAFilterState state = -1;
  EXPECT_EQ(chain.graph->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Paused);

  ASSERT_EQ(chain.graph->Run(), S_OK);
  EXPECT_EQ(take(), (std::vector<std::string>{"sink run", "source run"}));
  // The start lies a little after the current clock time, and all filters are given the same
  // value.
  const REFERENCE_TIME t1 = 1'000'000'000 + CFilterGraph::kRunLatency;
  EXPECT_EQ(chain.graph->StartTime(), t1);
  EXPECT_EQ(chain.source->Pin()->runStart, t1);

  // Paused 3 s into the stream, run again 5 s later: the stream time goes on from 3 s.
  clock->Set(t1 + 30'000'000);
  chain.graph->Pause();
  clock->Set(t1 + 80'000'000);
  chain.graph->Run();
  take();
  // Times are in units of 100 ns. The clock stands 8 s after t1 and 3 s were already played, so
  // the new start is t1 + 8 s - 3 s plus the latency. When the latency has passed, the stream time
  // is 3 s again.
  EXPECT_EQ(chain.graph->StartTime(), t1 + 80'000'000 + CFilterGraph::kRunLatency - 30'000'000);

  ASSERT_EQ(chain.graph->Stop(), S_OK);
  EXPECT_EQ(take(), (std::vector<std::string>{"sink stop", "source stop"}));
  EXPECT_FALSE(chain.source->Pin()->ThreadExists());
  chain.graph->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
}

TEST(Graph, ClockIsCountedAndReplacedInEveryFilter) {
  Collected got;
  Chain chain(&got);
  ASSERT_EQ(chain.Connect(), S_OK);

  // Without a choice, pausing picks the system clock.
  ASSERT_EQ(chain.graph->Pause(), S_OK);
  // The graph has handed the same clock object to source and sink, which the comparison of
  // pointers below proves.
  ComPtr<IReferenceClock> system = chain.source->GetClock();
  ASSERT_TRUE(system);
  EXPECT_EQ(chain.sink->GetClock(), system);
  REFERENCE_TIME a = 0, b = 0;
  system->GetTime(&a);
  system->GetTime(&b);
  EXPECT_GE(b, a);

  bool firstGone = false, secondGone = false;
  // The temporary's own reference ends with this statement, so from here on the clock lives
  // through the references of the graph and its filters.
  chain.graph->SetSyncSource(MakeComObject<ManualClock>(5, &firstGone).Get());
  EXPECT_FALSE(firstGone);  // held by the graph and both filters, not by the test
  auto held = chain.source->GetClock();
  chain.graph->SetSyncSource(MakeComObject<ManualClock>(6, &secondGone).Get());
  EXPECT_FALSE(firstGone);  // a reader that took its reference keeps it usable
  REFERENCE_TIME t = 0;
  held->GetTime(&t);
  EXPECT_EQ(t, 5);
  // This was the last reference to the first clock, as the graph and the filters had already moved
  // on to the second.
  held.Reset();
  EXPECT_TRUE(firstGone);

  chain.graph->SetSyncSource(nullptr);
  EXPECT_TRUE(secondGone);
  EXPECT_FALSE(chain.source->GetClock());
  EXPECT_FALSE(chain.sink->GetClock());
  chain.graph->Stop();
}

TEST(Graph, ScriptedPinDeliversBytesTimesAndFlagsThenEndOfStream) {
  Collected got;
  Chain chain(&got);
  ASSERT_EQ(chain.Connect(), S_OK);
  // Covers a key frame, a plain frame, one without data or times, and a preroll frame with
  // negative times.
  const std::vector<Frame> frames = {
      {{0, 0, 0, 1, 0x67}, true, 0, 400000, true, true, false},
      {{0x41, 0x9A}, true, 400000, 800000, false, false, false},
      {{}, false, 0, 0, false, false, false},  // empty, without times
      {{7}, true, -400000, -1, true, false, true},
  };
  for (const auto& f : frames) chain.script.Push(f);
  // The end is set before the graph runs, yet the four frames are delivered first, because Take
  // prefers queued frames.
  chain.script.End();
  ASSERT_EQ(chain.graph->Run(), S_OK);
  ASSERT_TRUE(got.WaitForKind(SinkEvent::EndOfStream));

  const auto events = got.Events();
  // The two extra events are the new segment in front and the end of stream behind, so frame i is
  // found at index i + 1.
  ASSERT_EQ(events.size(), frames.size() + 2);
  EXPECT_EQ(events.front().kind, SinkEvent::NewSegment);
  EXPECT_EQ(events.front().stop, 1000);
  EXPECT_EQ(events.back().kind, SinkEvent::EndOfStream);
  for (size_t i = 0; i < frames.size(); ++i) {
    const SinkEvent& e = events[i + 1];
    const Frame& f = frames[i];
    ASSERT_EQ(e.kind, SinkEvent::Sample) << i;
    EXPECT_EQ(e.data, f.data) << i;
    EXPECT_EQ(e.hasTime, f.hasTime) << i;
    EXPECT_EQ(e.start, f.start) << i;
    EXPECT_EQ(e.stop, f.stop) << i;
    EXPECT_EQ(e.syncPoint, f.sync) << i;
    EXPECT_EQ(e.discontinuity, f.discontinuity) << i;
    EXPECT_EQ(e.preroll, f.preroll) << i;
  }

  // Quality messages reach the pin.
  EXPECT_EQ(chain.sink->NotifyQuality(Quality{Famine, 1000, 2'000'000, 0}), S_OK);
  EXPECT_EQ(chain.source->Pin()->lateness, 2'000'000);
  EXPECT_EQ(chain.graph->Stop(), S_OK);
}

TEST(Graph, RestartFlushesDownstreamAndBeginsANewSegment) {
  Collected got;
  Chain chain(&got);
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.script.Push({{1}, true, 0, 10});
  ASSERT_EQ(chain.graph->Run(), S_OK);
  ASSERT_TRUE(got.WaitForKind(SinkEvent::Sample));
  // Makes sure the pin has nothing left to deliver, so the flush meets a thread blocked in Take
  // and the order of events is fixed.
  ASSERT_TRUE(chain.script.WaitUntilBlocked());

  // The flushed source ends FillBuffer; its end of stream falls into the flush and is dropped.
  ASSERT_EQ(chain.source->Pin()->Restart(), S_OK);
  chain.script.Push({{2}, true, 20, 30});
  ASSERT_TRUE(got.WaitForKind(SinkEvent::Sample, 2));
  chain.script.End();
  ASSERT_TRUE(got.WaitForKind(SinkEvent::EndOfStream));
  EXPECT_EQ(got.Kinds(), (std::vector<SinkEvent::Kind>{SinkEvent::NewSegment, SinkEvent::Sample, SinkEvent::BeginFlush,
                                                       SinkEvent::EndFlush, SinkEvent::NewSegment, SinkEvent::Sample,
                                                       SinkEvent::EndOfStream}));
  // Index 5 is the second sample, after new segment, sample, begin flush, end flush and the second
  // new segment.
  EXPECT_EQ(got.Events()[5].data, std::vector<BYTE>{2});
  EXPECT_EQ(chain.source->Pin()->loopStarts, 2);
  EXPECT_EQ(chain.graph->Stop(), S_OK);
}

TEST(Graph, SinkDropsSamplesWhileFlushingAndAfterEndOfStream) {
  Collected got;
  Chain chain(&got);
  ASSERT_EQ(chain.Connect(), S_OK);
  ASSERT_EQ(chain.graph->Pause(), S_OK);  // the pin waits for frames that never come
  ASSERT_TRUE(chain.script.WaitUntilBlocked());  // after its new segment
  ComPtr<IMemInputPin> input;
  ASSERT_EQ(chain.sink->InputPin()->QueryInterface(IID_IMemInputPin, input.ReleaseAndGetVoidAddress()), S_OK);
  // Has a single buffer. Each sample below is a temporary that goes back at the end of its
  // statement; if the sink kept one, the next SampleFrom would hang.
  auto allocator = MakeComObject<CMemAllocator>();
  ALLOCATOR_PROPERTIES props{1, 4, 1, 0}, actual{};
  allocator->SetProperties(&props, &actual);
  allocator->Commit();
  IPin* in = chain.sink->InputPin();

  in->BeginFlush();
  EXPECT_EQ(input->Receive(SampleFrom(allocator.Get()).Get()), S_FALSE);
  EXPECT_EQ(in->EndOfStream(), S_FALSE);
  in->EndFlush();
  EXPECT_EQ(input->Receive(SampleFrom(allocator.Get()).Get()), S_OK);
  EXPECT_EQ(in->EndOfStream(), S_OK);
  EXPECT_EQ(input->Receive(SampleFrom(allocator.Get()).Get()), VFW_E_SAMPLE_REJECTED_EOS);
  in->BeginFlush();
  in->EndFlush();  // a flush clears the end of stream
  EXPECT_EQ(input->Receive(SampleFrom(allocator.Get()).Get()), S_OK);
  // Refused samples and the refused end of stream leave no events. The first entry comes from the
  // pin's own thread, which is why the test waited for it to block.
  EXPECT_EQ(got.Kinds(), (std::vector<SinkEvent::Kind>{SinkEvent::NewSegment, SinkEvent::BeginFlush, SinkEvent::EndFlush,
                                                       SinkEvent::Sample, SinkEvent::EndOfStream, SinkEvent::BeginFlush,
                                                       SinkEvent::EndFlush, SinkEvent::Sample}));

  // Several at once: each is taken in turn, up to the first that is not.
  auto pair = MakeComObject<CMemAllocator>();
  ALLOCATOR_PROPERTIES two{2, 4, 1, 0};
  pair->SetProperties(&two, &actual);
  pair->Commit();
  // Samples from a second allocator with two buffers, because both have to be held at the same
  // time.
  ComPtr<IMediaSample> first = SampleFrom(pair.Get()), second = SampleFrom(pair.Get());
  IMediaSample* both[2] = {first.Get(), second.Get()};
  LONG processed = -1;
  EXPECT_EQ(input->ReceiveMultiple(both, 2, &processed), S_OK);
  EXPECT_EQ(processed, 2);
  EXPECT_EQ(in->EndOfStream(), S_OK);
  EXPECT_EQ(input->ReceiveMultiple(both, 2, &processed), VFW_E_SAMPLE_REJECTED_EOS);
  // The first sample is already refused after the end of stream, so none counts as processed.
  EXPECT_EQ(processed, 0);

  EXPECT_EQ(chain.graph->Stop(), S_OK);
  EXPECT_EQ(input->Receive(SampleFrom(allocator.Get()).Get()), VFW_E_WRONG_STATE);
}

TEST(Graph, StopEndsThePinThreadWhileFillBufferIsBlocked) {
  Collected got;
  Chain chain(&got);
  ASSERT_EQ(chain.Connect(), S_OK);
  for (int round = 0; round < 2; ++round) {  // and it starts again cleanly
    ASSERT_EQ(chain.graph->Run(), S_OK);
    ASSERT_TRUE(chain.script.WaitUntilBlocked());
    // The pin's Inactive flushes the script, which wakes FillBuffer; Stop can then join the thread
    // in time.
    EXPECT_EQ(chain.graph->Stop(), S_OK);
    EXPECT_FALSE(chain.source->Pin()->ThreadExists());
  }
  ASSERT_EQ(chain.graph->Run(), S_OK);
  chain.script.Push({{9}, true, 0, 1});
  EXPECT_TRUE(got.WaitForKind(SinkEvent::Sample));
  EXPECT_EQ(chain.graph->Stop(), S_OK);
}

TEST(Graph, StopIsBoundedWhenFillBufferIgnoresTheStop) {
  Collected got;
  PinOptions options;
  options.flushOnInactive = false;  // nothing wakes FillBuffer
  Chain chain(&got, options);
  ASSERT_EQ(chain.Connect(), S_OK);
  // Short, because this stop is meant to run into its limit.
  chain.source->Pin()->SetWorkerTimeout(50);
  ASSERT_EQ(chain.graph->Run(), S_OK);
  ASSERT_TRUE(chain.script.WaitUntilBlocked());
  EXPECT_EQ(chain.graph->Stop(), VFW_E_TIMEOUT);
  EXPECT_TRUE(chain.source->Pin()->ThreadExists());  // not killed, not detached

  // Once FillBuffer returns, the thread ends; the next activation joins it and starts anew.
  chain.script.Flush();
  ASSERT_TRUE(chain.script.WaitUntilLeft());  // before the next activation lifts the flush
  // Long again, so that joining the old thread and the final stop do not fail on a slow machine.
  chain.source->Pin()->SetWorkerTimeout(10'000);
  ASSERT_EQ(chain.graph->Run(), S_OK);
  chain.script.Push({{3}, true, 0, 1});
  EXPECT_TRUE(got.WaitForKind(SinkEvent::Sample));
  // With flushOnInactive off, nothing else would wake FillBuffer, and the stop below would time
  // out again.
  chain.script.Flush();
  EXPECT_EQ(chain.graph->Stop(), S_OK);
}

TEST(Graph, StoppingTheSourceWakesAThreadWaitingForABuffer) {
  Collected got;
  Chain chain(&got);  // two buffers
  ASSERT_EQ(chain.Connect(), S_OK);
  chain.sink->SetHoldSamples(true);  // a paused renderer keeps what it gets
  for (BYTE i = 0; i < 3; ++i) chain.script.Push({{i}, true, 0, 1});
  ASSERT_EQ(chain.graph->Run(), S_OK);
  // Two samples mean that both buffers are in the sink's hands, so the thread has to wait for a
  // buffer to deliver the third frame.
  ASSERT_TRUE(got.WaitForKind(SinkEvent::Sample, 2));
  // The third frame waits for a buffer the sink holds; the source alone stops anyway.
  EXPECT_EQ(chain.sink->HeldSamples(), 2u);
  // The graph would stop the sink first and so free the buffers. Stopping just the source shows
  // that the pin ends the wait without the sink's help.
  EXPECT_EQ(chain.source->Stop(), S_OK);
  EXPECT_FALSE(chain.source->Pin()->ThreadExists());
  EXPECT_EQ(chain.graph->Stop(), S_OK);
  EXPECT_EQ(chain.sink->HeldSamples(), 0u);
}

TEST(Graph, ConnectionFailsWhenTheAllocatorGrantsLess) {
  Collected got;
  Chain chain(&got);
  auto stingy = MakeComObject<CMemAllocator>();
  stingy->LimitGrant(1, 16);  // the pin asks for 2 x 64
  chain.sink->SetAllocator(stingy.Get());
  EXPECT_EQ(chain.Connect(), E_FAIL);  // the pin's own check of what was granted
  EXPECT_FALSE(chain.source->Pin()->IsConnected());
  EXPECT_FALSE(chain.sink->GetPin(0)->IsConnected());

  // The same allocator with a sufficient limit: the failed attempt has left both pins free to
  // connect again.
  stingy->LimitGrant(2, 64);
  EXPECT_EQ(chain.Connect(), S_OK);
}

TEST(Graph, ConnectsWithTheFirstTypeTheInputAccepts) {
  Collected got;
  PinOptions options;
  options.types = {VideoType(MEDIASUBTYPE_H264), VideoType(MEDIASUBTYPE_MJPG)};
  Chain chain(&got, options);
  IPin* out = chain.source->Pin();
  IPin* in = chain.sink->InputPin();

  ComPtr<IEnumMediaTypes> types;
  ASSERT_EQ(out->EnumMediaTypes(types.ReleaseAndGetAddressOf()), S_OK);
  // Asking for three of two types gives S_FALSE with fetched set to 2, and the caller owns what
  // was fetched.
  AM_MEDIA_TYPE* listed[3] = {};
  ULONG fetched = 0;
  EXPECT_EQ(types->Next(3, listed, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 2u);
  EXPECT_EQ(listed[1]->subtype, MEDIASUBTYPE_MJPG);
  for (ULONG i = 0; i < fetched; ++i) DeleteMediaType(listed[i]);
  // A skip as far as the caller likes ends the list; it never wraps round to the start.
  ASSERT_EQ(types->Reset(), S_OK);
  ASSERT_EQ(types->Skip(1), S_OK);
  // From position 1, a 32-bit sum with 0xFFFFFFFF would come out as 0 and start the list again.
  ASSERT_EQ(types->Skip(0xFFFFFFFFu), S_OK);
  EXPECT_EQ(types->Next(1, listed, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 0u);

  chain.sink->SetAcceptedTypes({{MEDIATYPE_Audio, GUID_NULL}});
  EXPECT_EQ(chain.Connect(), VFW_E_NO_ACCEPTABLE_TYPES);
  EXPECT_EQ(chain.graph->Connect(in, out), VFW_E_INVALID_DIRECTION);

  // GUID_NULL matches any major type here. H264 is offered first and refused for its subtype, so
  // the connection falls to the second type.
  chain.sink->SetAcceptedTypes({{GUID_NULL, MEDIASUBTYPE_MJPG}});
  ASSERT_EQ(chain.Connect(), S_OK);
  EXPECT_EQ(chain.sink->ConnectionType().subtype, MEDIASUBTYPE_MJPG);
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(out->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MJPG);
  // Frees what belongs to the type but not the struct, which is on the stack; DeleteMediaType
  // above also frees the struct.
  FreeMediaType(mt);
  EXPECT_EQ(chain.Connect(), VFW_E_ALREADY_CONNECTED);

  chain.graph->Pause();
  EXPECT_EQ(out->Disconnect(), VFW_E_NOT_STOPPED);
  chain.graph->Stop();
  EXPECT_EQ(chain.graph->Disconnect(out), S_OK);
  // The two ends are disconnected separately, and both calls report success.
  EXPECT_EQ(chain.graph->Disconnect(in), S_OK);

  // A partial type picks among the pin's own.
  chain.sink->SetAcceptedTypes({});
  // The format type is left open, so the pin's second type fits and is used although H264 comes
  // first in its list.
  CMediaType partial(&MEDIATYPE_Video);
  partial.SetSubtype(&MEDIASUBTYPE_MJPG);
  ASSERT_EQ(chain.graph->ConnectDirect(out, in, &partial), S_OK);
  EXPECT_EQ(chain.sink->ConnectionType().subtype, MEDIASUBTYPE_MJPG);
}

TEST(Graph, EnumeratorClonesStartWhereTheOriginalIsAndMoveOnTheirOwn) {
  Collected got;
  PinOptions options;
  options.types = {VideoType(MEDIASUBTYPE_H264), VideoType(MEDIASUBTYPE_MJPG)};
  Chain chain(&got, options);

  ComPtr<IEnumMediaTypes> types, typesCopy;
  ASSERT_EQ(chain.source->Pin()->EnumMediaTypes(types.ReleaseAndGetAddressOf()), S_OK);
  // Moves off the start before cloning, so the copy has to take over the position and not just the
  // list.
  ASSERT_EQ(types->Skip(1), S_OK);
  ASSERT_EQ(types->Clone(typesCopy.ReleaseAndGetAddressOf()), S_OK);
  AM_MEDIA_TYPE* type = nullptr;
  ASSERT_EQ(typesCopy->Next(1, &type, nullptr), S_OK);
  EXPECT_EQ(type->subtype, MEDIASUBTYPE_MJPG);
  DeleteMediaType(type);
  EXPECT_EQ(typesCopy->Next(1, &type, nullptr), S_FALSE);
  ASSERT_EQ(types->Next(1, &type, nullptr), S_OK);  // the original has not moved
  EXPECT_EQ(type->subtype, MEDIASUBTYPE_MJPG);
  DeleteMediaType(type);

  ComPtr<IEnumPins> pins, pinsCopy;
  ASSERT_EQ(chain.sink->EnumPins(pins.ReleaseAndGetAddressOf()), S_OK);
  ASSERT_EQ(pins->Clone(pinsCopy.ReleaseAndGetAddressOf()), S_OK);
  IPin* pin = nullptr;
  ASSERT_EQ(pins->Next(1, &pin, nullptr), S_OK);
  EXPECT_EQ(pin, chain.sink->InputPin());
  // Next hands out the pin with a reference that the caller has to give back.
  pin->Release();
  EXPECT_EQ(pins->Next(1, &pin, nullptr), S_FALSE);
  ASSERT_EQ(pinsCopy->Next(1, &pin, nullptr), S_OK);
  EXPECT_EQ(pin, chain.sink->InputPin());
  pin->Release();
}

TEST(Graph, NamesFiltersAndLetsATestRefuseThem) {
  Collected got;
  auto graph = MakeComObject<CFilterGraph>();
  auto a = MakeComObject<CSampleSink>(got.Callback());
  auto b = MakeComObject<CSampleSink>(got.Callback());
  auto c = MakeComObject<CSampleSink>(got.Callback());
  EXPECT_EQ(graph->AddFilter(a.Get(), L"Audio Renderer"), S_OK);
  // A taken name is no failure: the filter is added under the name with " 0001" appended, and the
  // success code tells the caller to look it up.
  EXPECT_EQ(graph->AddFilter(b.Get(), L"Audio Renderer"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(graph->AddFilter(a.Get(), L"again"), E_INVALIDARG);

  FILTER_INFO info{};
  ASSERT_EQ(b->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(std::wstring(info.achName), L"Audio Renderer 0001");
  EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(graph.Get()));
  // QueryFilterInfo adds a reference to the graph; without this release the graph would not be
  // destroyed.
  info.pGraph->Release();

  graph->SetAddFilterHook([](IBaseFilter*, const std::wstring& name) { return name == L"refused" ? E_FAIL : S_OK; });
  EXPECT_EQ(graph->AddFilter(c.Get(), L"refused"), E_FAIL);
  // A refused filter must not keep a link to the graph, and the count below stays at the two added
  // before.
  EXPECT_EQ(c->GetFilterGraph(), nullptr);
  EXPECT_EQ(graph->Filters().size(), 2u);

  ComPtr<IBaseFilter> found;
  EXPECT_EQ(graph->FindFilterByName(L"Audio Renderer 0001", found.ReleaseAndGetAddressOf()), S_OK);
  EXPECT_EQ(found.Get(), static_cast<IBaseFilter*>(b.Get()));
  EXPECT_EQ(graph->RemoveFilter(b.Get()), S_OK);
  EXPECT_EQ(b->GetFilterGraph(), nullptr);
  EXPECT_EQ(graph->FindFilterByName(L"Audio Renderer 0001", found.ReleaseAndGetAddressOf()), VFW_E_NOT_FOUND);
}

namespace {
// A pin that also seeks: records what the graph forwards and can refuse a start.
class SeekingPin final : public ScriptedPin, public CSourceSeeking {
 public:
  SeekingPin(HRESULT* hr, CSource* filter, LPCWSTR name, Script* script, REFERENCE_TIME duration)
      : ScriptedPin(hr, filter, name, script, {}), CSourceSeeking(&seekLock_) {
    // The base leaves the duration unknown, so it is set here to give the graph something to
    // compare.
    m_rtDuration = duration;
    m_dwSeekingCaps = 0x37;
  }
  // Both bases bring in IUnknown. This supplies one implementation for them, so the pin has a
  // single reference count and identity.
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
    // The graph can discover seeking through this answer; other interfaces are left to the pin
    // base.
    if (iid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), out);
    return ScriptedPin::NonDelegatingQueryInterface(iid, out);
  }
  HRESULT ChangeStart() override {
    ++starts;
    return refuse;
  }
  HRESULT ChangeStop() override { return S_OK; }
  HRESULT ChangeRate() override { return S_OK; }
  REFERENCE_TIME Start() {
    // The same lock was given to CSourceSeeking, so the start is not read while another thread is
    // changing it.
    CAutoLock lock(&seekLock_);
    return m_rtStart;
  }

  std::atomic<int> starts{0};
  HRESULT refuse = S_OK;

 private:
  CCritSec seekLock_;
};

// Two pins with durations of 60 s and 90 s in units of 100 ns. They can share one script because
// the test that uses them does not run the graph.
class TwoPinSource final : public CSource {
 public:
  explicit TwoPinSource(Script* script) : CSource(L"Two", nullptr, GUID_NULL) {
    HRESULT hr = S_OK;
    AddPin(std::make_unique<SeekingPin>(&hr, this, L"video", script, 600'000'000));
    AddPin(std::make_unique<SeekingPin>(&hr, this, L"audio", script, 900'000'000));
  }
  SeekingPin* Pin(int n) { return static_cast<SeekingPin*>(GetStream(n)); }
};
}  // namespace

TEST(Graph, SeekingGoesToEverySourcePin) {
  Collected got;
  Script script;
  auto source = MakeComObject<TwoPinSource>(&script);
  auto video = MakeComObject<CSampleSink>(got.Callback());
  auto audio = MakeComObject<CSampleSink>(got.Callback());
  auto graph = MakeComObject<CFilterGraph>();
  graph->AddFilter(source.Get(), L"source");
  graph->AddFilter(video.Get(), L"video");
  graph->AddFilter(audio.Get(), L"audio");
  ASSERT_EQ(graph->Connect(source->Pin(0), video->InputPin()), S_OK);
  ASSERT_EQ(graph->Connect(source->Pin(1), audio->InputPin()), S_OK);

  LONGLONG duration = 0;
  EXPECT_EQ(graph->GetDuration(&duration), S_OK);
  // The graph reports the longest duration among its pins, here that of the second.
  EXPECT_EQ(duration, 900'000'000);
  DWORD caps = 0;
  graph->GetCapabilities(&caps);
  EXPECT_EQ(caps, 0x37u);

  LONGLONG start = 300'000'000;
  EXPECT_EQ(graph->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), S_OK);
  EXPECT_EQ(source->Pin(0)->starts, 1);
  EXPECT_EQ(source->Pin(1)->starts, 1);
  EXPECT_EQ(source->Pin(1)->Start(), 300'000'000);

  source->Pin(0)->refuse = E_FAIL;
  start = 100;
  // The first pin's error is returned, but the call still goes on to the second pin, which takes
  // the new start.
  EXPECT_EQ(graph->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning), E_FAIL);
  EXPECT_EQ(source->Pin(0)->Start(), 300'000'000);  // refused: unchanged
  EXPECT_EQ(source->Pin(1)->Start(), 100);

  EXPECT_EQ(graph->SetRate(0.5), S_OK);
  double rate = 0;
  IMediaSeeking* second = source->Pin(1);
  second->GetRate(&rate);
  EXPECT_EQ(rate, 0.5);

  // Two threads seeking at once each reach both pins.
  std::thread other([&] {
    LONGLONG s = 7;
    graph->SetPositions(&s, AM_SEEKING_AbsolutePositioning, nullptr, 0);
  });
  LONGLONG s = 8;
  graph->SetPositions(&s, AM_SEEKING_AbsolutePositioning, nullptr, 0);
  other.join();
  // One start from the first seek, one from the seek that the other pin refused, and one from each
  // of the two threads.
  EXPECT_EQ(source->Pin(1)->starts, 4);
}
