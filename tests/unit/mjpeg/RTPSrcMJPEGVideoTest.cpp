// The Motion JPEG media source between the packet buffer and the pin: packets in through
// AddPacket as a read thread gives them, images out through GetCompleteMediaData into a buffer
// of the pin's size.
#include "rtp/RTPSrcMJPEGVideo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "MJPEGTestSupport.h"
#include "platform/dshow/Uuids.h"
#include "rtp/MediaSrcFactory.h"

namespace {

using namespace mjpegtest;

SubSessionDesc JpegDescription(int32_t width = 0, int32_t height = 0, float frameRate = 0.0f) {
  SubSessionDesc d;
  d.mediaMode = kMediaModeVideo;
  d.payloadType = 26;
  d.clockRate = 90000;
  d.width = width;
  d.height = height;
  d.frameRate = frameRate;
  return d;
}

struct Sample {
  Bytes bytes;
  MediaFrame frame;
};

// A source as the session and the pin drive it: active, in a play segment from the first packet
// given, and waits that end at once when nothing is buffered.
class Rig {
 public:
  explicit Rig(const SubSessionDesc& desc = JpegDescription(), LossPolicy policy = LossPolicy::kConceal)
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

  RTPSrcMJPEGVideo source;

 private:
  bool segment_ = false;
};

TEST(RTPSrcMJPEGVideo, TheFactoryMakesItForJpegStreams) {
  for (const SubSessionDesc& d : {JpegDescription(), [] {
         SubSessionDesc dynamic = JpegDescription();
         dynamic.payloadType = 96;
         dynamic.payloadFormat = kPayloadFormatMJPEG;
         return dynamic;
       }()}) {
    std::unique_ptr<RTPSrc> source = MediaSrcFactory(d, nullptr).Create();
    ASSERT_NE(source, nullptr);
    EXPECT_NE(dynamic_cast<RTPSrcMJPEGVideo*>(source.get()), nullptr);
    EXPECT_EQ(source->GetCodec(), kCodecMJPEG);
    EXPECT_EQ(source->GetMediaMode(), kMediaModeVideo);
    size_t size = 1;
    Bytes buffer(16);
    EXPECT_FALSE(source->GetConfigData(buffer, size));
  }
}

const VIDEOINFOHEADER& Info(const CMediaType& mt) { return *reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format()); }

// One media type, "MJPG" in a VIDEOINFOHEADER; the size from the description, or from the
// stream's first image when the description gave none (a sender's usual case below 2041).
TEST(RTPSrcMJPEGVideo, TheMediaType) {
  Rig described(JpegDescription(1280, 720, 25.0f));
  CMediaType mt;
  ASSERT_EQ(described.source.GetMediaType(mt, 0), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_MJPG);
  EXPECT_EQ(mt.formattype, FORMAT_VideoInfo);
  EXPECT_FALSE(mt.bFixedSizeSamples);
  EXPECT_FALSE(mt.bTemporalCompression);
  ASSERT_EQ(mt.FormatLength(), sizeof(VIDEOINFOHEADER));
  EXPECT_EQ(sizeof(VIDEOINFOHEADER), 88u);
  const VIDEOINFOHEADER& v = Info(mt);
  EXPECT_EQ(v.rcSource.right, 1280);
  EXPECT_EQ(v.rcSource.bottom, 720);
  EXPECT_EQ(v.rcTarget.right, 1280);
  EXPECT_EQ(v.dwBitRate, 10'000'000u);
  EXPECT_EQ(v.AvgTimePerFrame, 400000);
  EXPECT_EQ(v.bmiHeader.biSize, 40u);
  EXPECT_EQ(v.bmiHeader.biWidth, 1280);
  EXPECT_EQ(v.bmiHeader.biHeight, 720);
  EXPECT_EQ(v.bmiHeader.biPlanes, 1);
  EXPECT_EQ(v.bmiHeader.biBitCount, 24);
  EXPECT_EQ(v.bmiHeader.biCompression, MAKEFOURCC('M', 'J', 'P', 'G'));
  EXPECT_EQ(described.source.GetMediaType(mt, 1), VFW_S_NO_MORE_ITEMS);

  CMediaType other;
  other.SetType(&MEDIATYPE_Video);
  other.SetSubtype(&MEDIASUBTYPE_H264);
  EXPECT_EQ(described.source.CheckMediaType(other), S_OK);
  other.SetType(&MEDIATYPE_Audio);
  EXPECT_EQ(described.source.CheckMediaType(other), S_FALSE);

  Rig bare;
  ASSERT_EQ(bare.source.GetMediaType(mt, 0), S_OK);
  EXPECT_EQ(Info(mt).bmiHeader.biWidth, 0);
  EXPECT_EQ(Info(mt).AvgTimePerFrame, 0);
  bare.Give(LoadPackets("gst-type1-q255.bin"));
  ASSERT_EQ(bare.Drain().size(), 3u);
  ASSERT_EQ(bare.source.GetMediaType(mt, 0), S_OK);
  EXPECT_EQ(Info(mt).bmiHeader.biWidth, 160);
  EXPECT_EQ(Info(mt).bmiHeader.biHeight, 120);
}

