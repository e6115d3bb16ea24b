// The filter's pins as Load makes them, and what the filter hands its sessions.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "PinFakes.h"
#include "filter/PixelRatio.h"

namespace {

using namespace pin_fakes;

using PinsCreateTest = PinTest;

std::vector<std::wstring> PinNames(CTarqRtpInFilter& filter) {
  std::vector<std::wstring> names;
  for (int i = 0; i < filter.GetPinCount(); ++i) names.push_back(filter.GetPin(i)->Name());
  return names;
}

Camera AllThree() {
  Camera camera;
  camera.streams[kMediaModeVideo] = VideoStream();
  camera.streams[kMediaModeAudio] = AudioStream();
  camera.streams[kMediaModeMeta] = MetadataStream();
  return camera;
}

TEST_F(PinsCreateTest, OnePinPerStreamWithinTheLimits) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, Camera>> cameras;
    std::function<void(FilterSettings&)> configure;
    // In pin order: first by url, then by stream. For "two metadata" the meta pin comes from a/s,
    // and b/s adds its video; its own metadata is over the limit and its audio has no renderer.
    std::vector<std::wstring> pins;
    std::vector<std::string> played;  // after a pause; the sessions that are left
  } cases[] = {
      {"all three", {{"a/s", AllThree()}}, [](FilterSettings& s) { s.addDecoders = false; },
       {L"video", L"audio", L"meta"}, {"a/s"}},
      // Without an audio renderer, no audio pin.
      {"no renderer", {{"a/s", AllThree()}}, {}, {L"video", L"meta"}, {"a/s"}},
      {"two videos", {{"a/s", OneStream(kMediaModeVideo, VideoStream())}, {"b/s", OneStream(kMediaModeVideo, VideoStream())}},
       {}, {L"video", L"video"}, {"a/s", "b/s"}},
      // The second session has nothing else, and goes.
      {"one video at most",
       {{"a/s", OneStream(kMediaModeVideo, VideoStream())}, {"b/s", OneStream(kMediaModeVideo, VideoStream())}},
       [](FilterSettings& s) { s.maxVideoPins = 1; }, {L"video"}, {"a/s"}},
      {"no video", {{"a/s", AllThree()}}, [](FilterSettings& s) { s.maxVideoPins = 0; }, {L"meta"}, {"a/s"}},
      {"one audio at most",
       {{"a/s", OneStream(kMediaModeAudio, AudioStream())}, {"b/s", OneStream(kMediaModeAudio, AudioStream())}},
       [](FilterSettings& s) {
         // With this left on, the audio pins would go for lack of a renderer, as in the row "no
         // renderer", and the limit would not be what is tested.
         s.addDecoders = false;
         s.maxAudioPins = 1;
       },
       {L"audio"}, {"a/s"}},
      // One metadata pin only, whatever the sources.
      {"two metadata", {{"a/s", OneStream(kMediaModeMeta, MetadataStream())}, {"b/s", AllThree()}}, {},
       {L"meta", L"video"}, {"a/s", "b/s"}},
      {"audio only, no renderer", {{"a/s", OneStream(kMediaModeAudio, AudioStream())}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The dword is hexadecimal, as registry text has it: 3a98 is 15000.
    WriteRegistry(std::string(kClassKey) + "\"net_timeout\"=dword:00003a98\n");
    // A fresh rig makes the counts of plays start at zero for each case. The factory has to be
    // installed again because the old one still holds the previous rig.
    pins_ = std::make_shared<PinRig>();
    SetSessionPartsFactory([rig = pins_] { return std::make_unique<CameraParts>(rig); });
    auto playback = Start(c.cameras, c.configure);
    EXPECT_EQ(PinNames(*playback->filter), c.pins);
    EXPECT_TRUE(log_->Has(std::to_string(c.pins.size()) + " pin(s) successfully initiated."));
    // With no pins this connects nothing and returns S_OK, so the last case runs through the same
    // steps.
    ASSERT_EQ(playback->ConnectAll(), S_OK);
    ASSERT_EQ(playback->graph->Pause(), S_OK);
    for (const auto& [where, camera] : c.cameras) {
      const bool played = std::find(c.played.begin(), c.played.end(), where) != c.played.end();
      // Exactly one play for a session that stayed, however many pins it has, and none for one
      // that was dropped.
      EXPECT_EQ(Plays(where).size(), played ? 1u : 0u) << where;
    }
    playback->graph->Stop();
  }
}

std::string SdpFixture(const std::string& name) {
  // Binary mode keeps the line ends of the fixture as they are on disk.
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/sdp/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A stream that gets no pin is reported to the host once, by the name of its payload, and the
// others play on.
TEST_F(PinsCreateTest, AStreamWithoutAPinIsReportedOnceByTheNameOfItsCodec) {
  // Scripts the video alone while the description may list more, so an audio stream in it finds no
  // source. Without an argument the description is generated from the script.
  const auto videoOnly = [](std::string sdp = {}) {
    Camera camera = OneStream(kMediaModeVideo, VideoStream());
    camera.sdp = std::move(sdp);
    return camera;
  };
  const auto h264Only = [&](std::string sdp) {
    Camera camera = videoOnly(std::move(sdp));
    // Both streams of that fixture are video, so going by mode alone would accept either. The
    // payload format tells them apart.
    camera.readable = [](const SubSessionDesc& desc) { return desc.payloadFormat == kPayloadFormatH264; };
    return camera;
  };
  const struct {
    const char* what;
    std::vector<std::pair<std::string, Camera>> cameras;
    std::function<void(FilterSettings&)> configure;
    std::vector<std::wstring> pins;
    std::vector<std::string> reported;
    const char* logged = "";  // and the log says why
  } cases[] = {
      {"AAC beside H.264", {{"a/s", videoOnly(SdpFixture("gst-h264-aac.sdp"))}}, {}, {L"video"},
       {"No source for the audio stream (MPEG4-GENERIC): it is not played."},
       "No source for the AUDIO stream (MPEG4-GENERIC): not played"},
      // The description has no record for it.
      {"G.711 A-law beside H.264", {{"a/s", videoOnly(SdpFixture("gst-h264-pcma.sdp"))}}, {}, {L"video"},
       {"No source for the audio stream (PCMA): it is not played."}},
      {"MPEG-4 beside H.264", {{"a/s", h264Only(SdpFixture("h264-and-mp4v-video.sdp"))}}, {}, {L"video"},
       {"No source for the video stream (MP4V-ES): it is not played."}},
      {"a source but no audio renderer", {{"a/s", AllThree()}}, {}, {L"video", L"meta"},
       {"The audio stream (PCMU) gets no output pin and is not played."},
       "The AUDIO stream (PCMU) gets no pin: no audio renderer could be added"},
      {"over the video limit", {{"a/s", videoOnly()}, {"b/s", videoOnly()}},
       [](FilterSettings& s) { s.maxVideoPins = 1; }, {L"video"},
       {"The video stream (H264) gets no output pin and is not played."},
       "The VIDEO stream (H264) gets no pin: the video pins are at their limit"},
      {"every stream has its pin", {{"a/s", AllThree()}}, [](FilterSettings& s) { s.addDecoders = false; },
       {L"video", L"audio", L"meta"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteRegistry(std::string(kClassKey) + "\"net_timeout\"=dword:00003a98\n");
    pins_ = std::make_shared<PinRig>();
    SetSessionPartsFactory([rig = pins_] { return std::make_unique<CameraParts>(rig); });
    auto listener = MakeListener();
    auto playback = std::make_unique<Playback>();
    playback->filter = MakeFilter();
    // The listener must be attached before Load, during which the streams are reported; Start
    // offers no place for that, so its steps are repeated here.
    playback->filter->SetEventListener(listener.Get());
    playback->graph->AddFilter(playback->filter.Get(), L"source");
    if (c.configure) c.configure(playback->filter->Settings());
    std::string text;
    for (const auto& [where, camera] : c.cameras) {
      pins_->AddCamera("http://" + where, camera);
      text += (text.empty() ? "" : ",") + std::string("tqrtsp://") + where;
    }
    ASSERT_EQ(Load(*playback->filter, text), S_OK);
    EXPECT_EQ(PinNames(*playback->filter), c.pins);
    std::vector<std::string> reported;
    for (const Heard& h : listener->Events()) {
      // Other events, such as the one for the pixel aspect ratio, are left out. Comparing the
      // whole list then also catches a stream reported twice.
      if (h.code == kEventStreamNotPlayed) reported.push_back(h.text);
    }
    EXPECT_EQ(reported, c.reported);
    // Rows that leave this at its default do not check the log.
    if (*c.logged) {
      EXPECT_TRUE(log_->Has(c.logged)) << log_->All();
    }
    // The video plays on.
    ASSERT_EQ(playback->ConnectAll(), S_OK);
    ASSERT_EQ(playback->graph->Pause(), S_OK);
    EXPECT_EQ(Plays("a/s").size(), 1u);
    playback->graph->Stop();
  }
}

TEST_F(PinsCreateTest, TheMetadataPinGetsTheCaptureFlagsAndEveryPinTheTimeFormat) {
  auto playback = Start({{"a/s", AllThree()}}, [](FilterSettings& s) {
    s.metadataCaptureFlags = 6;
    s.timeFormatNtp = true;
  });
  EXPECT_EQ(Source("a/s", kMediaModeMeta)->CaptureFlags(), 6u);
  // No value at all, not 0: the call was never made on the video source.
  EXPECT_EQ(Source("a/s", kMediaModeVideo)->CaptureFlags(), std::nullopt);
  // Two pins from three streams, since addDecoders is at its default and no audio renderer can be
  // added. Metadata therefore sits at index 1.
  ASSERT_EQ(playback->filter->GetPinCount(), 2);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(playback->Pin(i)->IsTimeFormatNtp());
  EXPECT_EQ(playback->filter->GetFirstPin(kMediaModeMeta), playback->Pin(1));
  EXPECT_EQ(playback->filter->GetFirstPin(kMediaModeAudio), nullptr);
}

// Common factors are divided out one prime at a time: 2304:2160 loses 144, which is 2 four times
// and 3 twice, and becomes 16:15. Pairs with a zero or negative part come back unchanged. The 2^40
// row needs 64-bit values throughout.
TEST(PixelAspectRatioTest, ReducesByTheSmallPrimesOnly) {
  const struct {
    Ratio in, out;
  } cases[] = {
      {{12, 8}, {3, 2}},
      {{2304, 2160}, {16, 15}},
      {{17280, 17280}, {1, 1}},
      {{1, 5}, {1, 5}},
      {{46, 92}, {23, 46}},  // 23 is not tried
      {{0, 4}, {0, 4}},
      {{-4, 8}, {-4, 8}},
      {{int64_t{1} << 40, int64_t{1} << 38}, {4, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in.x) + ":" + std::to_string(c.in.y));
    EXPECT_EQ(ReduceRatio(c.in), c.out);
  }
}

TEST_F(PinsCreateTest, ReportsThePixelAspectRatioOfTheFirstVideoStream) {
  // The pixel ratio is aspectX * height : aspectY * width, then reduced. For PAL that is 4 * 576 :
  // 3 * 720 = 2304:2160 = 16:15. The large row multiplies to 2^32 : 2^31, hence 2:1. A part over
  // 65535, such as 100003, gives no ratio because each half of the reported value has 16 bits.
  const struct {
    const char* what;
    CMediaType type;
    std::optional<PixelRatio> ratio;
  } cases[] = {
      {"PAL 4:3", VideoInfo2Type(720, 576, 4, 3), PixelRatio{16, 15}},
      {"square", VideoInfo2Type(1920, 1080, 16, 9), PixelRatio{1, 1}},
      {"MPEG-2 block", VideoInfo2Type(1440, 1080, 16, 9, true), PixelRatio{4, 3}},
      // 32 bits would wrap the products.
      {"large factors", VideoInfo2Type(0x8000, 0x10000, 0x10000, 0x10000), PixelRatio{2, 1}},
      {"does not fit", VideoInfo2Type(1, 1, 100003, 1), std::nullopt},
      {"top-down", VideoInfo2Type(1920, -1080, 16, 9), std::nullopt},
      {"no aspect", VideoInfo2Type(1920, 1080, 0, 0), std::nullopt},
      {"no aspect in the format", VideoInfoType(1920, 1080), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(PixelAspectRatioOf(c.type), c.ratio);
    WriteRegistry(std::string(kClassKey) + "\"net_timeout\"=dword:00003a98\n");
    auto listener = MakeListener();
    auto playback = std::make_unique<Playback>();
    playback->filter = MakeFilter();
    playback->filter->SetEventListener(listener.Get());
    // Registering the same url again replaces the camera, so one rig serves all the cases.
    pins_->AddCamera("http://cam/s", OneStream(kMediaModeVideo, VideoStream(c.type)));
    ASSERT_EQ(Load(*playback->filter, "tqrtsp://cam/s"), S_OK);

    const std::vector<Heard> heard = listener->Events();
    if (c.ratio) {
      // The width part is in the low 16 bits and the height part in the high 16: 16:15 is 16 + 15
      // * 65536 = 983056. The value 0 is left to mean that there is no ratio.
      EXPECT_EQ(playback->filter->GetPixelAspectRatio(), c.ratio->x | static_cast<uint32_t>(c.ratio->y) << 16);
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].code, kEventPixelAspectRatio);
      EXPECT_EQ(heard[0].text, "");
      EXPECT_TRUE(log_->Has("Pixel aspect ratio = " + std::to_string(c.ratio->x) + ":" + std::to_string(c.ratio->y)));
    } else {
      EXPECT_EQ(playback->filter->GetPixelAspectRatio(), 0u);
      EXPECT_TRUE(heard.empty());
      EXPECT_FALSE(log_->Has("Pixel aspect ratio"));
    }
  }
}

class CountedClock final : public CUnknown, public IReferenceClock {
 public:
  CountedClock() : CUnknown(nullptr) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID iid, void** out) override {
    if (iid == IID_IReferenceClock) return GetInterface(static_cast<IReferenceClock*>(this), out);
    return CUnknown::NonDelegatingQueryInterface(iid, out);
  }
  STDMETHOD(GetTime)(REFERENCE_TIME* t) override {
    *t = 0;
    return S_OK;
  }
  ULONG References() {
    // AddRef returns the count including this probe, which is released again and subtracted: with
    // four holders it returns 5 and the result is 4.
    const ULONG n = AddRef();
    Release();
    return n - 1;
  }
};

TEST_F(PinsCreateTest, EverySessionHoldsTheClockCounted) {
  auto early = MakeComObject<CountedClock>();
  auto playback = std::make_unique<Playback>();
  // Start is not used because it loads at once, and the clock has to be set before the sessions
  // are made.
  playback->filter = MakeFilter();
  // Set before the sessions exist: each gets it as it is made.
  ASSERT_EQ(playback->filter->SetSyncSource(early.Get()), S_OK);
  for (const char* where : {"http://a/s", "http://b/s"}) pins_->AddCamera(where, OneStream(kMediaModeVideo, VideoStream()));
  ASSERT_EQ(Load(*playback->filter, "tqrtsp://a/s,tqrtsp://b/s"), S_OK);
  EXPECT_EQ(early->References(), 1u + 1u + 2u);  // ours, the filter's, the two sessions'

  auto later = MakeComObject<CountedClock>();
  ASSERT_EQ(playback->filter->SetSyncSource(later.Get()), S_OK);
  // Back to the test's own reference: the filter and both sessions let go of the old clock when
  // they took the new one, which reaches 4 in turn.
  EXPECT_EQ(early->References(), 1u);
  EXPECT_EQ(later->References(), 4u);
  ASSERT_EQ(playback->filter->SetSyncSource(nullptr), S_OK);
  EXPECT_EQ(later->References(), 1u);
  for (const char* where : {"a/s", "b/s"}) {
    SCOPED_TRACE(where);
    // Each session was told of each change in order, the final null included. The plain pointers
    // are only compared; the rig holds no reference of its own.
    EXPECT_EQ(pins_->Clocks(std::string("http://") + where),
              (std::vector<IReferenceClock*>{early.Get(), later.Get(), nullptr}));
  }
}

TEST_F(PinsCreateTest, APausedFilterThatCannotCueSaysSo) {
  auto playback = Start({{"a/s", OneStream(kMediaModeVideo, VideoStream())}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ASSERT_EQ(playback->graph->Pause(), S_OK);
  // Starts with a value the filter must not report here, so a call that fails to write the state
  // is noticed.
  FILTER_STATE state = State_Stopped;
  EXPECT_EQ(playback->filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Paused);

  playback->filter->ClearCanCue();
  // A success code, so FAILED would miss it. The graph passes it on below, and it goes away once
  // the filter runs, although the flag is not set again.
  EXPECT_EQ(playback->filter->GetState(0, &state), VFW_S_CANT_CUE);
  EXPECT_TRUE(log_->Has("WARNING: Can't cue samples in paused state"));
  OAFilterState graphState = 0;
  EXPECT_EQ(playback->graph->GetState(0, &graphState), VFW_S_CANT_CUE);
  ASSERT_EQ(playback->graph->Run(), S_OK);
  EXPECT_EQ(playback->filter->GetState(0, &state), S_OK);
  EXPECT_EQ(state, State_Running);
}

// The options depend on how many sessions are left once those without a stream have gone.
TEST_F(PinsCreateTest, SessionsGetTheTimingOfTheSessionsThatAreLeft) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, Camera>> cameras;
    std::function<void(FilterSettings&)> configure;
    // The first value is the delay in units of 100 ns. In the first row the audio session is
    // dropped for lack of a renderer, so 150 ms applies and gives 1'500'000; with an audio pin,
    // the 300 ms give 3'000'000.
    SessionTiming timing;
  } cases[] = {
      {"one session left", {{"a/s", OneStream(kMediaModeVideo, VideoStream())}, {"b/s", OneStream(kMediaModeAudio, AudioStream())}},
       [](FilterSettings& s) {
         s.rtpDelayMs = 150;
         s.rtpDelayAudioMs = 300;
       },
       {1'500'000, false, true, true}},
      {"an audio pin", {{"a/s", AllThree()}},
       [](FilterSettings& s) {
         s.addDecoders = false;
         s.rtpDelayMs = 150;
         s.rtpDelayAudioMs = 300;
       },
       {3'000'000, false, true, false}},  // the metadata stream turns the latency off
      {"recorded, two sessions",
       {{"a/s", OneStream(kMediaModeVideo, [] {
          StreamScript s = VideoStream();
          // Any stream with a known length makes the set recorded here, even though b/s is live,
          // and the second value stays false.
          s.duration = 10'000'000;
          return s;
        }())},
        {"b/s", OneStream(kMediaModeVideo, VideoStream())}},
       {}, {0, false, false, false}},
      {"no rtcp", {{"a/s", OneStream(kMediaModeVideo, VideoStream())}}, [](FilterSettings& s) { s.synchronizeUsingRtcp = false; },
       {0, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto playback = Start(c.cameras, c.configure);
    EXPECT_TRUE(playback->filter->GetSessionTiming() == c.timing);
  }
  // Live with two sessions: their recordings share one time base.
  auto playback = Start({{"a/s", OneStream(kMediaModeVideo, VideoStream())}, {"b/s", OneStream(kMediaModeVideo, VideoStream())}});
  ASSERT_EQ(playback->ConnectAll(), S_OK);
  ASSERT_EQ(playback->graph->Pause(), S_OK);
  // Two live sessions turn the second value on, which the recorded pair in the table does not get.
  // With no delay configured the first is 0.
  EXPECT_TRUE(playback->filter->GetSessionTiming() == (SessionTiming{0, true, true, false}));
}

}  // namespace
