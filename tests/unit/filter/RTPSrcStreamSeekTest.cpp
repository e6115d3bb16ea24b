// Live and recorded pins: what they offer, seeking, the seek round across pins, activation and
// stopping.
#include <thread>

#include "PinFakes.h"

namespace {

using namespace pin_fakes;

using RTPSrcStreamSeekTest = PinTest;

constexpr REFERENCE_TIME kSecond = 10'000'000;
// A start without a stop is reported with this value. In seconds it is 115292150460.685, the
// figure the log of a seek shows.
constexpr REFERENCE_TIME kNoStop = 0x0FFFFFFFFFFFFFFF;

// In these tests the duration is what separates a recording from a live stream: a script without
// one makes the filter report the live type and the pin refuse seeks while running.
StreamScript Recorded(StreamScript script) {
  script.duration = 600 * kSecond;
  return script;
}

// The HRESULT is dropped, so callers tell a refused interface by the empty pointer.
template <class I>
ComPtr<I> Query(IPin* pin) {
  ComPtr<I> out;
  pin->QueryInterface(IidOf<I>::value, out.ReleaseAndGetVoidAddress());
  return out;
}

TEST_F(RTPSrcStreamSeekTest, ALivePinIsAPushSourceAndRefusesSeeks) {
  StreamScript video = VideoStream();
  video.renderOffset = 3000;
  auto playback = Start({{"cam/s", OneStream(kMediaModeVideo, video)}});
  RTPSrcStream* pin = playback->Pin(0);
  IMediaSeeking* seeking = pin;

  // Hosts set positions while stopped, live or not.
  LONGLONG start = 5 * kSecond;
  // The start is accepted and kept: it is read back as 5 s further down, after the refused seek.
  EXPECT_EQ(seeking->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ASSERT_EQ(playback->graph->Run(), S_OK);
  EXPECT_EQ(playback->filter->GetStreamType(), kStreamTypeLive);
  EXPECT_TRUE(log_->Has("Stream type setting: Live"));

  auto push = Query<IAMPushSource>(pin);
  ASSERT_TRUE(push);
  ULONG flags = 0;
  EXPECT_EQ(push->GetPushSourceFlags(&flags), S_OK);
  EXPECT_EQ(flags, static_cast<ULONG>(AM_PUSHSOURCECAPS_NOT_LIVE));
  // The value is set to -1 before each getter, so that the 0 read afterwards proves the getter
  // wrote its output even while answering E_NOTIMPL.
  REFERENCE_TIME value = -1;
  EXPECT_EQ(push->GetLatency(&value), E_NOTIMPL);
  EXPECT_EQ(value, 0);
  value = -1;
  EXPECT_EQ(push->GetStreamOffset(&value), E_NOTIMPL);
  EXPECT_EQ(value, 0);
  value = -1;
  EXPECT_EQ(push->GetMaxStreamOffset(&value), E_NOTIMPL);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(push->SetPushSourceFlags(0), E_NOTIMPL);
  EXPECT_EQ(push->SetStreamOffset(0), E_NOTIMPL);
  EXPECT_EQ(push->SetMaxStreamOffset(0), E_NOTIMPL);
  EXPECT_TRUE(Query<IAMLatency>(pin));

  // Starting from 1 shows that the call clears the capabilities instead of leaving the variable
  // alone. The duration works the same way, going from 0 to -1.
  DWORD caps = 1;
  seeking->GetCapabilities(&caps);
  EXPECT_EQ(caps, 0u);
  LONGLONG duration = 0;
  seeking->GetDuration(&duration);
  EXPECT_EQ(duration, -1);

  // A seek while playing is refused and changes nothing.
  LONGLONG later = 30 * kSecond, stop = 40 * kSecond;
  EXPECT_EQ(seeking->SetPositions(&later, AM_SEEKING_AbsolutePositioning, &stop, AM_SEEKING_AbsolutePositioning),
            E_FAIL);
  LONGLONG nowStart = 0, nowStop = 0;
  seeking->GetPositions(&nowStart, &nowStop);
  EXPECT_EQ(nowStart, 5 * kSecond);
  EXPECT_EQ(nowStop, kNoStop);
  // Still the single play from activation: the refused seek did not reach the session.
  EXPECT_EQ(Plays("cam/s").size(), 1u);

  // Sample times start at the render offset, whatever the seeking start.
  ScriptedSource* source = Source("cam/s", kMediaModeVideo);
  ASSERT_TRUE(source->Push({{1}, 0, 100}));
  ASSERT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample));
  // The frame's time 0 plus the offset of 3000 gives 3000. If the seeking start of 5 s were added,
  // the sample would begin at 50003000.
  EXPECT_EQ(playback->Heard(0).Samples().front().start, 3000);
}