// Every image is a sync point of duration 1 with its packets' time; fragments a network swapped
// come back in order through the buffer.
TEST(RTPSrcMJPEGVideo, OneSyncSamplePerImage) {
  const std::vector<Bytes> encoded = SplitImages(ReadFixture("jpeg/gst-type1-q50.mjpeg"));
  for (const char* file : {"gst-type1-q255.bin", "gst-swapped.bin"}) {
    SCOPED_TRACE(file);
    Rig rig;
    const Packets packets = LoadPackets(file);
    const int64_t t0 = packets.front()->GetPresentationTime();
    std::vector<int64_t> times;
    for (const auto& p : packets) {
      if (times.empty() || times.back() != p->GetPresentationTime()) times.push_back(p->GetPresentationTime());
    }
    for (const auto& p : packets) rig.Give(MakePacket(p->GetBytes()));
    const std::vector<Sample> samples = rig.Drain();
    ASSERT_EQ(samples.size(), 3u);
    for (size_t i = 0; i < samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(samples[i].frame.syncPoint);
      EXPECT_EQ(samples[i].frame.duration, 1);
      EXPECT_TRUE(samples[i].frame.hasTime);
      EXPECT_EQ(samples[i].frame.time, times[i] - t0);
      Bytes scan, original;
      SplitJpeg(samples[i].bytes, &scan);
      SplitJpeg(encoded[i], &original);
      EXPECT_EQ(scan, original);
    }
    EXPECT_FALSE(samples[1].frame.discontinuity);
  }
}

// A JPEG that lost a fragment does not decode: it is dropped under either loss policy, and the
// next whole image carries the discontinuity.
TEST(RTPSrcMJPEGVideo, ImagesThatLostAFragmentAreDroppedUnderEitherPolicy) {
  for (const char* file : {"gst-lost-first.bin", "gst-lost-middle.bin", "gst-lost-last.bin"}) {
    for (LossPolicy policy : {LossPolicy::kConceal, LossPolicy::kSkipToKey}) {
      SCOPED_TRACE(std::string(file) + ", " + LossPolicyName(policy));
      Rig rig(JpegDescription(), policy);
      const Packets packets = LoadPackets(file);
      const uint32_t lastTs = packets.back()->GetTimestamp();
      rig.Give(LoadPackets(file));
      const std::vector<Sample> samples = rig.Drain();
      ASSERT_EQ(samples.size(), 2u);
      EXPECT_TRUE(samples[0].frame.discontinuity);  // the start of the stream
      EXPECT_TRUE(samples[1].frame.discontinuity);
      EXPECT_EQ(samples[1].frame.time, rtp::TicksToHns(int64_t{lastTs} - packets.front()->GetTimestamp(), 90000));
      const RTPSrcCounters counters = rig.source.GetCounters();
      EXPECT_EQ(counters.concealedUnits, 0u);
      // A frame without its first fragment never begins.
      EXPECT_EQ(rig.source.GetDepacketizerCounters().droppedFrames, file == std::string("gst-lost-first.bin") ? 0u : 1u);
    }
  }
}

