// The H.264 media source between the packet buffer and the pin: packets in through AddPacket as
// a read thread gives them, samples out through GetCompleteMediaData into a buffer of the pin's
// size, as the pin thread asks for them.
#include "rtp/RTPSrcH264Video.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "H264TestSupport.h"
#include "platform/dshow/Uuids.h"
#include "rtp/MediaSrcFactory.h"
#include "rtp/PacketPool.h"
#include "rtp/RTPBuffer.h"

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
  explicit Rig(const SubSessionDesc& desc = H264Description(), LossPolicy policy = LossPolicy::kConceal)
      : source(desc, nullptr) {
    source.Activate();
    source.SetWaitTimeout(0);
    // The packets missing from a recording are lost: their gaps are given up at once.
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

// Whether the slices of a damaged sample are what arrived of a picture's: some of them, in
// order, each whole or its beginning.
bool PartOf(const Nals& got, const Nals& picture) {
  size_t at = 0;
  for (const Bytes& slice : got) {
    while (at < picture.size() &&
           !(slice.size() <= picture[at].size() && std::equal(slice.begin(), slice.end(), picture[at].begin()))) {
      ++at;
    }
    if (at == picture.size()) return false;
    ++at;
  }
  return !got.empty();
}

// A stream made to order: pictures of `slices` slices, each slice in `fragments` FU-A
// fragments (1: a single NAL unit packet), an IDR picture every `gop`; with `stap`, the slices
// of a picture but the last travel together in one STAP-A. Every slice's bytes name its
// picture (PictureOf) and slice.
struct Made {
  Packets packets;
  std::vector<Nals> pictures;  // the slices of each picture
  std::vector<size_t> pictureOf;  // of each packet
};
Made MakeStream(size_t count, size_t slices, size_t fragments, size_t gop, bool stap = false) {
  Made m;
  uint16_t seq = 100;
  for (size_t pic = 0; pic < count; ++pic) {
    const uint32_t ts = static_cast<uint32_t>(3000 * (pic + 1));
    const bool idr = pic % gop == 0;
    Nals nals;
    for (size_t sl = 0; sl < slices; ++sl) {
      // first_mb_in_slice 0 for the first slice (its first bit set), another for the rest.
      // No zero bytes: nothing in them looks like a start code.
      Bytes nal = {static_cast<uint8_t>(idr ? 0x65 : 0x41), static_cast<uint8_t>(sl == 0 ? 0x88 : 0x08),
                   static_cast<uint8_t>(0x80 | pic >> 7), static_cast<uint8_t>(0x80 | (pic & 0x7F)),
                   static_cast<uint8_t>(0x80 | sl)};
      for (size_t k = 0; k < 3 * fragments; ++k) nal.push_back(static_cast<uint8_t>(0x10 + k));
      nals.push_back(nal);
    }
    m.pictures.push_back(nals);
    auto add = [&](bool marker, Bytes payload) {
      m.packets.push_back(Packet(seq++, ts, marker, std::move(payload)));
      m.pictureOf.push_back(pic);
    };
    for (size_t sl = 0; sl < slices; ++sl) {
      const Bytes& nal = nals[sl];
      const bool last = sl + 1 == slices;
      if (stap && !last) {
        if (sl > 0) continue;
        Bytes agg = {0x78};
        for (size_t k = 0; k + 1 < slices; ++k) {
          agg.push_back(0);
          agg.push_back(static_cast<uint8_t>(nals[k].size()));
          agg.insert(agg.end(), nals[k].begin(), nals[k].end());
        }
        add(false, agg);
      } else if (fragments == 1) {
        add(last, nal);
      } else {
        const size_t body = nal.size() - 1, piece = (body + fragments - 1) / fragments;
        for (size_t f = 0; f < fragments; ++f) {
          const uint8_t fu = static_cast<uint8_t>((f == 0 ? 0x80 : 0) | (f + 1 == fragments ? 0x40 : 0) | (nal[0] & 0x1F));
          Bytes payload = {static_cast<uint8_t>((nal[0] & 0xE0) | 28), fu};
          const size_t from = 1 + f * piece, to = std::min(nal.size(), from + piece);
          payload.insert(payload.end(), nal.begin() + static_cast<ptrdiff_t>(from), nal.begin() + static_cast<ptrdiff_t>(to));
          add(last && f + 1 == fragments, payload);
        }
      }
    }
  }
  return m;
}

size_t PictureOf(const Bytes& slice) { return size_t{slice[2] & 0x7Fu} << 7 | (slice[3] & 0x7Fu); }

// The packet index of fragment `f` of slice `sl` of picture `pic` in a stream without STAP-A.
size_t PacketIndex(size_t pic, size_t sl, size_t f, size_t slices, size_t fragments) {
  return (pic * slices + sl) * fragments + f;
}

// The two loss policies on pictures that lost packets: conceal delivers what arrived of each
// picture that kept a slice, marked; skip to key drops the damaged picture and every one after
// it up to the next whole IDR picture, so that what it delivers is whole.
TEST(RTPSrcH264Video, TheLossPolicyOnDamagedPictures) {
  constexpr size_t kPictures = 8, kGop = 4;
  struct Case {
    const char* what;
    size_t slices;
    size_t fragments;
    bool stap;
    std::vector<size_t> lost;       // packet indexes
    std::vector<size_t> concealed;  // pictures delivered with conceal
    std::vector<size_t> damaged;    // of those, the ones with a part missing
    std::vector<size_t> skipped;    // pictures delivered with skip to key
  };
  const std::vector<size_t> all = {0, 1, 2, 3, 4, 5, 6, 7}, fromSecondIdr = {0, 4, 5, 6, 7};
  const Case cases[] = {
      {"one slice: an FU-A middle fragment", 1, 4, false, {PacketIndex(1, 0, 2, 1, 4)}, all, {1}, fromSecondIdr},
      {"one slice: the FU-A start", 1, 4, false, {PacketIndex(2, 0, 0, 1, 4)}, {0, 1, 3, 4, 5, 6, 7}, {},
       {0, 1, 4, 5, 6, 7}},
      {"one slice: the FU-A end with the marker", 1, 4, false, {PacketIndex(1, 0, 3, 1, 4)}, all, {1},
       fromSecondIdr},
      {"one slice: a whole picture", 1, 1, false, {PacketIndex(2, 0, 0, 1, 1)}, {0, 1, 3, 4, 5, 6, 7}, {},
       {0, 1, 4, 5, 6, 7}},
      {"three slices: the first slice's FU-A start", 3, 3, false, {PacketIndex(1, 0, 0, 3, 3)}, all, {1},
       fromSecondIdr},
      {"three slices: a middle slice's middle fragment", 3, 3, false, {PacketIndex(5, 1, 1, 3, 3)}, all, {5},
       {0, 1, 2, 3, 4}},
      {"three slices: the last slice's end", 3, 3, false, {PacketIndex(2, 2, 2, 3, 3)}, all, {2},
       {0, 1, 4, 5, 6, 7}},
      {"three slices: a whole middle slice", 3, 1, false, {PacketIndex(1, 1, 0, 3, 1)}, all, {1}, fromSecondIdr},
      {"an IDR picture's middle fragment", 3, 3, false, {PacketIndex(4, 1, 1, 3, 3)}, all, {4}, {0, 1, 2, 3}},
      {"the first IDR picture's first slice", 3, 3, false, {0, 1, 2}, all, {0}, {4, 5, 6, 7}},
      // Two slices in a STAP-A, the third alone with the marker: packets 0-1 picture 0, 2-3 picture 1...
      {"STAP-A: the aggregate", 3, 1, true, {2}, all, {1}, fromSecondIdr},
      {"STAP-A: the slice after it", 3, 1, true, {3}, all, {1}, fromSecondIdr},
  };
  for (const Case& c : cases) {
    for (LossPolicy policy : {LossPolicy::kConceal, LossPolicy::kSkipToKey}) {
      SCOPED_TRACE(std::string(c.what) + ", " + LossPolicyName(policy));
      Made made = MakeStream(kPictures, c.slices, c.fragments, kGop, c.stap);
      Packets kept;
      for (size_t i = 0; i < made.packets.size(); ++i) {
        if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end()) kept.push_back(std::move(made.packets[i]));
      }
      Rig rig(H264Description(), policy);
      rig.Give(std::move(kept));
      const std::vector<Sample> samples = rig.Drain();
      const std::vector<size_t>& expected = policy == LossPolicy::kConceal ? c.concealed : c.skipped;
      std::vector<size_t> delivered;
      for (const Sample& sample : samples) {
        const Nals slices = Slices(SplitAnnexB(sample.bytes));
        ASSERT_FALSE(slices.empty());
        delivered.push_back(PictureOf(slices.front()));
      }
      ASSERT_EQ(delivered, expected);
      for (size_t i = 0; i < samples.size(); ++i) {
        const size_t pic = delivered[i];
        SCOPED_TRACE(pic);
        const Nals slices = Slices(SplitAnnexB(samples[i].bytes));
        const bool damaged = std::find(c.damaged.begin(), c.damaged.end(), pic) != c.damaged.end();
        if (policy == LossPolicy::kConceal && damaged) {
          EXPECT_TRUE(PartOf(slices, made.pictures[pic]));
          EXPECT_NE(slices, made.pictures[pic]);
        } else {
          EXPECT_EQ(slices, made.pictures[pic]);
        }
        EXPECT_EQ(samples[i].frame.syncPoint, pic % kGop == 0);
        // Marked: the damaged picture, the first after a lost one, the first after a skip.
        const bool after = i > 0 && delivered[i - 1] + 1 != pic;
        const bool first = i == 0 && pic != 0;
        EXPECT_EQ(samples[i].frame.discontinuity, damaged || after || first);
      }
      const RTPSrcCounters counters = rig.source.GetCounters();
      if (policy == LossPolicy::kConceal) {
        EXPECT_EQ(counters.concealedUnits, c.damaged.size());
        EXPECT_EQ(counters.skippedUnits, 0u);
      } else {
        EXPECT_EQ(counters.concealedUnits, 0u);
      }
    }
  }
}

