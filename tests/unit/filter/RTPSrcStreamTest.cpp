// The output pin's samples: bytes, times, flags and the buffer they are written into.
#include <future>
#include <limits>

#include "PinFakes.h"

namespace {

using namespace pin_fakes;

using RTPSrcStreamTest = PinTest;

// Start registers each scripted stream under this key, and Source(kCam, mode) uses the same key to
// fetch the source that the test then feeds by hand.
constexpr const char* kCam = "cam/s";
// REFERENCE_TIME counts units of 100 ns, so ten million of them make one second.
constexpr REFERENCE_TIME kSecond = 10'000'000;

// A video camera, loaded, connected and running.
std::unique_ptr<Playback> Running(std::unique_ptr<Playback> playback) {
  // EXPECT is used because a fatal ASSERT needs a function that returns void. A failed connection
  // is therefore reported here, and the caller carries on with the playback.
  EXPECT_EQ(playback->ConnectAll(), S_OK);
  EXPECT_EQ(playback->graph->Run(), S_OK);
  return playback;
}

// The start is the frame time plus the offset and the stop adds the duration. The first frame at 0
// lasting 400000 goes out as 2'000'000 to 2'400'000.
TEST_F(RTPSrcStreamTest, StampsFramesWithTheRenderOffsetAndTheirFlags) {
  StreamScript video = VideoStream();
  video.renderOffset = 2'000'000;
  auto playback = Start({{kCam, OneStream(kMediaModeVideo, video)}});
  playback = Running(std::move(playback));
  ScriptedSource* source = Source(kCam, kMediaModeVideo);
  ASSERT_TRUE(source && source->IsActive());

  const struct {
    Frame frame;
    bool hasTime;
    REFERENCE_TIME start, stop;
    bool sync, discontinuity;
  } cases[] = {
      // The first sample of a run is a discontinuity.
      {{{1, 2, 3}, 0, 400000, true}, true, 2'000'000, 2'400'000, true, true},
      {{{4}, 400000, 400000}, true, 2'400'000, 2'800'000, false, false},
      // Without a duration the sample lasts one unit.
      {{{5}, 800000}, true, 2'800'000, 2'800'001, false, false},
      {{{6}, 900000, 1000, true, true}, true, 2'900'000, 2'901'000, true, true},
      {{{7}, 950000, 1000, false, false, false}, false, 0, 0, false, false},
      // A frame without bytes goes down empty, without times.
      {{{}, 990000, 1000}, false, 0, 0, false, false},
  };
  for (const auto& c : cases) ASSERT_TRUE(source->Push(c.frame));
  // Delivery happens on the pin thread, so the samples may be read only after this wait has seen
  // one per pushed frame.
  ASSERT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample, std::size(cases)));
  const std::vector<SinkEvent> samples = playback->Heard(0).Samples();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const SinkEvent& e = samples[i];
    EXPECT_EQ(e.data, cases[i].frame.data);
    EXPECT_EQ(e.hasTime, cases[i].hasTime);
    // For the cases without a time the table expects 0 here, so a start or stop left over from the
    // sample before would show up.
    EXPECT_EQ(e.start, cases[i].start);
    EXPECT_EQ(e.stop, cases[i].stop);
    EXPECT_EQ(e.syncPoint, cases[i].sync);
    EXPECT_EQ(e.discontinuity, cases[i].discontinuity);
    EXPECT_FALSE(e.preroll);
  }
  // The segment of a live stream starts at 0 and has no stop before one is set.
  const SinkEvent segment = playback->Heard(0).Events().front();
  ASSERT_EQ(segment.kind, SinkEvent::NewSegment);
  EXPECT_EQ(segment.start, 0);
  EXPECT_EQ(segment.stop, 0x0FFFFFFFFFFFFFFF);
  EXPECT_EQ(segment.rate, 1.0);
}

