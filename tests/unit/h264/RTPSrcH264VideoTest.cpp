// The H.264 media source between the packet buffer and the pin: packets in through AddPacket as
// a read thread gives them, samples out through GetCompleteMediaData into a buffer of the pin's
// size, as the pin thread asks for them.
#include "rtp/RTPSrcH264Video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "H264TestSupport.h"
#include "platform/dshow/Uuids.h"
#include "rtp/MediaSrcFactory.h"
#include "rtp/PacketPool.h"

namespace {

using h264test::LoadPackets;
using h264test::NalTypes;
using h264test::Packet;
using h264test::ReadFixture;
using h264test::SplitAnnexB;
using Bytes = std::vector<uint8_t>;
using Nals = std::vector<Bytes>;
using Packets = std::vector<std::unique_ptr<RTPPacket>>;

// A sequence parameter set of the test camera's encoder: 1280x720.
const Bytes kSps = ReadFixture("sps/main-1280x720.bin");
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};

Bytes Config(const Bytes& sps, const Bytes& pps) {
  Bytes c;
  for (const Bytes* s : {&sps, &pps}) {
    c.push_back(static_cast<uint8_t>(s->size() >> 8));
    c.push_back(static_cast<uint8_t>(s->size()));
    c.insert(c.end(), s->begin(), s->end());
  }
  return c;
}

Bytes AnnexB(const Nals& nals) {
  Bytes out;
  for (const Bytes& n : nals) {
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

SubSessionDesc H264Description(Bytes config = {}, float frameRate = 0.0f) {
  SubSessionDesc d;
  d.mediaMode = kMediaModeVideo;
  d.payloadType = 96;
  d.payloadFormat = kPayloadFormatH264;
  d.clockRate = 90000;
  d.frameRate = frameRate;
  d.config = std::move(config);
  if (!d.config.empty()) {
    d.width = 1280;
    d.height = 720;
  }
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
  explicit Rig(const SubSessionDesc& desc = H264Description()) : source(desc, nullptr) {
    source.Activate();
    source.SetWaitTimeout(0);
    // The packets missing from a recording are lost: their gaps are given up at once.
    source.GetBuffer().SetReorderWindow(0, 0);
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
  // The samples until the buffer runs dry, each written into a buffer of `capacity` bytes.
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

  RTPSrcH264Video source;

 private:
  bool segment_ = false;
};

// The pictures the encoder made, split at its access unit delimiters.
std::vector<Nals> EncodedPictures(const std::string& name) {
  std::vector<Nals> pictures;
  for (auto& nal : SplitAnnexB(ReadFixture("rtp/" + name))) {
    if ((nal[0] & 0x1F) == 9 || pictures.empty()) pictures.emplace_back();
    pictures.back().push_back(std::move(nal));
  }
  return pictures;
}

Nals Slices(const Nals& nals) {
  Nals out;
  for (const Bytes& n : nals) {
    if ((n[0] & 0x1F) >= 1 && (n[0] & 0x1F) <= 5) out.push_back(n);
  }
  return out;
}

TEST(RTPSrcH264Video, TheFactoryMakesItForH264Streams) {
  MediaSrcFactory factory(H264Description(), nullptr);
  std::unique_ptr<RTPSrc> source = factory.Create();
  ASSERT_NE(source, nullptr);
  EXPECT_NE(dynamic_cast<RTPSrcH264Video*>(source.get()), nullptr);
  EXPECT_EQ(source->GetCodec(), kCodecH264);
  EXPECT_EQ(source->GetMediaMode(), kMediaModeVideo);
}

// A recording of the test camera's payloader (FU-A, parameter sets before every IDR picture):
// one sample per picture with exactly its slices, in order and with rising times; packets go
// back to the pool once copied.
TEST(RTPSrcH264Video, OneSamplePerPictureFromARecordedStream) {
  const std::vector<Nals> encoded = EncodedPictures("fu-a.h264");
  ASSERT_EQ(encoded.size(), 6u);
  Rig rig;
  auto pool = std::make_shared<PacketPool>();
  rig.source.SetPacketPool(pool);
  Packets packets = LoadPackets("fu-a.bin");
  const size_t count = packets.size();
  rig.Give(std::move(packets));
  const std::vector<Sample> samples = rig.Drain();
  ASSERT_EQ(samples.size(), encoded.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Slices(SplitAnnexB(samples[i].bytes)), Slices(encoded[i]));
    EXPECT_EQ(samples[i].frame.syncPoint, (Slices(encoded[i]).front()[0] & 0x1F) == 5);
    EXPECT_FALSE(samples[i].frame.discontinuity);
    EXPECT_TRUE(samples[i].frame.hasTime);
    EXPECT_EQ(samples[i].frame.duration, 1);  // no frame rate in the description
    if (i > 0) {
      EXPECT_GT(samples[i].frame.time, samples[i - 1].frame.time);
    }
  }
  EXPECT_EQ(samples[0].frame.time, 0);
  // The first sample starts with the parameter sets the stream sent before its first picture.
  EXPECT_EQ(NalTypes(samples[0].bytes).front(), 7);
  EXPECT_EQ(pool->GetCount(), std::min(count, PacketPool::kMaxKept + 1));
}

// Without the marker bit, the next timestamp ends an access unit: the packet that shows it is
// kept for the next sample, not lost between two calls.
TEST(RTPSrcH264Video, APacketThatEndsTheAccessUnitBeforeItStartsTheNextSample) {
  const std::vector<Nals> encoded = EncodedPictures("single-nal.h264");
  Rig rig;
  rig.Give(LoadPackets("no-marker.bin"));
  const std::vector<Sample> samples = rig.Drain();
  // The last picture stays open: nothing after it says that it ended.
  ASSERT_EQ(samples.size(), encoded.size() - 1);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Slices(SplitAnnexB(samples[i].bytes)), Slices(encoded[i]));
    EXPECT_FALSE(samples[i].frame.discontinuity);
  }
}