// The recordings with losses: conceal keeps the damaged picture, skip to key goes on at the
// next IDR picture (every third).
TEST(RTPSrcH264Video, TheLossPolicyOnRecordedStreams) {
  const std::vector<Nals> encoded = EncodedPictures("fu-a.h264");
  struct Case {
    const char* file;
    std::vector<size_t> concealed;
    std::vector<size_t> skipped;
  };
  const Case cases[] = {
      {"fu-a-lost-middle.bin", {0, 1, 2, 3, 4, 5}, {0, 3, 4, 5}},
      {"fu-a-short.bin", {0, 1, 2, 3, 4, 5}, {0, 3, 4, 5}},
      {"lost-whole-au.bin", {0, 2, 3, 4, 5}, {0, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    for (LossPolicy policy : {LossPolicy::kConceal, LossPolicy::kSkipToKey}) {
      SCOPED_TRACE(std::string(c.file) + ", " + LossPolicyName(policy));
      Rig rig(H264Description(), policy);
      rig.Give(LoadPackets(c.file));
      const std::vector<Sample> samples = rig.Drain();
      const std::vector<size_t>& pictures = policy == LossPolicy::kConceal ? c.concealed : c.skipped;
      ASSERT_EQ(samples.size(), pictures.size());
      for (size_t i = 0; i < samples.size(); ++i) {
        SCOPED_TRACE(i);
        const Nals slices = Slices(SplitAnnexB(samples[i].bytes));
        if (samples[i].frame.discontinuity && pictures[i] == 1) {
          EXPECT_TRUE(PartOf(slices, Slices(encoded[1])));
        } else {
          EXPECT_EQ(slices, Slices(encoded[pictures[i]]));
        }
        EXPECT_EQ(samples[i].frame.discontinuity, i == 1);
      }
    }
  }
}

int64_t g_nowMs = 0;
int64_t FakeNow() { return g_nowMs; }

// The links of the field measurement, on the packet level: every packet delayed at random
// (packets overtake each other) and some lost, through a packet buffer with the reorder window
// on a simulated clock; the order it delivers in is what the H.264 source then reads.
std::vector<size_t> ThroughALink(const Made& made, int minDelayMs, int maxDelayMs, double loss) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> delay(minDelayMs, maxDelayMs);
  std::bernoulli_distribution lost(loss);
  struct Arrival {
    int64_t atMs;
    size_t index;
  };
  std::vector<Arrival> arrivals;
  for (size_t i = 0; i < made.packets.size(); ++i) {
    // 30 pictures a second, a picture's packets sent within 2 ms.
    const int64_t sendMs = static_cast<int64_t>(made.pictureOf[i]) * 100 / 3 + static_cast<int64_t>(i % 16) / 8;
    if (!lost(random)) arrivals.push_back({sendMs + delay(random), i});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) { return a.atMs < b.atMs; });
  RTPBuffer buffer("VIDEO", 90000);
  g_nowMs = 1'000'000;
  const int64_t start = g_nowMs;
  buffer.SetClock(&FakeNow);
  buffer.SetWaitTimeout(0);
  buffer.SetNewSegmentInfo(made.packets.front()->GetSequenceNumber(), 0, 0.0, false);
  std::vector<size_t> order;
  auto take = [&] {
    while (auto p = buffer.GetNextPacket()) order.push_back(static_cast<size_t>(p->GetSequenceNumber() - 100));
  };
  for (const Arrival& a : arrivals) {
    for (int64_t t = g_nowMs + 1; t < start + a.atMs; ++t) {
      g_nowMs = t;
      take();
    }
    g_nowMs = std::max(g_nowMs, start + a.atMs);
    auto p = h264test::MakePacket(made.packets[a.index]->GetBytes());
    p->SetReceiveTimeMs(g_nowMs);
    buffer.Insert(p);
    take();
  }
  g_nowMs += 1000;
  buffer.SetEndOfStream();
  take();
  return order;
}