TEST_F(RTPSrcStreamTest, NegativeTimesArePreroll) {
  StreamScript video = VideoStream();
  // The negative offset moves the frame times across zero. A frame at 5 s - 1 lands on -1 and is
  // preroll, while one at exactly 5 s lands on 0 and is not.
  video.renderOffset = -5 * kSecond;
  auto playback = Running(Start({{kCam, OneStream(kMediaModeVideo, video)}}));
  ScriptedSource* source = Source(kCam, kMediaModeVideo);
  const struct {
    Frame frame;
    bool preroll;
    REFERENCE_TIME start;
  } cases[] = {
      {{{1}, 0, 1000}, true, -5 * kSecond},
      {{{2}, 5 * kSecond - 1, 1000}, true, -1},
      {{{3}, 5 * kSecond, 1000}, false, 0},
      // Preroll marks samples that carry a time.
      {{{4}, 0, 1000, false, false, false}, false, 0},
  };
  for (const auto& c : cases) ASSERT_TRUE(source->Push(c.frame));
  ASSERT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample, std::size(cases)));
  const auto samples = playback->Heard(0).Samples();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].preroll, cases[i].preroll);
    EXPECT_EQ(samples[i].start, cases[i].start);
  }
}

TEST_F(RTPSrcStreamTest, TheConfigurationGoesFirstAfterEveryRestart) {
  StreamScript video = VideoStream();
  video.duration = 600 * kSecond;  // recorded: seeking restarts the stream
  video.renderOffset = 1000;
  // The pin sends these bytes as a sample of their own ahead of the first frame, so each run
  // delivers one sample more than was pushed.
  video.config = {0, 0, 0, 1, 0x67, 0x42};
  auto playback = Running(Start({{kCam, OneStream(kMediaModeVideo, video)}}));
  ScriptedSource* source = Source(kCam, kMediaModeVideo);
  Collected& heard = playback->Heard(0);

  ASSERT_TRUE(source->Push({{0x65, 1}, 4000, 400000, true}));
  ASSERT_TRUE(source->Push({{0x41, 2}, 404000, 400000}));
  // Three samples come from two pushes: the configuration and both frames.
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample, 3));
  // Once the source is blocked, the pin thread has used up both frames and waits for another. The
  // seek then starts from a known point, and the next push can belong only to the new run.
  ASSERT_TRUE(source->WaitUntilBlocked());

  LONGLONG start = 30 * kSecond;
  // A null stop with flags of 0 leaves the stop position as it was. The call returns although no
  // further frame is pushed, unlike the rate change in a later test, which needs one to finish.
  ASSERT_EQ(playback->Seeking(0)->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  // The frame time starts over at 4000 after the seek, and the sample is expected at 4000 + 1000 =
  // 5000. The 30 s appear only in the segment, not in the sample time.
  ASSERT_TRUE(source->Push({{0x65, 3}, 4000, 400000, true}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample, 5));

  const auto samples = heard.Samples();
  // The discontinuity flag sits on the configuration because that is the first sample of the run.
  // The key frame behind it keeps its sync flag but is no longer a discontinuity.
  const struct {
    std::vector<BYTE> data;
    bool sync, discontinuity;
    REFERENCE_TIME start;
  } expected[] = {
      {video.config, true, true, 1000},  // the configuration at time 0, plus the offset
      {{0x65, 1}, true, false, 5000},
      {{0x41, 2}, false, false, 405000},
      {video.config, true, true, 1000},
      {{0x65, 3}, true, false, 5000},
  };
  // The exact count shows that the configuration is sent once per run and not before every key
  // frame.
  ASSERT_EQ(samples.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].data, expected[i].data);
    EXPECT_EQ(samples[i].syncPoint, expected[i].sync);
    EXPECT_EQ(samples[i].discontinuity, expected[i].discontinuity);
    EXPECT_EQ(samples[i].start, expected[i].start);
  }
  // The restart flushed downstream and began a segment at the new start.
  const auto events = heard.Events();
  const auto flush = std::find_if(events.begin(), events.end(), [](const SinkEvent& e) { return e.kind == SinkEvent::BeginFlush; });
  ASSERT_NE(flush, events.end());
  // At least three events must remain from the flush onwards, or reading flush + 1 and flush + 2
  // below would run past the end of the vector.
  ASSERT_GE(std::distance(flush, events.end()), 3);
  EXPECT_EQ((flush + 1)->kind, SinkEvent::EndFlush);
  EXPECT_EQ((flush + 2)->kind, SinkEvent::NewSegment);
  EXPECT_EQ((flush + 2)->start, 30 * kSecond);
}

