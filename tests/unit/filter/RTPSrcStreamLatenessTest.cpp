// Quality messages of a metadata stream and the filter's dynamic delay.
#include "PinFakes.h"

namespace {

using namespace pin_fakes;

// REFERENCE_TIME counts units of 100 ns, so 10000 of them make one millisecond. GetDynamicDelay
// answers in plain milliseconds while renderDelay is in these units, which is why only the latter
// is compared with multiples of kMs.
constexpr REFERENCE_TIME kMs = 10000;
constexpr REFERENCE_TIME kSecond = 10'000'000;

// The two raw pointers are taken from objects that playback holds, so they may be used only as
// long as this struct keeps its playback.
struct Metadata {
  std::unique_ptr<Playback> playback;
  CSampleSink* sink = nullptr;  // the metadata pin's
  CTarqRtpInFilter* filter = nullptr;
};

// Only the lateness and the time stamp vary between calls. With the default time stamp of 0 no
// time passes between samples, so an evaluation can come only from their number.
void Late(CSampleSink* sink, REFERENCE_TIME late, REFERENCE_TIME timeStamp = 0) {
  EXPECT_EQ(sink->NotifyQuality(Quality{Famine, 1000, late, timeStamp}), S_OK);
}

class RTPSrcStreamLatenessTest : public PinTest {
 protected:
  // A camera with video and metadata, both pins connected.
  Metadata Begin(const std::function<void(FilterSettings&)>& configure = {}) {
    Camera camera;
    camera.streams[kMediaModeVideo] = VideoStream();
    camera.streams[kMediaModeMeta] = MetadataStream();
    Metadata m;
    m.playback = Start({{"cam/s", camera}}, configure);
    EXPECT_EQ(m.playback->ConnectAll(), S_OK);
    // Pins follow the order video, then metadata, so index 1 is the metadata pin. The first test
    // asserts this through the pin's media mode.
    m.sink = m.playback->sinks[1].Get();
    m.filter = m.playback->filter.Get();
    return m;
  }
};

TEST_F(RTPSrcStreamLatenessTest, SixteenSteadySamplesRaiseTheDelayByTheirMean) {
  Metadata m = Begin([](FilterSettings& s) { s.rtpDelayMs = 100; });
  ASSERT_EQ(m.playback->Pin(1)->GetMediaMode(), kMediaModeMeta);
  EXPECT_EQ(m.filter->GetSessionTiming().renderDelay, 100 * kMs);
  // Fifteen samples are one short of an evaluation, so the delay must still be 0. The sixteenth
  // brings the mean, 200 ms, into force at once.
  for (int i = 0; i < 15; ++i) Late(m.sink, 200 * kMs);
  EXPECT_EQ(m.filter->GetDynamicDelay(), 0);
  Late(m.sink, 200 * kMs);
  EXPECT_EQ(m.filter->GetDynamicDelay(), 200);
  EXPECT_TRUE(log_->Has("200 (delta:200) ms"));
  // The dynamic delay joins the render delay while a metadata stream exists.
  EXPECT_EQ(m.filter->GetSessionTiming().renderDelay, 300 * kMs);
  // The samples start over.
  for (int i = 0; i < 15; ++i) Late(m.sink, 200 * kMs);
  // Had the first sixteen samples been kept, one of these would have triggered another evaluation
  // and raised the delay to 400.
  EXPECT_EQ(m.filter->GetDynamicDelay(), 200);
}

TEST_F(RTPSrcStreamLatenessTest, FourSamplesSufficeMoreThanFiveSecondsAfterTheLastEvaluation) {
  Metadata m = Begin();
  const struct {
    REFERENCE_TIME timeStamp;
    int32_t delay;  // after the sample
  } steps[] = {
      {5 * kSecond + 1, 0}, {5 * kSecond + 2, 0}, {5 * kSecond + 3, 0}, {5 * kSecond + 4, 40},
      // Evaluated at 5 s: the next four come too soon, and so does an earlier time stamp.
      {10 * kSecond, 40}, {10 * kSecond, 40}, {kSecond, 40}, {10 * kSecond + 4, 40},
      {10 * kSecond + 5, 80},
  };
  // The fourth sample is evaluated at 5 s + 4 units and adds 40. At 10 s + 4 exactly five seconds
  // have passed, which is not yet more than five. One unit later the condition holds and another
  // 40 is added, giving 80.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.timeStamp);
    Late(m.sink, 40 * kMs, step.timeStamp);
    EXPECT_EQ(m.filter->GetDynamicDelay(), step.delay);
  }
}

TEST_F(RTPSrcStreamLatenessTest, OnlySteadyLatenessMovesTheDelay) {
  const struct {
    const char* what;
    std::vector<int32_t> lateMs;  // sixteen
    int32_t delay;
  } cases[] = {
      {"steady", std::vector<int32_t>(16, 200), 200},
      {"early", std::vector<int32_t>(16, -200), 0},  // the delay would turn negative
      {"scattered", {0, 400, 0, 400, 0, 400, 0, 400, 0, 400, 0, 400, 0, 400, 0, 400}, 0},
      {"drifting", {0, 70, 140, 210, 280, 350, 420, 490, 560, 630, 700, 770, 840, 910, 980, 1050}, 0},
      {"slightly noisy", {190, 210, 200, 205, 195, 200, 200, 200, 210, 190, 200, 200, 205, 195, 200, 200}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Samples and delay accumulate in the filter, so each case needs a fresh one.
    Metadata m = Begin();
    // The scattered values average 200 like the steady ones, and the drifting ones average 525,
    // yet both leave the delay at 0. It is the spread that rules them out, not the mean.
    for (const int32_t late : c.lateMs) Late(m.sink, late * kMs);
    EXPECT_EQ(m.filter->GetDynamicDelay(), c.delay);
  }
}

TEST_F(RTPSrcStreamLatenessTest, TheDelayIsClampedAtFiveSeconds) {
  Metadata m = Begin();
  for (int i = 0; i < 16; ++i) Late(m.sink, 6000 * kMs);
  EXPECT_EQ(m.filter->GetDynamicDelay(), 5000);
  EXPECT_TRUE(log_->Has("reached limit: 5000 ms"));
  EXPECT_EQ(m.filter->GetSessionTiming().renderDelay, 5000 * kMs);

  // From 5000 this would lead to -7000, so the lower limit applies. The log line shows the
  // requested delta of -12000 beside the clamped result.
  m.filter->AdjustDynamicDelay(-12000);
  EXPECT_EQ(m.filter->GetDynamicDelay(), -5000);
  EXPECT_TRUE(log_->Has("reached limit: -5000 ms"));
  EXPECT_TRUE(log_->Has("-5000 (delta:-12000) ms"));
}

TEST_F(RTPSrcStreamLatenessTest, OtherPinsIgnoreLateness) {
  Metadata m = Begin();
  CSampleSink* video = m.playback->sinks[0].Get();
  for (int i = 0; i < 16; ++i) Late(video, 200 * kMs);
  EXPECT_EQ(m.filter->GetDynamicDelay(), 0);

  // A metadata stream of another codec neither.
  Camera camera;
  StreamScript other = MetadataStream();
  // The media mode stays metadata and only the codec differs, so the mode alone does not make a
  // pin adjust the delay.
  other.codec = kCodecH264;
  camera.streams[kMediaModeMeta] = other;
  auto playback = Start({{"other/s", camera}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  for (int i = 0; i < 16; ++i) Late(playback->sinks[0].Get(), 200 * kMs);
  EXPECT_EQ(playback->filter->GetDynamicDelay(), 0);
}

}  // namespace