// An image larger than the pin's sample is dropped whole, and the next one is marked.
TEST(RTPSrcMJPEGVideo, AnImageThatDoesNotFitIsDroppedWhole) {
  Rig probe;
  probe.Give(LoadPackets("gst-type1-q255.bin"));
  const std::vector<Sample> whole = probe.Drain();
  ASSERT_EQ(whole.size(), 3u);
  const size_t largest = std::max({whole[0].bytes.size(), whole[1].bytes.size(), whole[2].bytes.size()});
  const size_t smallest = std::min({whole[0].bytes.size(), whole[1].bytes.size(), whole[2].bytes.size()});
  ASSERT_LT(smallest, largest);

  Rig rig;
  rig.Give(LoadPackets("gst-type1-q255.bin"));
  const std::vector<Sample> samples = rig.Drain(largest - 1);
  ASSERT_FALSE(samples.empty());
  ASSERT_LT(samples.size(), 3u);
  for (const Sample& s : samples) {
    EXPECT_LT(s.bytes.size(), largest);
    Bytes scan;
    SplitJpeg(s.bytes, &scan);
    EXPECT_EQ(scan[scan.size() - 2] << 8 | scan.back(), 0xFFD9);
  }
  EXPECT_EQ(rig.source.GetCounters().oversizeFrames, 3u - samples.size());
  // The first image after a dropped one is marked.
  for (size_t i = 0, at = 0; i < 3; ++i) {
    if (whole[i].bytes.size() == largest) continue;
    ASSERT_LT(at, samples.size());
    EXPECT_EQ(samples[at].frame.discontinuity, i == 0 || whole[i - 1].bytes.size() == largest) << i;
    ++at;
  }
}

// The pixel aspect ratio of the JFIF APP0 that the sender put into the header extension.
TEST(RTPSrcMJPEGVideo, ThePixelAspectRatioOfTheLastImage) {
  Rig rig;
  uint16_t x = 0, y = 0;
  EXPECT_EQ(rig.source.GetPixelAspect(x, y), S_FALSE);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  JpegFields f;
  f.extension = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 4, 0, 3, 0, 0};
  rig.Give(JpegPacket(f));
  ASSERT_EQ(rig.Drain().size(), 1u);
  EXPECT_EQ(rig.source.GetPixelAspect(x, y), S_OK);
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 3);
}

// A discarding flush drops the image half assembled; a flush from another thread ends the wait.
TEST(RTPSrcMJPEGVideo, AFlushDropsThePartialImage) {
  const Packets recorded = LoadPackets("gst-type1-q255.bin");
  Rig rig;
  for (size_t i = 0; i < 6; ++i) rig.Give(MakePacket(recorded[i]->GetBytes()));
  ASSERT_EQ(rig.Drain().size(), 1u);
  rig.source.Flush(true);
  rig.source.ClearEndOfStream();
  for (size_t i = 6; i < recorded.size(); ++i) rig.Give(MakePacket(recorded[i]->GetBytes()));
  const std::vector<Sample> samples = rig.Drain();
  ASSERT_EQ(samples.size(), 1u);
  EXPECT_TRUE(samples[0].frame.discontinuity);
  EXPECT_EQ(rig.source.GetDepacketizerCounters().droppedFrames, 1u);

  Rig waiting;
  waiting.source.SetWaitTimeout(INFINITE);
  waiting.Give(MakePacket(recorded[0]->GetBytes()));
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread pin([&] {
    Bytes buffer(1 << 16);
    MediaFrame frame;
    result = waiting.source.GetCompleteMediaData(buffer, frame);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(returned);
  waiting.source.Flush(true);
  pin.join();
  EXPECT_FALSE(result);
}

}  // namespace