TEST(RTPSrcH264Video, TheFieldLinksSimulated) {
  struct Case {
    const char* what;
    int minDelayMs;
    int maxDelayMs;
    double loss;
    size_t atLeastConcealed;  // of 300 pictures
  };
  const Case cases[] = {
      {"10 to 30 ms", 10, 30, 0.0, 300},
      {"0 to 200 ms", 0, 200, 0.0, 300},
      {"2 % loss", 0, 0, 0.02, 285},
      {"10 % loss", 0, 0, 0.10, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // 1280x720 at 4 Mbit/s: about 16 packets a picture; an encoder that cuts pictures in slices.
    const Made made = MakeStream(300, 4, 4, 30);
    const std::vector<size_t> order = ThroughALink(made, c.minDelayMs, c.maxDelayMs, c.loss);
    ASSERT_TRUE(std::is_sorted(order.begin(), order.end()));
    if (c.loss == 0.0) {
      EXPECT_EQ(order.size(), made.packets.size());
    }
    for (LossPolicy policy : {LossPolicy::kConceal, LossPolicy::kSkipToKey}) {
      SCOPED_TRACE(LossPolicyName(policy));
      Rig rig(H264Description(), policy);
      for (size_t i : order) {
        auto p = h264test::MakePacket(made.packets[i]->GetBytes());
        p->SetPresentationTime(made.packets[i]->GetPresentationTime());
        rig.Give(std::move(p));
      }
      const std::vector<Sample> samples = rig.Drain();
      size_t whole = 0;
      for (const Sample& sample : samples) {
        const Nals slices = Slices(SplitAnnexB(sample.bytes));
        ASSERT_FALSE(slices.empty());
        whole += slices == made.pictures[PictureOf(slices.front())];
      }
      if (policy == LossPolicy::kConceal) {
        EXPECT_GE(samples.size(), c.atLeastConcealed);
      } else {
        // Every picture delivered is whole, and nothing after a loss before an IDR picture.
        EXPECT_EQ(whole, samples.size());
      }
      if (c.loss == 0.0) {
        EXPECT_EQ(whole, 300u);
      }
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

// An access unit that outgrows the sample buffer is dropped as it does, nothing is written past
// the buffer, and the next sample is marked: conceal delivers the P pictures after each dropped
// IDR picture, skip to key waits for a whole IDR picture.
TEST(RTPSrcH264Video, AnAccessUnitThatOutgrowsTheSampleIsDropped) {
  Rig whole;
  whole.Give(LoadPackets("fu-a.bin"));
  const std::vector<Sample> all = whole.Drain();
  ASSERT_EQ(all.size(), 6u);
  size_t largestP = 0;
  for (const Sample& s : all) {
    if (!s.frame.syncPoint) largestP = std::max(largestP, s.bytes.size());
  }
  // Room for the P pictures and the parameter sets that lead the first sample.
  Bytes config(256);
  size_t configSize = 0;
  ASSERT_TRUE(whole.source.GetConfigData(config, configSize));
  const size_t room = largestP + configSize;
  ASSERT_LT(room, all[0].bytes.size());
  ASSERT_LT(room, all[3].bytes.size());

  for (LossPolicy policy : {LossPolicy::kConceal, LossPolicy::kSkipToKey}) {
    SCOPED_TRACE(LossPolicyName(policy));
    Rig rig(H264Description(), policy);
    rig.Give(LoadPackets("fu-a.bin"));
    std::vector<Sample> samples;
    for (;;) {
      // Guard bytes after the sample buffer.
      Bytes memory(room + 64, 0xEE);
      MediaFrame frame;
      if (!rig.source.GetCompleteMediaData(std::span<uint8_t>(memory.data(), room), frame)) break;
      EXPECT_TRUE(std::all_of(memory.begin() + static_cast<ptrdiff_t>(room), memory.end(),
                              [](uint8_t b) { return b == 0xEE; }));
      samples.push_back({Bytes(memory.begin(), memory.begin() + static_cast<ptrdiff_t>(frame.size)), frame});
    }
    EXPECT_EQ(rig.source.GetDepacketizerCounters().oversizeUnits, 2u);
    if (policy == LossPolicy::kSkipToKey) {
      // Neither IDR picture fits: nothing is whole enough to start from.
      EXPECT_TRUE(samples.empty());
      continue;
    }
    ASSERT_EQ(samples.size(), 4u);
    const size_t from[] = {1, 2, 4, 5};
    for (size_t i = 0; i < samples.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(samples[i].frame.discontinuity, i == 0 || i == 2);
      EXPECT_FALSE(samples[i].frame.syncPoint);
      EXPECT_EQ(samples[i].frame.time, all[from[i]].frame.time);
      EXPECT_EQ(Slices(SplitAnnexB(samples[i].bytes)), Slices(SplitAnnexB(all[from[i]].bytes)));
    }
  }
}

// A picture that never ends does not fill the buffer: once its packets hold the sample's size
// the waiting pin thread is woken, drops the picture and skips the rest of it as it comes; the
// next picture comes marked.
TEST(RTPSrcH264Video, APictureThatOutgrowsTheSampleIsDroppedAsItComes) {
  constexpr size_t kSample = 8000;
  Rig rig;
  // Far longer than the waits below: only a wake gets the pin thread going (the flush at the
  // end among them).
  rig.source.SetWaitTimeout(60000);
  std::mutex lock;
  std::vector<MediaFrame> frames;
  std::atomic<bool> stop{false};
  std::thread pin([&] {
    while (!stop) {
      Bytes sample(kSample);
      MediaFrame frame;
      if (!rig.source.GetCompleteMediaData(sample, frame)) continue;
      std::lock_guard guard(lock);
      frames.push_back(frame);
    }
  });
  auto delivered = [&] {
    std::lock_guard guard(lock);
    return frames.size();
  };
  auto waitFor = [](auto pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  rig.Give(Packet(1, 3000, true, Bytes{0x65, 0x88, 0x84, 0x00, 0x33}));
  ASSERT_TRUE(waitFor([&] { return delivered() == 1; }));

  // An FU-A start and 200 middle fragments of 1000 bytes on one timestamp, without an end.
  Bytes start = {0x7C, 0x81, 0x88};
  start.resize(1000, 0x55);
  rig.Give(Packet(2, 6000, false, start));
  Bytes middle = {0x7C, 0x01};
  middle.resize(1000, 0x55);
  for (uint16_t seq = 3; seq < 203; ++seq) rig.Give(Packet(seq, 6000, false, middle));
  // The pin took them while the picture went on: what stays is less than one sample's worth.
  EXPECT_TRUE(waitFor([&] { return rig.source.GetBuffer().GetHeldBytes() < static_cast<int64_t>(kSample); }))
      << rig.source.GetPacketCount() << " packets buffered";
  EXPECT_EQ(delivered(), 1u);

  rig.Give(Packet(203, 9000, true, Bytes{0x41, 0x9A, 0x02}));
  ASSERT_TRUE(waitFor([&] { return delivered() == 2; }));
  stop = true;
  rig.source.Flush(true);
  pin.join();
  std::lock_guard guard(lock);
  EXPECT_TRUE(frames[1].discontinuity);
  EXPECT_EQ(rig.source.GetDepacketizerCounters().oversizeUnits, 1u);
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

// The pixel aspect ratio is the sequence parameter set's sample aspect ratio, once there is one.
TEST(RTPSrcH264Video, ThePixelAspectRatioComesFromTheSequenceParameterSet) {
  const Bytes sar = ReadFixture("sps/main-720x576-sar-12-11.bin");
  uint16_t x = 0, y = 0;
  Rig bare;
  EXPECT_EQ(bare.source.GetPixelAspect(x, y), S_FALSE);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 1);
  bare.Give(Packet(1, 3000, false, sar));
  bare.Give(Packet(2, 3000, false, kPps));
  bare.Give(Packet(3, 3000, true, {0x65, 0x88, 0x84}));
  ASSERT_EQ(bare.Drain().size(), 1u);
  EXPECT_EQ(bare.source.GetPixelAspect(x, y), S_OK);
  EXPECT_EQ(x, 12);
  EXPECT_EQ(y, 11);

  SubSessionDesc described = H264Description(Config(kSps, kPps));
  described.aspectWidth = 32;  // as the description's header parser left it
  described.aspectHeight = 22;
  Rig rig(described);
  EXPECT_EQ(rig.source.GetPixelAspect(x, y), S_OK);
  EXPECT_EQ(x, 16);
  EXPECT_EQ(y, 11);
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
