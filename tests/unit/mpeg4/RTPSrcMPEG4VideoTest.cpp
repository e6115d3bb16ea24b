// The MPEG-4 Visual media source between the packet buffer and the pin: packets in through
// AddPacket, samples out through GetCompleteMediaData into a buffer of the pin's size; its media
// types byte for byte, and which of them it offers by the version of the decoder installed.
#include "rtp/RTPSrcMPEG4Video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "MPEG4TestSupport.h"
#include "log/ComponentVersion.h"
#include "platform/dshow/Uuids.h"
#include "rtp/MPEG4MediaType.h"
#include "rtp/MediaSrcFactory.h"
#include "rtp/PacketPool.h"

namespace {

using mpeg4test::Bytes;
using mpeg4test::LoadPackets;
using mpeg4test::Packet;
using mpeg4test::ReadFixture;
using mpeg4test::ScopedRegistry;
using mpeg4test::SplitFrames;
using Packets = std::vector<std::unique_ptr<RTPPacket>>;

const Bytes kConfig = ReadFixture("vol/ffmpeg-320x240-r30.bin");

SubSessionDesc MPEG4Description(float frameRate = 0.0f) {
  SubSessionDesc d;
  d.mediaMode = kMediaModeVideo;
  d.payloadType = 96;
  d.payloadFormat = kPayloadFormatMPEG4;
  d.clockRate = 90000;
  d.frameRate = frameRate;
  d.config = kConfig;
  d.width = 320;
  d.height = 240;
  return d;
}

struct Sample {
  Bytes bytes;
  MediaFrame frame;
};

// A source as the session and the pin drive it: active, in a play segment that starts at the
// first packet given, and waits that end at once when no packet is buffered.
class Rig {
 public:
  explicit Rig(const SubSessionDesc& desc = MPEG4Description(), LossPolicy policy = LossPolicy::kConceal)
      : source(desc, nullptr) {
    source.Activate();
    source.SetWaitTimeout(0);
    source.ApplySettings({0, 0, policy});
  }
  void Give(std::unique_ptr<RTPPacket> p) {
    if (!segment_) {
      source.SetNewSegmentInfo(p->GetSequenceNumber(), p->GetTimestamp(), 0.0, false);
      segment_ = true;
    }
    source.AddPacket(std::move(p));
  }
  void Give(Packets packets) {
    for (auto& p : packets) Give(std::move(p));
  }
  std::vector<Sample> Drain(size_t capacity = 1 << 20) {
    std::vector<Sample> samples;
    for (;;) {
      Bytes buffer(capacity);
      MediaFrame frame;
      if (!source.GetCompleteMediaData(buffer, frame)) break;
      EXPECT_GT(frame.size, 0u);
      EXPECT_LE(frame.size, capacity);
      buffer.resize(frame.size);
      samples.push_back({std::move(buffer), frame});
    }
    return samples;
  }

  ScopedRegistry registry;  // before the source: no decoder registered
  RTPSrcMPEG4Video source;