// The accepted range excludes 0.01 and includes 1.0: 0.0100001 and 1.0 pass, while 0.01 and
// 1.0000001 do not.
TEST_F(RTPSrcStreamTest, RatesOutsideTheRangeAreRefused) {
  auto playback = Start({{kCam, OneStream(kMediaModeVideo, VideoStream())}});
  IMediaSeeking* seeking = playback->Seeking(0);
  // NaN needs its own case because every ordered comparison with it is false, so a check that only
  // looks for values too low or too high would let it through.
  for (const double rate : {2.0, 1.0000001, 0.01, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(rate);
    EXPECT_EQ(seeking->SetRate(rate), E_INVALIDARG);
    double now = 0;
    seeking->GetRate(&now);
    // A refused rate must leave the current one untouched, so each round still reads the initial
    // 1.0.
    EXPECT_EQ(now, 1.0);
  }
  EXPECT_EQ(seeking->SetRate(0.0100001), S_OK);
  EXPECT_EQ(seeking->SetRate(1.0), S_OK);
}

// Offset and frame time are added first and then divided by the rate: (200000 + 1'000'000) / 0.5 =
// 2'400'000. The duration is divided as well, 400000 / 0.5 = 800000, which puts the stop at
// 3'200'000.
TEST_F(RTPSrcStreamTest, HalfRateDoublesTheTimes) {
  StreamScript video = VideoStream();
  video.renderOffset = 200000;
  auto playback = Start({{kCam, OneStream(kMediaModeVideo, video)}});
  ASSERT_EQ(playback->Seeking(0)->SetRate(0.5), S_OK);  // before the pin runs
  EXPECT_TRUE(log_->Has("New rate: 0.500000"));
  playback = Running(std::move(playback));
  ScriptedSource* source = Source(kCam, kMediaModeVideo);
  ASSERT_TRUE(source->Push({{1}, 1'000'000, 400000}));
  ASSERT_TRUE(source->Push({{2}, 1'400'000}));  // a duration of 1 stays at least 1
  ASSERT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample, 2));
  const auto samples = playback->Heard(0).Samples();
  EXPECT_EQ(samples[0].start, 2'400'000);
  EXPECT_EQ(samples[0].stop, 3'200'000);
  EXPECT_EQ(samples[1].start, 3'200'000);
  // The default duration of 1 becomes 1 / 0.5 = 2 units.
  EXPECT_EQ(samples[1].stop, 3'200'002);
  // The segment announces the rate too, so downstream learns it before the first sample.
  EXPECT_EQ(playback->Heard(0).Events().front().rate, 0.5);
}

// The rate is stored before the loop is stopped, so the pin thread reading it while it stops
// does not wait for the caller: SetRate returns once the frame in hand is out.
TEST_F(RTPSrcStreamTest, ARateChangeWhileRunningRestartsTheStream) {
  auto playback = Running(Start({{kCam, OneStream(kMediaModeVideo, VideoStream())}}));
  ScriptedSource* source = Source(kCam, kMediaModeVideo);
  Collected& heard = playback->Heard(0);
  ASSERT_TRUE(source->Push({{1}, 1'000'000}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample));
  ASSERT_TRUE(source->WaitUntilBlocked());

  // SetRate blocks until the pin thread leaves its wait for a frame. Called on this thread it
  // would never return, because the push that releases the pin thread comes from here.
  auto changed = std::async(std::launch::async, [&] { return playback->Seeking(0)->SetRate(0.25); });
  // The source is not flushed: the frame the thread waits for ends its FillBuffer, and belongs
  // to the old run.
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::BeginFlush));
  ASSERT_TRUE(source->Push({{2}, 2'000'000}));
  // The wait has a limit, so a SetRate that hangs is reported as a failure here before get() would
  // block on it.
  ASSERT_EQ(changed.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(changed.get(), S_OK);
  ASSERT_TRUE(source->Push({{3}, 3'000'000}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample, 2));

  const auto samples = heard.Samples();
  // Frames 1 and 3 are the two samples; frame 2 only freed the pin thread and was not delivered.
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[1].data, std::vector<BYTE>{3});
  // 3'000'000 / 0.25 = 12'000'000, so the new rate already applies to the first frame of the new
  // run.
  EXPECT_EQ(samples[1].start, 12'000'000);
  EXPECT_TRUE(samples[1].discontinuity);
  EXPECT_EQ(heard.Events().back().kind, SinkEvent::Sample);
  const auto events = heard.Events();
  // The last event is the sample of frame 3, so the one before it must be the segment that opened
  // the new run.
  EXPECT_EQ(events[events.size() - 2].kind, SinkEvent::NewSegment);
  EXPECT_EQ(events[events.size() - 2].rate, 0.25);
}