// SPS and PPS as single NAL units without marker, then an IDR slice with it: one sample.
TEST(RTPSrcH264Video, ParameterSetsAndAnIdrSliceFormOneSyncSample) {
  Rig rig(H264Description({}, 25.0f));
  const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x33};
  rig.Give(Packet(10, 9000, false, kSps));
  rig.Give(Packet(11, 9000, false, kPps));
  rig.Give(Packet(12, 9000, true, idr));
  rig.Give(Packet(13, 12600, true, {0x41, 0x9A, 0x02}));
  const std::vector<Sample> samples = rig.Drain();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].bytes, AnnexB({kSps, kPps, idr}));
  EXPECT_TRUE(samples[0].frame.syncPoint);
  EXPECT_EQ(samples[0].frame.duration, 400000);  // 25 frames a second
  EXPECT_EQ(samples[1].bytes, AnnexB({{0x41, 0x9A, 0x02}}));
  EXPECT_FALSE(samples[1].frame.syncPoint);
  EXPECT_EQ(samples[1].frame.time - samples[0].frame.time, 400000);
}

// An FU-A start with indicator 0x7C and header 0x85 is an IDR slice; sequence numbers 65535 then
// 0 inside one access unit are contiguous.
TEST(RTPSrcH264Video, FragmentsAcrossTheSequenceNumberWrap) {
  Rig rig;
  rig.Give(Packet(65534, 3000, false, {0x7C, 0x85, 0x88, 0x80}));
  rig.Give(Packet(65535, 3000, false, {0x7C, 0x05, 0x01, 0x02}));
  rig.Give(Packet(0, 3000, true, {0x7C, 0x45, 0x03}));
  const std::vector<Sample> samples = rig.Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].bytes, (Bytes{0, 0, 1, 0x65, 0x88, 0x80, 0x01, 0x02, 0x03}));
  EXPECT_TRUE(samples[0].frame.syncPoint);
  EXPECT_FALSE(samples[0].frame.discontinuity);
}

// A lost middle fragment, and a whole lost access unit, mark the next sample delivered.
TEST(RTPSrcH264Video, LossMarksTheNextSampleAsADiscontinuity) {
  for (const char* file : {"fu-a-lost-middle.bin", "lost-whole-au.bin", "fu-a-short.bin"}) {
    SCOPED_TRACE(file);
    const std::vector<Nals> encoded = EncodedPictures("fu-a.h264");
    Rig rig;
    rig.Give(LoadPackets(file));
    const std::vector<Sample> samples = rig.Drain();
    ASSERT_EQ(samples.size(), 5u);
    const size_t pictures[] = {0, 2, 3, 4, 5};
    for (size_t i = 0; i < samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Slices(SplitAnnexB(samples[i].bytes)), Slices(encoded[pictures[i]]));
      EXPECT_EQ(samples[i].frame.discontinuity, i == 1);
    }
  }
}

// A STAP-A with SPS, PPS and the IDR slice is split into its NAL units.
TEST(RTPSrcH264Video, AggregationPacketsAreSplit) {
  Rig rig;
  rig.Give(LoadPackets("stap-a-sps-pps-idr.bin"));
  const std::vector<Sample> samples = rig.Drain();
  ASSERT_FALSE(samples.empty());
  const std::vector<int> types = NalTypes(samples[0].bytes);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{7, 8, 5}));
  EXPECT_TRUE(samples[0].frame.syncPoint);
}