TEST_F(RTPSrcStreamSeekTest, ARecordedPinSeeksAndReportsItsDuration) {
  auto playback = Start({{"cam/s", OneStream(kMediaModeVideo, Recorded(VideoStream()))}});
  RTPSrcStream* pin = playback->Pin(0);
  EXPECT_EQ(playback->filter->GetStreamType(), kStreamTypeRecording);
  EXPECT_TRUE(log_->Has("Stream type setting: Recording"));
  // Only a live pin exposes the push source and latency interfaces. The same pin class answers
  // differently here because the stream has a duration.
  EXPECT_FALSE(Query<IAMPushSource>(pin));
  EXPECT_FALSE(Query<IAMLatency>(pin));
  EXPECT_TRUE(Query<IMediaSeeking>(pin));
  EXPECT_TRUE(Query<IQualityControl>(pin));
  DWORD caps = 0;
  pin->GetCapabilities(&caps);
  EXPECT_EQ(caps, 0x37u);
  LONGLONG duration = 0;
  pin->GetDuration(&duration);
  EXPECT_EQ(duration, 600 * kSecond);
}

// The pin whose stream decides the type is not among the filter's pins yet while it is made.
TEST_F(RTPSrcStreamSeekTest, EveryPinOfARecordedStreamSeeks) {
  const struct {
    const char* what;
    StreamScript video, meta;
  } cases[] = {
      {"the first pin recorded", Recorded(VideoStream()), MetadataStream()},
      {"a later pin recorded", VideoStream(), Recorded(MetadataStream())},
  };
  // In the second case the recorded stream belongs to the pin created last, so the video pin
  // before it, which has no duration of its own, must still turn out seekable and not be a push
  // source.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Camera camera;
    camera.streams[kMediaModeVideo] = c.video;
    camera.streams[kMediaModeMeta] = c.meta;
    auto playback = Start({{"cam/s", camera}});
    ASSERT_EQ(playback->filter->GetPinCount(), 2);
    for (int i = 0; i < 2; ++i) {
      DWORD caps = 0;
      playback->Pin(i)->GetCapabilities(&caps);
      EXPECT_EQ(caps, 0x37u) << i;
      EXPECT_FALSE(Query<IAMPushSource>(playback->Pin(i))) << i;
    }
  }
}