TEST_F(RTPSrcStreamTest, NtpTimesComeFromTheSenderClockOnceItIsKnown) {
  StreamScript video = VideoStream();
  video.renderOffset = 200000;  // neither the offset nor the rate applies to NTP times
  auto playback = Start({{kCam, OneStream(kMediaModeVideo, video)}}, [](FilterSettings& s) { s.timeFormatNtp = true; });
  ASSERT_TRUE(playback->Pin(0)->IsTimeFormatNtp());
  // The rate of 0.5 would change the NTP times visibly if it were applied to them, and it shows in
  // the third sample once the format is switched back.
  ASSERT_EQ(playback->Seeking(0)->SetRate(0.5), S_OK);
  playback = Running(std::move(playback));
  ScriptedSource* source = Source(kCam, kMediaModeVideo);
  Collected& heard = playback->Heard(0);

  ASSERT_TRUE(source->Push({{1}, 1'000'000, 400000}));  // no sender report yet
  // Each push is followed by a wait because the test changes the clock or the format next. Without
  // it, the pin thread might stamp this frame after the change.
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample, 1));
  constexpr int64_t kNtp = 38'000'000'000'000'000;  // 2020 or so, in 100 ns since 1900
  source->SetNtpOffset(kNtp);
  ASSERT_TRUE(source->Push({{2}, 1'400'000, 400000}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample, 2));
  playback->filter->SetTimeFormatNtp(false);  // every pin at once
  ASSERT_TRUE(source->Push({{3}, 1'800'000, 400000}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample, 3));

  const auto samples = heard.Samples();
  // While the sender clock is unknown the sample goes out without a time; it does not fall back to
  // the stream time.
  EXPECT_FALSE(samples[0].hasTime);
  EXPECT_TRUE(samples[1].hasTime);
  // The NTP offset is added to the plain frame time. The stop is kNtp + 1'400'000 + 400000, with
  // the duration unscaled.
  EXPECT_EQ(samples[1].start, kNtp + 1'400'000);
  EXPECT_EQ(samples[1].stop, kNtp + 1'800'000);
  EXPECT_EQ(samples[2].start, 4'000'000);  // (200000 + 1800000) / 0.5
  // Asked without waiting: the pin thread never sleeps for a sender report.
  EXPECT_EQ(source->NtpTimeouts(), (std::vector<uint32_t>{0, 0}));
}