// Header extensions and CSRC lists are not payload.
TEST(RTPSrcH264Video, HeaderExtensionsAndCsrcsAreSkipped) {
  Rig plain, extended;
  plain.Give(LoadPackets("single-nal.bin"));
  extended.Give(LoadPackets("ext-csrc.bin"));
  const std::vector<Sample> a = plain.Drain(), b = extended.Drain();
  ASSERT_EQ(a.size(), b.size());
  ASSERT_FALSE(a.empty());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].bytes, b[i].bytes);
}

// A stream that starts with P slices gives nothing until its first IDR picture.
TEST(RTPSrcH264Video, NothingBeforeTheFirstIdrPicture) {
  const std::vector<Nals> encoded = EncodedPictures("fu-a.h264");
  Rig rig;
  rig.Give(LoadPackets("starts-with-p.bin"));
  const std::vector<Sample> samples = rig.Drain();
  ASSERT_FALSE(samples.empty());
  EXPECT_TRUE(samples[0].frame.syncPoint);
  EXPECT_EQ(Slices(SplitAnnexB(samples[0].bytes)), Slices(encoded[3]));
  EXPECT_EQ(NalTypes(samples[0].bytes).front(), 7);
}

// An access unit larger than the sample buffer is dropped whole, nothing is written past the
// buffer, and the next sample carries the discontinuity.
TEST(RTPSrcH264Video, AnAccessUnitThatDoesNotFitIsDropped) {
  Rig whole;
  whole.Give(LoadPackets("fu-a.bin"));
  const std::vector<Sample> all = whole.Drain();
  ASSERT_EQ(all.size(), 6u);
  size_t largestP = 0;
  for (const Sample& s : all) {
    if (!s.frame.syncPoint) largestP = std::max(largestP, s.bytes.size());
  }
  ASSERT_LT(largestP, all[0].bytes.size());

  Rig rig;
  rig.Give(LoadPackets("fu-a.bin"));
  std::vector<Sample> samples;
  for (;;) {
    // Guard bytes after the sample buffer.
    Bytes memory(largestP + 64, 0xEE);
    MediaFrame frame;
    if (!rig.source.GetCompleteMediaData(std::span<uint8_t>(memory.data(), largestP), frame)) break;
    EXPECT_TRUE(std::all_of(memory.begin() + static_cast<ptrdiff_t>(largestP), memory.end(),
                            [](uint8_t b) { return b == 0xEE; }));
    samples.push_back({Bytes(memory.begin(), memory.begin() + static_cast<ptrdiff_t>(frame.size)), frame});
  }
  // Both IDR pictures dropped.
  ASSERT_EQ(samples.size(), 4u);
  for (const Sample& s : samples) EXPECT_FALSE(s.frame.syncPoint);
  EXPECT_TRUE(samples[0].frame.discontinuity);
  EXPECT_FALSE(samples[1].frame.discontinuity);
  EXPECT_TRUE(samples[2].frame.discontinuity);
  EXPECT_EQ(rig.source.GetDepacketizerCounters().oversizeUnits, 2u);
}

// The configuration sample: the description's parameter sets, else the stream's once it sent
// them; none when neither has any, or when they do not fit.
TEST(RTPSrcH264Video, ConfigurationFromTheDescriptionOrTheStream) {
  {
    Rig rig(H264Description(Config(kSps, kPps)));
    Bytes buffer(100);
    size_t size = 0;
    ASSERT_TRUE(rig.source.GetConfigData(buffer, size));
    buffer.resize(size);
    EXPECT_EQ(buffer, AnnexB({kSps, kPps}));
    Bytes tight(6 + kSps.size() + kPps.size() - 1);
    EXPECT_FALSE(rig.source.GetConfigData(tight, size));
    EXPECT_EQ(size, 0u);
  }
  {
    Rig rig;
    Bytes buffer(100);
    size_t size = 7;
    EXPECT_FALSE(rig.source.GetConfigData(buffer, size));
    EXPECT_EQ(size, 0u);
    rig.Give(Packet(1, 3000, false, kSps));
    rig.Give(Packet(2, 3000, false, kPps));
    rig.Give(Packet(3, 3000, true, {0x65, 0x88, 0x84}));
    ASSERT_EQ(rig.Drain().size(), 1u);
    ASSERT_TRUE(rig.source.GetConfigData(buffer, size));
    buffer.resize(size);
    EXPECT_EQ(buffer, AnnexB({kSps, kPps}));
  }
}

const BITMAPINFOHEADER& Bitmap(const CMediaType& mt) {
  const size_t offset = mt.formattype == FORMAT_MPEG2Video ? offsetof(VIDEOINFOHEADER2, bmiHeader)
                                                           : offsetof(VIDEOINFOHEADER, bmiHeader);
  return *reinterpret_cast<const BITMAPINFOHEADER*>(mt.Format() + offset);
}

