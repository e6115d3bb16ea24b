/*
 * Checks how MediaSrcFactory turns a stream description into a media source. A test registers
 * creators per codec through ScopedMediaSrcCreator, builds a SubSessionDesc with Desc, and calls
 * Create, which picks the codec, runs its creator and returns the source, or null with a log line.
 * The creators must be registered before Create and stay in scope while it runs.
 */
#include "rtp/MediaSrcFactory.h"

#include <gtest/gtest.h>

#include <list>

#include "RtpSrcTestSupport.h"

using namespace rtptest;

namespace {

// Registers the plain source for every codec, marked with the codec it was made for.
struct AllCodecs {
  // The creators capture this, so the object has to stay where it was built while they are
  // registered.
  AllCodecs() {
    for (int32_t codec = 0; codec < kCodecCount; ++codec) {
      scoped.emplace_back(codec, [this, codec](const SubSessionDesc& d, ISenderReports* r) {
        // Overwritten on each creation, so both fields show what the latest source was made with.
        clockRate = d.clockRate;
        reports = r;
        auto src = std::make_unique<PacketFrameSrc>(d, r);
        src->codec = codec;
        return src;
      });
    }
  }
  // A list builds each registration in place and does not move it when more are added.
  std::list<ScopedMediaSrcCreator> scoped;
  uint32_t clockRate = 0;
  ISenderReports* reports = nullptr;
};

SubSessionDesc Desc(uint32_t pt, uint32_t format, uint32_t clockRate = 90000, int32_t mode = kMediaModeVideo) {
  SubSessionDesc d;
  d.payloadType = pt;
  d.payloadFormat = format;
  d.clockRate = clockRate;
  d.mediaMode = mode;
  return d;
}

TEST(MediaSrcFactory, PayloadTypeAndFormatChooseTheCodec) {
  struct Case {
    uint32_t pt, format;
    int32_t codec;  // -1: no source
  };
  // Payload type 26 wins over the format: with the H264 format it still gives MJPEG. 95 and 128
  // sit just outside the dynamic range 96 to 127, so a valid format does not help them.
  const Case cases[] = {
      {26, kPayloadFormatUnknown, kCodecMJPEG}, {26, kPayloadFormatH264, kCodecMJPEG},
      {0, kPayloadFormatG711, kCodecG7x},       {97, 32, kCodecG7x},
      {97, 24, kCodecG7x},                      {97, 16, -1},
      {97, kPayloadFormatAAC, kCodecAAC},       {96, kPayloadFormatMPEG4, kCodecMPEG4},
      {96, kPayloadFormatH264, kCodecH264},     {127, kPayloadFormatMetadata, kCodecMetadata},
      {8, kPayloadFormatUnknown, -1},           {95, kPayloadFormatH264, -1},
      {128, kPayloadFormatH264, -1},            {96, kPayloadFormatUnknown, -1},
      {96, kPayloadFormatMJPEG, kCodecMJPEG},   {26, kPayloadFormatMJPEG, kCodecMJPEG},
  };
  AllCodecs all;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "PT " << c.pt << " format " << c.format);
    FakeReports reports;
    // Declared after reports, so the source is destroyed before the object it was given.
    std::unique_ptr<RTPSrc> src = MediaSrcFactory(Desc(c.pt, c.format), &reports).Create();
    if (c.codec < 0) {
      EXPECT_EQ(src, nullptr);
      continue;
    }
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->GetCodec(), c.codec);
    EXPECT_EQ(all.reports, &reports);
  }
}

TEST(MediaSrcFactory, PayloadType0IsMadeAt8000Hz) {
  AllCodecs all;
  // The description asks for 90000 Hz; both the creator and the finished source must see 8000
  // instead.
  auto src = MediaSrcFactory(Desc(0, kPayloadFormatG711, 90000, kMediaModeAudio), nullptr).Create();
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(all.clockRate, 8000u);
  EXPECT_EQ(src->GetClockRate(), 8000u);
  EXPECT_EQ(src->GetMediaMode(), kMediaModeAudio);
}

TEST(MediaSrcFactory, RefusesAClockRateOf0AndCodecsWithoutASource) {
  LogCapture log;
  {
    // With every codec registered, the null result can only come from the clock rate.
    AllCodecs all;
    EXPECT_EQ(MediaSrcFactory(Desc(96, kPayloadFormatH264, 0), nullptr).Create(), nullptr);
    EXPECT_TRUE(log.Has("RTP clock rate 0 for payload type 96 of the VIDEO stream: stream refused"));
  }
  // An empty creator leaves H264 chosen but without a source. Payload type 8 below fails earlier,
  // as no codec is chosen for it, and logs a different line.
  ScopedMediaSrcCreator none(kCodecH264, {});
  EXPECT_EQ(MediaSrcFactory(Desc(96, kPayloadFormatH264), nullptr).Create(), nullptr);
  EXPECT_TRUE(log.Has("No media source built for codec 1 (VIDEO stream)"));
  EXPECT_EQ(MediaSrcFactory(Desc(8, kPayloadFormatUnknown, 8000, kMediaModeAudio), nullptr).Create(), nullptr);
  EXPECT_TRUE(log.Has("No media source reads payload type 8"));
}

TEST(MediaSrcFactory, ACreatedSourceHasTheRangeAndTakesOnlyTheNegotiatedPayloadType) {
  ScopedMediaSrcCreator h264(kCodecH264, MakeMediaSrc<PacketFrameSrc>);
  SubSessionDesc d = Desc(96, kPayloadFormatH264);
  d.rangeStart = 10.0;
  d.rangeEnd = 70.0;
  std::unique_ptr<RTPSrc> src = MediaSrcFactory(d, nullptr).Create();
  ASSERT_NE(src, nullptr);
  // 70 - 10 = 60 s, in units of 100 ns.
  EXPECT_EQ(src->GetDuration(), 600'000'000);
  src->Activate();
  Fields f;
  f.pt = 97;
  src->AddPacket(PacketOf(f));
  EXPECT_EQ(src->GetPacketCount(), 0);
  EXPECT_EQ(src->GetCounters().wrongPayloadType, 1u);
  f.pt = 96;
  src->AddPacket(PacketOf(f));
  EXPECT_EQ(src->GetPacketCount(), 1);
}

}  // namespace