 private:
  bool segment_ = false;
};

TEST(RTPSrcMPEG4Video, TheFactoryMakesItForMp4vStreams) {
  ScopedRegistry registry;
  MediaSrcFactory factory(MPEG4Description(), nullptr);
  std::unique_ptr<RTPSrc> source = factory.Create();
  ASSERT_NE(source, nullptr);
  EXPECT_NE(dynamic_cast<RTPSrcMPEG4Video*>(source.get()), nullptr);
  EXPECT_EQ(source->GetCodec(), kCodecMPEG4);
  EXPECT_EQ(source->GetMediaMode(), kMediaModeVideo);
  // The configuration travels in the media type.
  Bytes buffer(1000);
  size_t size = 7;
  EXPECT_FALSE(source->GetConfigData(buffer, size));
  EXPECT_EQ(size, 0u);
}

// One sample per frame with exactly its bytes, in order, with rising times and the frame rate's
// duration; packets go back to the pool once copied.
TEST(RTPSrcMPEG4Video, OneSamplePerFrameFromARecordedStream) {
  const std::vector<Bytes> encoded = SplitFrames(ReadFixture("rtp/gst-vops.m4v"));
  ASSERT_EQ(encoded.size(), 6u);
  Rig rig(MPEG4Description(30.0f));
  auto pool = std::make_shared<PacketPool>();
  rig.source.SetPacketPool(pool);
  Packets packets = LoadPackets("gst-vops.bin");
  const size_t count = packets.size();
  rig.Give(std::move(packets));
  const std::vector<Sample> samples = rig.Drain();
  ASSERT_EQ(samples.size(), encoded.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].bytes, encoded[i]);
    EXPECT_EQ(samples[i].frame.syncPoint, i % 3 == 0);
    EXPECT_EQ(samples[i].frame.discontinuity, i == 0);  // the stream's start
    EXPECT_TRUE(samples[i].frame.hasTime);
    EXPECT_EQ(samples[i].frame.duration, 333333);
    if (i > 0) {
      EXPECT_GT(samples[i].frame.time, samples[i - 1].frame.time);
    }
  }
  EXPECT_EQ(samples[0].frame.time, 0);
  EXPECT_EQ(pool->GetCount(), std::min(count, PacketPool::kMaxKept + 1));
}

// ffmpeg's recording with one packet of a frame taken out: conceal goes on with the next frame,
// marked; skip to key waits for the next I-VOP.
TEST(RTPSrcMPEG4Video, TheLossPolicyAfterADroppedFrame) {
  const struct {
    const char* what;
    size_t frame;  // which frame loses its middle packet
    std::vector<size_t> concealed;
    std::vector<size_t> skipped;
  } cases[] = {
      {"a P-VOP", 1, {0, 2, 3, 4, 5}, {0, 3, 4, 5}},
      {"an I-VOP", 3, {0, 1, 2, 4, 5}, {0, 1, 2}},
      // Nothing goes out before the first key frame, whatever the policy.
      {"the first I-VOP", 0, {3, 4, 5}, {3, 4, 5}},
  };
  for (const auto& c : cases) {
    for (LossPolicy policy : {LossPolicy::kConceal, LossPolicy::kSkipToKey}) {
      SCOPED_TRACE(std::string(c.what) + ", " + LossPolicyName(policy));
      Packets packets = LoadPackets("ffmpeg-vops.bin");
      std::map<uint32_t, std::vector<size_t>> byTime;
      std::vector<uint32_t> times;
      for (size_t i = 0; i < packets.size(); ++i) {
        const uint32_t ts = packets[i]->GetTimestamp();
        if (byTime[ts].empty()) times.push_back(ts);
        byTime[ts].push_back(i);
      }
      const std::vector<size_t>& of = byTime[times[c.frame]];
      ASSERT_GE(of.size(), 3u);
      packets.erase(packets.begin() + static_cast<ptrdiff_t>(of[of.size() / 2]));
      Rig rig(MPEG4Description(), policy);
      rig.Give(std::move(packets));
      const std::vector<Sample> samples = rig.Drain();
      std::vector<size_t> delivered;
      for (const Sample& s : samples) {
        // Back from 100 ns to the 90 kHz clock, from the first packet's time on.
        const uint32_t ts = static_cast<uint32_t>((s.frame.time * 9 + 500) / 1000) + times[0];
        const auto at = std::find(times.begin(), times.end(), ts);
        delivered.push_back(static_cast<size_t>(at - times.begin()));
      }
      const std::vector<size_t>& expected = policy == LossPolicy::kConceal ? c.concealed : c.skipped;
      ASSERT_EQ(delivered, expected);
      for (size_t i = 0; i < samples.size(); ++i) {
        const bool after = i == 0 || delivered[i - 1] + 1 != delivered[i];
        EXPECT_EQ(samples[i].frame.discontinuity, after) << i;
        EXPECT_EQ(samples[i].frame.syncPoint, delivered[i] % 3 == 0) << i;
      }
      const RTPSrcCounters counters = rig.source.GetCounters();
      EXPECT_EQ(counters.concealedUnits, 0u);  // nothing damaged is delivered
      if (policy == LossPolicy::kSkipToKey) {
        EXPECT_EQ(counters.skippedUnits, c.concealed.size() - c.skipped.size());
      }
    }
  }
}