// The three media types; the picture size from the description, or from the stream's own
// sequence parameter set when the description had none.
TEST(RTPSrcH264Video, MediaTypes) {
  Rig described(H264Description(Config(kSps, kPps), 30.0f));
  CMediaType mt;
  ASSERT_EQ(described.source.GetMediaType(mt, 0), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_H264);
  EXPECT_EQ(mt.formattype, FORMAT_MPEG2Video);
  EXPECT_EQ(mt.FormatLength(), (sizeof(MPEG2VIDEOINFO) + Config(kSps, kPps).size()) & ~size_t{3});
  EXPECT_EQ(Bitmap(mt).biWidth, 1280);
  EXPECT_EQ(Bitmap(mt).biHeight, 720);
  ASSERT_EQ(described.source.GetMediaType(mt, 1), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_H264);
  EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
  EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->AvgTimePerFrame, 333333);
  ASSERT_EQ(described.source.GetMediaType(mt, 2), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_h264);
  EXPECT_EQ(described.source.GetMediaType(mt, 3), VFW_S_NO_MORE_ITEMS);

  // Any video type is taken, nothing else.
  CMediaType other;
  other.SetType(&MEDIATYPE_Video);
  other.SetSubtype(&MEDIASUBTYPE_MJPG);
  EXPECT_EQ(described.source.CheckMediaType(other), S_OK);
  other.SetType(&MEDIATYPE_Audio);
  EXPECT_EQ(described.source.CheckMediaType(other), S_FALSE);

  Rig bare;
  ASSERT_EQ(bare.source.GetMediaType(mt, 0), S_OK);
  EXPECT_EQ(Bitmap(mt).biWidth, 0);
  bare.Give(Packet(1, 3000, false, kSps));
  bare.Give(Packet(2, 3000, false, kPps));
  bare.Give(Packet(3, 3000, true, {0x65, 0x88, 0x84}));
  ASSERT_EQ(bare.Drain().size(), 1u);
  ASSERT_EQ(bare.source.GetMediaType(mt, 0), S_OK);
  EXPECT_EQ(Bitmap(mt).biWidth, 1280);
  EXPECT_EQ(Bitmap(mt).biHeight, 720);
}

// A discarding flush while the packet that began the next access unit is held, or while an
// access unit is half assembled: neither reaches a sample, and the next sample is marked.
TEST(RTPSrcH264Video, AFlushDropsThePartialAccessUnit) {
  Rig rig;
  // An access unit without marker, and the first packet of the next one.
  rig.Give(Packet(1, 3000, false, kSps));
  rig.Give(Packet(2, 3000, false, kPps));
  rig.Give(Packet(3, 3000, false, {0x65, 0x88, 0x84}));
  rig.Give(Packet(4, 6000, false, {0x41, 0x9A, 0x01}));
  Bytes buffer(1000);
  MediaFrame frame;
  ASSERT_TRUE(rig.source.GetCompleteMediaData(buffer, frame));
  EXPECT_EQ(NalTypes(std::span<const uint8_t>(buffer.data(), frame.size)), (std::vector<int>{7, 8, 5}));
  // Packet 4 is held.
  rig.source.Flush(true);
  rig.source.ClearEndOfStream();
  rig.Give(Packet(5, 9000, false, {0x7C, 0x81, 0x9A}));  // a P slice started, never finished
  EXPECT_TRUE(rig.Drain().empty());
  rig.source.Flush(true);
  rig.source.ClearEndOfStream();
  rig.Give(Packet(6, 9000, false, {0x7C, 0x41, 0x02}));  // its end, after the flush
  rig.Give(Packet(7, 12000, true, {0x41, 0x9A, 0x03}));
  const std::vector<Sample> samples = rig.Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_EQ(samples[0].bytes, AnnexB({{0x41, 0x9A, 0x03}}));
  EXPECT_TRUE(samples[0].frame.discontinuity);
}

// A flush from another thread wakes a pin thread that waits for packets; the pin thread alone
// touches the partial access unit.
TEST(RTPSrcH264Video, AFlushFromAnotherThreadEndsTheWait) {
  Rig rig;
  rig.source.SetWaitTimeout(INFINITE);
  rig.Give(Packet(1, 3000, false, {0x65, 0x88, 0x84}));
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread pin([&] {
    Bytes buffer(1000);
    MediaFrame frame;
    result = rig.source.GetCompleteMediaData(buffer, frame);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);
  rig.source.Flush(true);
  pin.join();
  EXPECT_FALSE(result);
}

}  // namespace