TEST_F(RTPSrcStreamSeekTest, ASeekOnTwoActivePinsPlaysEverySessionOnceFromTheLastPin) {
  auto playback = Start({{"a/s", OneStream(kMediaModeVideo, Recorded(VideoStream()))},
                         {"b/s", OneStream(kMediaModeVideo, Recorded(VideoStream()))}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ASSERT_EQ(playback->graph->Run(), S_OK);
  // Activation: the first pin plays every session from its start, without a stop.
  ASSERT_EQ(Plays("a/s").size(), 1u);
  EXPECT_EQ(Plays("a/s")[0].start, 0);
  EXPECT_EQ(Plays("a/s")[0].stop, -1);
  ASSERT_EQ(Plays("b/s").size(), 1u);
  ScriptedSource* a = Source("a/s", kMediaModeVideo);
  ScriptedSource* b = Source("b/s", kMediaModeVideo);
  // Both pin threads have to be waiting in their sources before the seek starts. That fixes what
  // each pin has sent by then, so the segment counts below do not depend on timing.
  ASSERT_TRUE(a->WaitUntilBlocked() && b->WaitUntilBlocked());

  // The first pin waits for the second; seeking twice, it still counts once.
  LONGLONG start = 30 * kSecond;
  ASSERT_EQ(playback->Seeking(0)->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  // If calls were counted instead of pins, this repeated call would complete the round of two and
  // both sessions would already have a second play.
  ASSERT_EQ(playback->Seeking(0)->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_EQ(Plays("a/s").size(), 1u);
  EXPECT_EQ(Plays("b/s").size(), 1u);
  // This pin was the last one missing, so its call starts the round: one more play for each
  // session, made once and not once per pin.
  ASSERT_EQ(playback->Seeking(1)->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  for (const char* where : {"a/s", "b/s"}) {
    SCOPED_TRACE(where);
    const std::vector<Play> plays = Plays(where);
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1].start, 30 * kSecond);
    // A seek hands on the pin's stored stop, which is kNoStop while none is set, whereas the
    // activation above passed -1.
    EXPECT_EQ(plays[1].stop, kNoStop);
  }
  EXPECT_TRUE(log_->Has("30.000 - 115292150460.685"));

  // Both loops run again, each with a segment from the new start.
  ASSERT_TRUE(a->Push({{1}, 0}));
  ASSERT_TRUE(b->Push({{2}, 0}));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(playback->Heard(i).WaitForKind(SinkEvent::Sample));
    const auto events = playback->Heard(i).Events();
    EXPECT_EQ(Collected::CountOf(events, SinkEvent::NewSegment), 2u);
    // The segment is the second to last event and the sample the last, so nothing from the run
    // before the seek slips in between them.
    EXPECT_EQ(events[events.size() - 2].kind, SinkEvent::NewSegment);
    EXPECT_EQ(events[events.size() - 2].start, 30 * kSecond);
    EXPECT_TRUE(events.back().discontinuity);
  }
}

// Two pins that update the waiting list at once still make one round.
TEST_F(RTPSrcStreamSeekTest, PinsSeekedFromTwoThreadsAtOnceMakeOneRound) {
  auto playback = Start({{"a/s", OneStream(kMediaModeVideo, Recorded(VideoStream()))},
                         {"b/s", OneStream(kMediaModeVideo, Recorded(VideoStream()))}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ASSERT_EQ(playback->graph->Run(), S_OK);
  for (size_t round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    // The lambda reads round by reference, which is sound because the second thread is joined
    // before the loop moves on.
    auto seek = [&](int pin) {
      LONGLONG start = static_cast<LONGLONG>(round) * kSecond;
      EXPECT_EQ(playback->Seeking(pin)->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    };
    std::thread other(seek, 1);
    seek(0);
    other.join();
    // Activation accounts for one play and each round for exactly one more, so after round 3 the
    // count is 4. A pin lost from the waiting list would leave the count short, and a round
    // started by both pins would push it too high.
    EXPECT_EQ(Plays("a/s").size(), round + 1);
    EXPECT_EQ(Plays("b/s").size(), round + 1);
  }
  // After five rounds the loops must still be running, which only a delivered frame can show.
  ASSERT_TRUE(Source("a/s", kMediaModeVideo)->Push({{1}, 0}));
  EXPECT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample));
}

// The seek itself is not undone: the pins play on from wherever the sessions are.
TEST_F(RTPSrcStreamSeekTest, ASeekTheServerRefusesIsLoggedAndThePinsPlayOn) {
  Camera camera = OneStream(kMediaModeVideo, Recorded(VideoStream()));
  // The results are used up in order: the activation's play succeeds and the seek's play is
  // refused with 1.
  camera.playResults = {S_OK, 1};
  auto playback = Start({{"cam/s", camera}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ASSERT_EQ(playback->graph->Run(), S_OK);
  LONGLONG start = 20 * kSecond;
  // The caller sees success although the play was refused. The failure appears only in the log,
  // and the position reads back as the requested 20 s.
  EXPECT_EQ(playback->Seeking(0)->SetPositions(&start, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
  EXPECT_TRUE(log_->Has("Seeking operation failed"));
  EXPECT_EQ(Plays("cam/s").size(), 2u);
  LONGLONG now = 0;
  playback->Seeking(0)->GetPositions(&now, nullptr);
  EXPECT_EQ(now, 20 * kSecond);
  ASSERT_TRUE(Source("cam/s", kMediaModeVideo)->Push({{1}, 0}));
  EXPECT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample));

  // Resuming plays from wherever the streams are.
  EXPECT_EQ(playback->filter->SeekPosition(-1, -1, false), S_OK);
  EXPECT_TRUE(log_->Has("resume"));
  // The -1 is handed through to the session as it is. The 20 s stored by the seek are not used as
  // a start here.
  EXPECT_EQ(Plays("cam/s").back().start, -1);
}

TEST_F(RTPSrcStreamSeekTest, AStopBehindThePositionRestartsTheStreamAndEndsIt) {
  auto playback = Start({{"cam/s", OneStream(kMediaModeVideo, Recorded(VideoStream()))}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ASSERT_EQ(playback->graph->Run(), S_OK);
  ScriptedSource* source = Source("cam/s", kMediaModeVideo);
  Collected& heard = playback->Heard(0);
  ASSERT_TRUE(source->Push({{1}, 5 * kSecond}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::Sample));
  // The frame at 5 s is out and the thread is waiting for the next one, so the position is settled
  // when the stop is set.
  ASSERT_TRUE(source->WaitUntilBlocked());

  LONGLONG stop = 3 * kSecond;
  // The null start with flags 0 leaves the start untouched, and only the stop changes. At 3 s it
  // lies behind the position of 5 s already reached, which forces the restart.
  ASSERT_EQ(playback->Seeking(0)->SetPositions(nullptr, 0, &stop, AM_SEEKING_AbsolutePositioning), S_OK);
  // The first segment came with activation, so waiting for a second one means waiting for the
  // restarted loop.
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::NewSegment, 2));
  EXPECT_EQ(heard.Events().back().stop, 3 * kSecond);
  EXPECT_EQ(Plays("cam/s").size(), 1u);  // the pin alone restarts
  // The frame at 6 s is past the stop by 3 s, within the five seconds that count as the end of the
  // range. The stream therefore ends and the frame is not delivered, which leaves the one sample
  // from before.
  ASSERT_TRUE(source->Push({{2}, 6 * kSecond}));
  ASSERT_TRUE(heard.WaitForKind(SinkEvent::EndOfStream));
  EXPECT_EQ(heard.Samples().size(), 1u);
}

TEST_F(RTPSrcStreamSeekTest, StoppingEndsAPinThreadWaitingForAFrame) {
  auto playback = Start({{"cam/s", OneStream(kMediaModeVideo, VideoStream())}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ScriptedSource* source = Source("cam/s", kMediaModeVideo);
  // The second round shows that a stopped pin and its source can be started again with nothing
  // left over from the first stop.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The count of flushes keeps growing over the rounds, so each round compares with its own
    // starting value.
    const int flushes = source->Flushes();
    ASSERT_EQ(playback->graph->Run(), S_OK);
    // Without this wait Stop could arrive before the thread has begun to read, and the case under
    // test, a thread caught waiting, might not occur.
    ASSERT_TRUE(source->WaitUntilBlocked());
    EXPECT_EQ(playback->graph->Stop(), S_OK);
    // The thread has to be gone by the time Stop returns, not some time later.
    EXPECT_FALSE(playback->Pin(0)->ThreadExists());
    EXPECT_FALSE(source->IsActive());
    EXPECT_GT(source->Flushes(), flushes);
  }
  // Each activation plays the session again.
  EXPECT_EQ(Plays("cam/s").size(), 2u);
  ASSERT_EQ(playback->graph->Run(), S_OK);
  ASSERT_TRUE(source->Push({{9}, 0}));
  EXPECT_TRUE(playback->Heard(0).WaitForKind(SinkEvent::Sample));
}

TEST_F(RTPSrcStreamSeekTest, AFailedActivationLeavesTheSourceInactiveAndFlushed) {
  Camera camera = OneStream(kMediaModeVideo, VideoStream());
  camera.playResults = {1};  // the server refuses the first play
  auto playback = Start({{"cam/s", camera}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ScriptedSource* source = Source("cam/s", kMediaModeVideo);

  // Pausing is the step that activates the pins, so the refused play comes back here as the result
  // of the whole graph call.
  EXPECT_EQ(playback->graph->Pause(), E_FAIL);
  EXPECT_TRUE(log_->Has("Seeking operation failed"));
  EXPECT_TRUE(log_->Has("Failed to activate pin."));
  EXPECT_FALSE(source->IsActive());
  EXPECT_GT(source->Flushes(), 0);
  // An inactive source takes no frames. Push reports this by returning false.
  EXPECT_FALSE(source->Push({{1}, 0}));

  // The pin did not stay counted as active: the next activation is the first again.
  ASSERT_EQ(playback->graph->Pause(), S_OK);
  // The refused play counts as one and the successful one as the second. Had the failed pin still
  // been registered as active, this activation would not have been the first and would not have
  // played the session, leaving the count at 1.
  EXPECT_EQ(Plays("cam/s").size(), 2u);
  EXPECT_TRUE(source->IsActive());
  EXPECT_EQ(playback->filter->GetStreamType(), kStreamTypeLive);
}

}  // namespace