// A frame larger than the pin's buffer is dropped whole and counted, never cut.
TEST(RTPSrcMPEG4Video, AFrameThatDoesNotFitIsDropped) {
  const std::vector<Bytes> encoded = SplitFrames(ReadFixture("rtp/gst-vops.m4v"));
  ASSERT_EQ(encoded.size(), 6u);
  // Room for the second I-VOP and what follows it, not for the first with its configuration.
  const size_t capacity = encoded[3].size();
  ASSERT_GT(encoded[0].size(), capacity);
  Rig rig;
  rig.Give(LoadPackets("gst-vops.bin"));
  const std::vector<Sample> samples = rig.Drain(capacity);
  // The P-VOPs after the dropped I-VOP have nothing to start from.
  ASSERT_EQ(samples.size(), 3u);
  for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i].bytes, encoded[3 + i]) << i;
  EXPECT_TRUE(samples[0].frame.discontinuity);
  EXPECT_TRUE(samples[0].frame.syncPoint);
  EXPECT_EQ(rig.source.GetCounters().oversizeFrames, 1u);
}

TEST(RTPSrcMPEG4Video, AFlushDropsThePartialFrame) {
  Rig rig;
  const Bytes i = {0, 0, 1, 0xB6, 0x10, 1, 2}, p = {0, 0, 1, 0xB6, 0x50, 3, 4};
  rig.Give(Packet(1, 3000, true, i));
  rig.Give(Packet(2, 6000, false, p));
  std::vector<Sample> samples = rig.Drain();
  ASSERT_EQ(samples.size(), 1u);
  rig.source.Flush(true);
  rig.source.ClearEndOfStream();
  rig.Give(Packet(3, 6000, true, {5, 6}));  // the rest of the flushed frame
  rig.Give(Packet(4, 9000, true, p));
  samples = rig.Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].bytes, p);
  EXPECT_TRUE(samples[0].frame.discontinuity);
}

// Little-endian values at fixed offsets: the layout as a decoder reads it.
class Block {
 public:
  explicit Block(size_t size) : b_(size, 0) {}
  void U16(size_t at, uint32_t v) { Put(at, v, 2); }
  void U32(size_t at, uint32_t v) { Put(at, v, 4); }
  void U64(size_t at, uint64_t v) { Put(at, v, 8); }
  void Bytes_(size_t at, const Bytes& v) { std::memcpy(b_.data() + at, v.data(), v.size()); }
  const Bytes& Get() const { return b_; }

 private:
  void Put(size_t at, uint64_t v, int n) {
    for (int k = 0; k < n; ++k) b_[at + static_cast<size_t>(k)] = static_cast<uint8_t>(v >> (8 * k));
  }
  Bytes b_;
};

Bytes FormatBytes(const CMediaType& mt) { return {mt.Format(), mt.Format() + mt.FormatLength()}; }

// The rectangles (the whole picture), rates and bitmap header; `bmi` is where the bitmap
// header starts, `bmiSize` what its biSize says.
void Common(Block& b, uint32_t w, uint32_t h, uint64_t avg, size_t bmi, uint32_t bmiSize) {
  b.U32(8, w);
  b.U32(12, h);
  b.U32(24, w);
  b.U32(28, h);
  b.U32(32, 10'000'000);
  b.U64(40, avg);
  b.U32(bmi, bmiSize);
  b.U32(bmi + 4, w);
  b.U32(bmi + 8, h);
  b.U16(bmi + 12, 1);
  b.U16(bmi + 14, 24);
  b.Bytes_(bmi + 16, {'D', 'X', '5', '0'});
}