// The stream ends when the position, start plus sample time, is at or past the stop but less than
// 5 s past it. With a stop at 10 s, a frame at 10 s or 15 s - 1 ends it, while 10 s - 1 and 15 s
// are delivered.
TEST_F(RTPSrcStreamTest, TheEndOfTheRangeEndsTheStreamWithinFiveSecondsPastIt) {
  const struct {
    REFERENCE_TIME start, stop;
    REFERENCE_TIME time;  // of the frame after one at 1 s
    bool ends;
  } cases[] = {
      {0, 10 * kSecond, 10 * kSecond - 1, false},
      {0, 10 * kSecond, 10 * kSecond, true},
      {0, 10 * kSecond, 15 * kSecond - 1, true},
      // Further past, a time stamp that jumped: delivered.
      {0, 10 * kSecond, 15 * kSecond, false},
      {0, 10 * kSecond, 400 * kSecond, false},
      // The position is the seeking start plus the sample time.
      {2 * kSecond, 10 * kSecond, 8 * kSecond, true},
      {2 * kSecond, 10 * kSecond, 8 * kSecond - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    StreamScript video = VideoStream();
    video.duration = 600 * kSecond;
    // Each case needs a fresh playback, because reaching the end deactivates the source.
    auto playback = Start({{kCam, OneStream(kMediaModeVideo, video)}});
    LONGLONG start = c.start, stop = c.stop;
    ASSERT_EQ(playback->Seeking(0)->SetPositions(&start, AM_SEEKING_AbsolutePositioning, &stop,
                                                 AM_SEEKING_AbsolutePositioning),
              S_OK);
    playback = Running(std::move(playback));
    ScriptedSource* source = Source(kCam, kMediaModeVideo);
    Collected& heard = playback->Heard(0);
    // At 1 s this frame lies inside the range in every case, so the outcome depends on the second
    // frame alone.
    ASSERT_TRUE(source->Push({{1}, kSecond}));
    ASSERT_TRUE(source->Push({{2}, c.time}));
    if (c.ends) {
      ASSERT_TRUE(heard.WaitForKind(SinkEvent::EndOfStream));
      // The frame that reaches the end is not delivered itself; only the one at 1 s arrives.
      EXPECT_EQ(heard.Samples().size(), 1u);
      EXPECT_FALSE(source->IsActive());
    } else {
      ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample, 2));
      EXPECT_TRUE(source->IsActive());
    }
  }
}