TEST(MPEG4MediaType, FormatBlocksByteForByte) {
  SubSessionDesc d = MPEG4Description(30.0f);
  ASSERT_EQ(d.ConfigLength(), 47u);
  // The picture is never cropped in the rectangles; the header values touch only the aspect.
  d.headerValue3 = 16;
  const MPEG4Format f = MPEG4Format::From(d, true);

  CMediaType mt;
  ASSERT_EQ(GetMPEG4MediaType(f, 0, mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_DX50);
  EXPECT_EQ(mt.formattype, FORMAT_MPEG2Video);
  EXPECT_FALSE(mt.IsFixedSize());
  EXPECT_TRUE(mt.IsTemporalCompressed());
  Block m(180);  // 136 + 47, rounded down to a multiple of 4
  Common(m, 320, 240, 333333, 72, 40);
  m.U32(56, 19);  // (320 - 16) x 1 : 240 x 1, reduced by 2, 2, 2, 2
  m.U32(60, 15);
  m.U32(116, 47);  // cbSequenceHeader; profile, level and flags 0
  m.Bytes_(132, kConfig);
  EXPECT_EQ(FormatBytes(mt), m.Get());

  CMediaType v;
  ASSERT_EQ(GetMPEG4MediaType(f, 1, v), S_OK);
  EXPECT_EQ(v.majortype, MEDIATYPE_Video);
  EXPECT_EQ(v.subtype, MEDIASUBTYPE_DX50);
  EXPECT_EQ(v.formattype, FORMAT_VideoInfo);
  EXPECT_FALSE(v.IsFixedSize());
  EXPECT_TRUE(v.IsTemporalCompressed());
  Block b(108);  // a 60-byte bitmap header, its last 20 bytes zero
  Common(b, 320, 240, 333333, 48, 60);
  EXPECT_EQ(FormatBytes(v), b.Get());

  // Past the last alternative the type is left as it was.
  CMediaType untouched = v;
  EXPECT_EQ(GetMPEG4MediaType(f, 2, untouched), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(GetMPEG4MediaType(f, -1, untouched), E_INVALIDARG);
  EXPECT_TRUE(untouched == v);

  // Without the MPEG-2 video format, index 0 is the VIDEOINFOHEADER type and the only one.
  const MPEG4Format old = MPEG4Format::From(d, false);
  CMediaType first;
  ASSERT_EQ(GetMPEG4MediaType(old, 0, first), S_OK);
  EXPECT_EQ(first.formattype, FORMAT_VideoInfo);
  EXPECT_EQ(FormatBytes(first), b.Get());
  EXPECT_EQ(GetMPEG4MediaType(old, 1, untouched), VFW_S_NO_MORE_ITEMS);
}

TEST(MPEG4MediaType, AspectSizesAndRates) {
  const struct {
    int32_t width, height;
    uint16_t aw, ah;
    float rate;
    uint32_t x, y;
    uint64_t avg;
    size_t config;
    uint32_t length;
  } cases[] = {
      {720, 576, 12, 11, 25.0f, 15, 11, 400000, 0, 136},
      {720, 480, 4, 3, 29.97f, 2, 1, 333667, 1, 136},
      {1920, 1080, 1, 1, 0.0f, 16, 9, 0, 5, 140},
      {0, 0, 1, 1, 30.0f, 0, 0, 333333, 3, 136},  // size unknown
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    MPEG4Format f;
    f.width = c.width;
    f.height = c.height;
    f.aspectWidth = c.aw;
    f.aspectHeight = c.ah;
    f.frameRate = c.rate;
    const Bytes config(c.config, 0xAB);
    f.config = config;
    CMediaType mt;
    ASSERT_EQ(GetMPEG4MediaType(f, 0, mt), S_OK);
    ASSERT_EQ(mt.FormatLength(), c.length);
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.Format());
    EXPECT_EQ(info->hdr.dwPictAspectRatioX, c.x);
    EXPECT_EQ(info->hdr.dwPictAspectRatioY, c.y);
    EXPECT_EQ(static_cast<uint64_t>(info->hdr.AvgTimePerFrame), c.avg);
    EXPECT_EQ(info->cbSequenceHeader, c.config);
  }
}

// The MPEG-2 video type goes only to a decoder that takes it: the system's MPEG-4 decoder
// registered in a version from 1.0.11.0 below 1.1.0.0, or from 2.1.1.0 on; or none registered.
TEST(RTPSrcMPEG4Video, TheDecoderVersionGatesTheMpeg2VideoType) {
  const std::string clsid = "{E5A09B73-2C64-4D1F-B38A-7F14C6D850E2}";
  const struct {
    const char* what;
    const char* version;  // nullptr: no version record; "": not registered
    bool mpeg2;
  } cases[] = {
      {"not registered", "", true},
      {"no version record", nullptr, false},
      {"an unreadable version", "1.x", false},
      {"1.0.10.0", "1.0.10.0", false},
      {"1.0.11.0", "1.0.11.0", true},
      {"1.0.65535.65535", "1, 0, 65535, 65535", true},
      {"1.1.0.0", "1.1.0.0", false},
      {"2.1.0.0", "2.1.0.0", false},
      {"2.1.1.0", "2.1.1.0", true},
      {"3.0.0.0", "3.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedRegistry registry;
    ASSERT_FALSE(registry.Dir().empty());
    const std::string module = (registry.Dir() / "decoder.dll").string();
    if (!c.version || *c.version) {
      ASSERT_TRUE(registry.Register(clsid, module));
    }
    if (c.version && *c.version) std::ofstream(module + ".version") << "FileVersion=" << c.version << "\n";
    EXPECT_EQ(OfferMpeg2VideoToDecoder(), c.mpeg2);
    RTPSrcMPEG4Video source(MPEG4Description(), nullptr);
    EXPECT_EQ(source.OffersMpeg2Video(), c.mpeg2);
    CMediaType first, second;
    ASSERT_EQ(source.GetMediaType(first, 0), S_OK);
    EXPECT_EQ(first.formattype, c.mpeg2 ? FORMAT_MPEG2Video : FORMAT_VideoInfo);
    EXPECT_EQ(source.GetMediaType(second, 1), c.mpeg2 ? S_OK : VFW_S_NO_MORE_ITEMS);
    EXPECT_EQ(source.CheckMediaType(first), S_OK);
    CMediaType audio;
    audio.SetType(&MEDIATYPE_Audio);
    EXPECT_EQ(source.CheckMediaType(audio), S_FALSE);
  }
}

// The pixel aspect ratio of the configuration's video object layer, as the pin asks for it.
TEST(RTPSrcMPEG4Video, ThePixelAspectOfTheLayer) {
  ScopedRegistry registry;
  const struct {
    const char* config;  // a file of vol/; "" for none
    HRESULT result;
    uint16_t x, y;
  } cases[] = {
      {"ffmpeg-720x576-sar-12-11", S_OK, 12, 11},
      {"ffmpeg-720x480-sar-4-3-extended", S_OK, 4, 3},
      {"ffmpeg-320x240-r30", S_OK, 1, 1},
      {"", S_FALSE, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    SubSessionDesc d = MPEG4Description();
    d.config = *c.config ? ReadFixture(std::string("vol/") + c.config + ".bin") : Bytes{};
    RTPSrcMPEG4Video source(d, nullptr);
    uint16_t x = 0, y = 0;
    EXPECT_EQ(source.GetPixelAspect(x, y), c.result);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
  // A configuration that does not parse gives none.
  SubSessionDesc d = MPEG4Description();
  d.config.resize(20);
  RTPSrcMPEG4Video cut(d, nullptr);
  uint16_t x = 0, y = 0;
  EXPECT_EQ(cut.GetPixelAspect(x, y), S_FALSE);
  EXPECT_EQ(x, 1);
}

}  // namespace