// The end of the range deactivates the source; seeking back must bring the stream back.
TEST_F(RTPSrcStreamTest, ASeekAfterTheEndOfTheRangePlaysAgain) {
  StreamScript video = VideoStream();
  video.duration = 600 * kSecond;
  auto playback = Start({{kCam, OneStream(kMediaModeVideo, video)}});
  LONGLONG stop = 10 * kSecond;
  // Only the stop is set; the null start with flags of 0 leaves the start at its place.
  ASSERT_EQ(playback->Seeking(0)->SetPositions(nullptr, 0, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  playback = Running(std::move(playback));
  ScriptedSource* source = Source(kCam, kMediaModeVideo);
  Collected& heard = playback->Heard(0);
  // 11 s is one second past the stop and so within the five seconds that count as the end. The
  // stream ends before it has delivered any sample.
  ASSERT_TRUE(source->Push({{1}, 11 * kSecond}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::EndOfStream));
  ASSERT_FALSE(source->IsActive());

  LONGLONG start = 0;
  ASSERT_EQ(playback->Seeking(0)->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  // The source is active again as soon as SetPositions returns, before another frame is pushed.
  EXPECT_TRUE(source->IsActive());
  // The stop is still at 10 s, so the new frame has to lie before it to be delivered.
  ASSERT_TRUE(source->Push({{2}, kSecond}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample));
  EXPECT_EQ(heard.Samples().front().data, std::vector<BYTE>{2});
}

// Video gets one and a half bytes per pixel, so 1920 x 1080 needs 3110400, with a floor of 700000
// and a cap of 64 MiB. Signs are ignored: -1080 counts as 1080. An odd product is rounded down:
// 1001 x 999 x 1.5 = 1499998.5 gives 1499998. The smallest int32_t has no positive counterpart in
// 32 bits, so the "huge" case also needs wider arithmetic. Audio and metadata are expected at 9000
// and 128000.
TEST_F(RTPSrcStreamTest, SampleBuffersFollowTheStream) {
  const struct {
    const char* what;
    int32_t mode;
    StreamScript script;
    LONG size;
  } cases[] = {
      {"1920x1080", kMediaModeVideo, VideoStream(VideoInfoType(1920, 1080)), 3110400},
      {"top-down", kMediaModeVideo, VideoStream(VideoInfo2Type(1920, -1080, 16, 9)), 3110400},
      {"MPEG-2 block", kMediaModeVideo, VideoStream(VideoInfo2Type(1280, 720, 16, 9, true)), 1382400},
      {"odd pixels", kMediaModeVideo, VideoStream(VideoInfoType(1001, 999)), 1499998},
      {"small picture", kMediaModeVideo, VideoStream(VideoInfoType(320, 240)), 700000},
      {"no size", kMediaModeVideo, VideoStream(VideoInfoType(0, 0)), 700000},
      {"no format", kMediaModeVideo, VideoStream(MetadataType()), 700000},
      {"huge", kMediaModeVideo, VideoStream(VideoInfoType(std::numeric_limits<int32_t>::min(), 2'000'000'000)),
       64 * 1024 * 1024},
      {"audio", kMediaModeAudio, AudioStream(), 9000},
      {"metadata", kMediaModeMeta, MetadataStream(), 128000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto playback = Start({{kCam, OneStream(c.mode, c.script)}}, [](FilterSettings& s) { s.addDecoders = false; });
    // Connecting through an allocator of its own lets the test read back the properties that the
    // pin settled on.
    auto allocator = MakeComObject<CMemAllocator>();
    ASSERT_EQ(playback->ConnectAll(allocator.Get()), S_OK);
    ALLOCATOR_PROPERTIES props{};
    allocator->GetProperties(&props);
    EXPECT_EQ(props.cBuffers, 1);
    EXPECT_EQ(props.cbBuffer, c.size);
    EXPECT_EQ(props.cbPrefix, 0);
  }
}

TEST_F(RTPSrcStreamTest, TheSourceFillsTheSampleUpToItsSizeOnly) {
  auto playback = Running(Start({{kCam, OneStream(kMediaModeVideo, VideoStream(VideoInfoType(1920, 1080)))}}));
  ScriptedSource* source = Source(kCam, kMediaModeVideo);
  // The frame is exactly as large as the buffer for 1920 x 1080, the largest that must still pass
  // whole.
  ASSERT_TRUE(source->Push({std::vector<uint8_t>(3110400, 0xAB), 0}));
  ASSERT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample));
  EXPECT_EQ(source->LastCapacity(), 3110400u);
  EXPECT_EQ(playback->Heard(0).Samples().front().data.size(), 3110400u);

  // A source that claims more than the sample holds gets nothing delivered.
  Frame broken{{1}, 1000};
  // One byte more than the 3110400 the sample holds. The pin must not pass this length on; it ends
  // the stream instead.
  broken.claimedSize = 3110401;
  ASSERT_TRUE(source->Push(broken));
  ASSERT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::EndOfStream));
  EXPECT_EQ(playback->Heard(0).Samples().size(), 1u);
}

TEST_F(RTPSrcStreamTest, AnAllocatorThatGrantsLessFailsTheConnection) {
  // The first grant is a single byte short of the 3110400 needed and the second far too small.
  // Both must fail, so the pin accepts no shortfall at all.
  for (const auto& [buffers, size] : {std::pair<LONG, LONG>{1, 3110399}, {1, 1000}}) {
    SCOPED_TRACE(size);
    auto playback = Start({{kCam, OneStream(kMediaModeVideo, VideoStream(VideoInfoType(1920, 1080)))}});
    auto stingy = MakeComObject<CMemAllocator>();
    stingy->LimitGrant(buffers, size);
    EXPECT_EQ(playback->ConnectAll(stingy.Get()), E_FAIL);
    EXPECT_FALSE(playback->Pin(0)->IsConnected());
    EXPECT_TRUE(log_->Has("DecideBufferSize: Failed in checking properties"));
  }
  auto playback = Start({{kCam, OneStream(kMediaModeVideo, VideoStream())}});
  ALLOCATOR_PROPERTIES props{};
  // Called directly, since a normal connection brings an allocator; a null one must give an error
  // and not be used.
  EXPECT_EQ(playback->Pin(0)->DecideBufferSize(nullptr, &props), E_FAIL);
  EXPECT_TRUE(log_->Has("Failed in cheking pointers"));
}

TEST_F(RTPSrcStreamTest, OffersTheSourceMediaTypes) {
  StreamScript video = VideoStream(VideoInfoType(640, 480));
  video.types.push_back(VideoInfo2Type(640, 480, 4, 3));
  // The lower-case subtype is a different GUID from MEDIASUBTYPE_H264, which lets the checks below
  // tell the first type from the second.
  video.types.back().SetSubtype(&MEDIASUBTYPE_h264);
  auto playback = Start({{kCam, OneStream(kMediaModeVideo, video)}});
  RTPSrcStream* pin = playback->Pin(0);
  CMediaType mt;
  EXPECT_EQ(pin->GetMediaType(0, nullptr), E_POINTER);
  EXPECT_EQ(pin->GetMediaType(-1, &mt), E_INVALIDARG);
  EXPECT_EQ(pin->GetMediaType(1, &mt), S_OK);
  EXPECT_TRUE(mt == video.types[1]);
  // With two types, index 1 is the last valid one. VFW_S_NO_MORE_ITEMS is a success code, so a
  // caller that tests only SUCCEEDED would not notice the end of the list.
  EXPECT_EQ(pin->GetMediaType(2, &mt), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(pin->CheckMediaType(nullptr), E_POINTER);
  EXPECT_EQ(pin->CheckMediaType(&video.types[1]), S_OK);
  const CMediaType audio = AudioType();
  EXPECT_EQ(pin->CheckMediaType(&audio), E_FAIL);
  EXPECT_TRUE(pin->HasSubtype(MEDIASUBTYPE_H264));
  EXPECT_FALSE(pin->HasSubtype(MEDIASUBTYPE_h264));  // the first type's only
  ComPtr<IPin> ipin(static_cast<IPin*>(pin));
  PIN_INFO info{};
  ASSERT_EQ(ipin->QueryPinInfo(&info), S_OK);
  // QueryPinInfo returns the filter with a reference added, which the caller must release or the
  // filter would never be freed.
  info.pFilter->Release();
  EXPECT_EQ(std::wstring(info.achName), L"video");
}

// A Motion JPEG picture carries its ratio in its header: the pin asks with the first sample
// of every run, and only a JPEG source.
TEST_F(RTPSrcStreamTest, AMotionJpegSourceIsAskedForItsPixelAspectRatioWithTheFirstSampleOfARun) {
  const struct {
    const char* what;
    int32_t codec;
    std::optional<std::pair<uint16_t, uint16_t>> ratio;
    // The ratio is packed into one value, x in the low 16 bits and y in the high 16: 4:3 is 4 + 3
    // * 65536 = 196612. A value of 0 means that no ratio is known.
    uint32_t stored;
  } cases[] = {
      {"JPEG with densities", kCodecMJPEG, std::pair<uint16_t, uint16_t>{4, 3}, 4u | 3u << 16},
      {"JPEG without", kCodecMJPEG, std::nullopt, 0},
      {"H.264 is not asked", kCodecH264, std::pair<uint16_t, uint16_t>{4, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamScript video = VideoStream();
    video.codec = c.codec;
    // The H.264 case has a ratio to offer as well, so its stored 0 can only come from the pin not
    // asking.
    video.pixelAspect = c.ratio;
    auto listener = MakeListener();
    auto playback = Start({{kCam, OneStream(kMediaModeVideo, video)}});
    // The listener is attached before the graph runs, because the event comes with the first
    // sample and would otherwise be missed.
    playback->filter->SetEventListener(listener.Get());
    playback = Running(std::move(playback));
    ScriptedSource* source = Source(kCam, kMediaModeVideo);
    ASSERT_TRUE(source->Push({{1}, 0}));
    ASSERT_TRUE(source->Push({{2}, 400000}));
    ASSERT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample, 2));
    // Two samples were delivered but only one query is expected, so the second frame of a run does
    // not ask again.
    EXPECT_EQ(source->AspectQueries(), c.codec == kCodecMJPEG ? 1 : 0);
    EXPECT_EQ(playback->filter->GetPixelAspectRatio(), c.stored);
    const auto heard = listener->Events();
    const bool reported = std::any_of(heard.begin(), heard.end(), [](const auto& h) { return h.code == kEventPixelAspectRatio; });
    EXPECT_EQ(reported, c.stored != 0);
    EXPECT_EQ(log_->Has("Pixel aspect ratio = 4:3"), c.stored != 0);
    // The log outlives the loop round. Without clearing it, the line written in the first case
    // would still be found in the later ones, where it must be absent.
    log_->Clear();
  }
}

}  // namespace
