// Frames from MPEG-4 Visual packets: recordings of real senders, the same with packets taken
// out, and packet sequences built for one case each.
#include "rtp/MPEG4Depacketizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MPEG4TestSupport.h"

namespace {

using mpeg4test::Bytes;
using mpeg4test::Frame;
using mpeg4test::LoadPackets;
using mpeg4test::Packet;
using mpeg4test::ReadFixture;

using mpeg4test::SplitFrames;
using mpeg4test::VopType;
using Packets = std::vector<std::unique_ptr<RTPPacket>>;

// The encoder made I P P I P P; the recordings carry them as they were.
TEST(MPEG4Depacketizer, RecordedStreams) {
  const struct {
    const char* packets;
    const char* encoded;  // the elementary stream the sender was given; none: compare by type
  } cases[] = {
      {"gst-vops.bin", "gst-vops.m4v"},        // configuration in band, a VOP over several packets
      {"ffmpeg-vops.bin", "ffmpeg-vops.m4v"},  // the same from another sender
      {"sdp-config.bin", nullptr},             // configuration only in the SDP: frames start with a GOV
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packets);
    MPEG4Depacketizer d;
    const Packets packets = LoadPackets(c.packets);
    const std::vector<Frame> frames = mpeg4test::Run(d, packets);
    ASSERT_EQ(frames.size(), 6u);
    if (c.encoded) {
      const std::vector<Bytes> encoded = SplitFrames(ReadFixture(std::string("rtp/") + c.encoded));
      ASSERT_EQ(encoded.size(), frames.size());
      for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].bytes, encoded[i]) << "frame " << i;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      const bool intra = i % 3 == 0;
      EXPECT_EQ(VopType(frames[i].bytes), intra ? 0 : 1);
      EXPECT_EQ(frames[i].sync, intra);  // a P-VOP is no sync point
      EXPECT_EQ(frames[i].discontinuity, i == 0);
      if (i > 0) {
        // 30 frames a second on the 90 kHz clock, rounded by the sender.
        EXPECT_NEAR(static_cast<double>(frames[i].time - frames[i - 1].time), 333333.0, 200.0);
      }
    }
    // A frame of several packets has its first packet's time.
    EXPECT_EQ(frames[0].time, packets[0]->GetPresentationTime());
    const auto& counters = d.GetCounters();
    EXPECT_EQ(counters.packets, packets.size());
    EXPECT_EQ(counters.frames, 6u);
    EXPECT_EQ(counters.droppedFrames + counters.lossEvents + counters.beforeStart, 0u);
  }
  // The in-band configuration leads the I-VOPs.
  MPEG4Depacketizer d;
  const std::vector<Frame> frames = mpeg4test::Run(d, LoadPackets("gst-vops.bin"));
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(Bytes(frames[3].bytes.begin(), frames[3].bytes.begin() + 4), (Bytes{0, 0, 1, 0xB0}));
}

// Frame 3 (an I-VOP over many packets) loses a packet: it is dropped whole, and the frame after
// it carries the discontinuity.
TEST(MPEG4Depacketizer, LostPacketsDropTheFrame) {
  const std::vector<Frame> whole = [] {
    MPEG4Depacketizer d;
    return mpeg4test::Run(d, LoadPackets("ffmpeg-vops.bin"));
  }();
  ASSERT_EQ(whole.size(), 6u);
  const struct {
    const char* packets;
    std::vector<size_t> delivered;  // of the whole recording's frames
    std::vector<bool> discontinuity;
  } cases[] = {
      {"lost-first.bin", {0, 1, 2, 4, 5}, {true, false, false, true, false}},
      {"lost-middle.bin", {0, 1, 2, 4, 5}, {true, false, false, true, false}},
      // The marker packet: the frame's end shows only as the next timestamp after a gap.
      {"lost-marker.bin", {0, 1, 2, 4, 5}, {true, false, false, true, false}},
      // Joined after the first I-VOP: output starts at the next one.
      {"starts-with-p.bin", {3, 4, 5}, {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packets);
    MPEG4Depacketizer d;
    const std::vector<Frame> frames = mpeg4test::Run(d, LoadPackets(c.packets));
    ASSERT_EQ(frames.size(), c.delivered.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].bytes, whole[c.delivered[i]].bytes);
      EXPECT_EQ(frames[i].time, whole[c.delivered[i]].time);
      EXPECT_EQ(frames[i].discontinuity, c.discontinuity[i]);
      EXPECT_EQ(frames[i].sync, whole[c.delivered[i]].sync);
    }
  }
}

const Bytes kVol = {0, 0, 1, 0x20, 0x00, 0xC4, 0x8D};
Bytes Vop(uint8_t typeByte, const Bytes& data = {0x11, 0x22}) {
  Bytes v(5 + data.size());
  v[2] = 1;
  v[3] = 0xB6;
  v[4] = typeByte;
  std::copy(data.begin(), data.end(), v.begin() + 5);
  return v;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Out {
  size_t size;
  int64_t time;
  bool sync;
  bool discontinuity;
};

std::vector<Out> Outline(const std::vector<Frame>& frames) {
  std::vector<Out> out;
  for (const Frame& f : frames) out.push_back({f.bytes.size(), f.time, f.sync, f.discontinuity});
  return out;
}

bool operator==(const Out& a, const Out& b) {
  return a.size == b.size && a.time == b.time && a.sync == b.sync && a.discontinuity == b.discontinuity;
}
std::ostream& operator<<(std::ostream& o, const Out& f) {
  return o << "{" << f.size << " bytes, t " << f.time << (f.sync ? ", sync" : "") << (f.discontinuity ? ", disc" : "")
           << "}";
}

TEST(MPEG4Depacketizer, PacketSequences) {
  const Bytes i = Vop(0x10), p = Vop(0x50), b = Vop(0x90);
  const Bytes data = {0x55, 0x66, 0x77};
  const struct {
    const char* name;
    std::vector<std::tuple<uint16_t, uint32_t, bool, Bytes>> packets;
    std::vector<Out> frames;
  } cases[] = {
      {"a VOP over three packets has the first packet's time",
       {{1, 100, false, i}, {2, 100, false, data}, {3, 100, true, data}},
       {{13, 100, true, true}}},
      {"a P-VOP is no sync point", {{1, 100, true, i}, {2, 200, true, p}, {3, 300, true, b}},
       {{7, 100, true, true}, {7, 200, false, false}, {7, 300, false, false}}},
      // Key frames: an I-VOP whatever precedes it; a VOL, VO, GOV or VOS start (I13).
      {"a VOL and an I-VOP without a sequence header",
       {{1, 100, false, kVol}, {2, 100, true, i}, {3, 200, true, Cat({kVol, p})}},
       {{14, 100, true, true}, {14, 200, false, false}}},
      {"a GOV before the I-VOP", {{1, 100, true, Cat({{0, 0, 1, 0xB3, 0, 0x10, 0x07}, i})}},
       {{14, 100, true, true}}},
      {"user data before the I-VOP", {{1, 100, true, Cat({{0, 0, 1, 0xB2, 'c', 'a', 'm'}, i})}},
       {{14, 100, true, true}}},
      {"configuration alone, with a marker", {{1, 100, true, kVol}, {2, 200, true, p}},
       {{7, 100, true, true}, {7, 200, false, false}}},
      {"zero stuffing before the start code", {{1, 100, true, Cat({{0, 0}, i})}}, {{9, 100, true, true}}},
      // The VOP's start code ends one packet, its coding type opens the next.
      {"the coding type in the next packet", {{1, 100, false, {0, 0, 1, 0xB6}}, {2, 100, true, {0x10, 0x44}}},
       {{6, 100, true, true}}},
      {"the start code split over two packets", {{1, 100, false, Cat({kVol, {0, 0}})}, {2, 100, true, {1, 0xB6, 0x50, 1}}},
       {}},
      {"output starts at the first key frame", {{1, 100, true, p}, {2, 200, true, b}, {3, 300, true, i}},
       {{7, 300, true, true}}},
      {"joined inside a frame", {{1, 100, false, data}, {2, 100, true, data}, {3, 200, true, i}},
       {{7, 200, true, true}}},
      // Ends without a marker: at a new timestamp, or at the next VOP, whole when nothing is missing.
      {"no marker, then a new timestamp", {{1, 100, false, i}, {2, 200, true, p}},
       {{7, 100, true, true}, {7, 200, false, false}}},
      {"no marker, then a second VOP of the same time", {{1, 100, false, i}, {2, 100, true, p}},
       {{7, 100, true, true}, {7, 100, false, false}}},
      {"a packet without payload ends the frame", {{1, 100, false, i}, {2, 100, true, {}}, {3, 200, true, p}},
       {{7, 100, true, true}, {7, 200, false, false}}},
      // Losses.
      {"a lost middle packet", {{1, 100, true, i}, {2, 200, false, p}, {4, 200, true, data}, {5, 300, true, p}},
       {{7, 100, true, true}, {7, 300, false, true}}},
      {"a lost marker packet", {{1, 100, true, i}, {2, 200, false, p}, {4, 300, true, p}},
       {{7, 100, true, true}, {7, 300, false, true}}},
      {"a lost marker, the next VOP of the same time", {{1, 100, true, i}, {2, 200, false, p}, {4, 200, true, p}},
       {{7, 100, true, true}, {7, 200, false, true}}},
      {"a lost first packet", {{1, 100, true, i}, {3, 200, false, data}, {4, 200, true, data}, {5, 300, true, p}},
       {{7, 100, true, true}, {7, 300, false, true}}},
      {"a whole frame lost", {{1, 100, true, i}, {3, 300, true, p}}, {{7, 100, true, true}, {7, 300, false, true}}},
      {"across the sequence wrap", {{65535, 100, false, i}, {0, 100, true, data}}, {{10, 100, true, true}}},
      // Payloads too short to hold what is looked for.
      {"three bytes", {{1, 100, true, i}, {2, 200, false, {0, 0, 1}}, {3, 200, true, data}}, {{7, 100, true, true}}},
      {"a VOP start code without its type", {{1, 100, true, {0, 0, 1, 0xB6}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packets packets;
    for (const auto& [seq, ts, marker, payload] : c.packets) packets.push_back(Packet(seq, ts, marker, payload));
    MPEG4Depacketizer d;
    EXPECT_EQ(Outline(mpeg4test::Run(d, packets)), c.frames);
  }
}

// The payload starts after the CSRC list and the header extension, and ends before padding.
TEST(MPEG4Depacketizer, CsrcsExtensionAndPaddingAreNotPayload) {
  const Bytes vop = Vop(0x10);
  Bytes bytes = {0xB2, 0x80 | 96, 0, 7, 0, 0, 0x0B, 0xB8, 1, 2, 3, 4,  // V2, P, X, 2 CSRCs, marker
                 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,      // CSRCs
                 0xAB, 0xAC, 0, 1, 0x01, 0x02, 0x03, 0x04};           // one-word extension
  bytes.insert(bytes.end(), vop.begin(), vop.end());
  bytes.insert(bytes.end(), {0, 0, 3});  // padding of 3
  std::vector<std::unique_ptr<RTPPacket>> packets;
  packets.push_back(mpeg4test::MakePacket(bytes));
  ASSERT_NE(packets[0], nullptr);
  MPEG4Depacketizer d;
  const std::vector<Frame> frames = mpeg4test::Run(d, packets);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].bytes, vop);
  EXPECT_TRUE(frames[0].sync);
}

// A frame larger than the buffer is dropped whole, and the next one is marked; a frame that
// fills it exactly goes out.
TEST(MPEG4Depacketizer, FramesLargerThanTheBuffer) {
  const Bytes i = Vop(0x10, {1, 2, 3, 4, 5});  // 10 bytes
  const Bytes p = Vop(0x50, {1, 2, 3, 4, 5});
  Packets packets;
  packets.push_back(Packet(1, 100, true, i));
  packets.push_back(Packet(2, 200, false, p));
  packets.push_back(Packet(3, 200, true, Bytes(10, 0x33)));  // 20 bytes
  packets.push_back(Packet(4, 300, true, p));
  MPEG4Depacketizer d;
  EXPECT_EQ(Outline(mpeg4test::Run(d, packets, 10)), (std::vector<Out>{{10, 100, true, true}, {10, 300, false, true}}));
  EXPECT_EQ(d.GetCounters().oversizeFrames, 1u);
  EXPECT_EQ(d.LastOversizeNeeded(), 20u);
  EXPECT_EQ(d.LastOversizeCapacity(), 10u);

  // No buffer at all.
  MPEG4Depacketizer none;
  EXPECT_TRUE(mpeg4test::Run(none, packets, 0).empty());
}

TEST(MPEG4Depacketizer, FlushAndANewBuffer) {
  const Bytes i = Vop(0x10), p = Vop(0x50);
  Bytes buffer(100);
  MPEG4Depacketizer d;
  d.BeginFrame(buffer);
  ASSERT_EQ(d.Push(*Packet(1, 100, true, i)), MPEG4Depacketizer::Result::kFrame);
  // A flush drops the open frame; the next one is marked.
  d.BeginFrame(buffer);
  EXPECT_EQ(d.Push(*Packet(2, 200, false, p)), MPEG4Depacketizer::Result::kNeedMore);
  d.Flush();
  EXPECT_EQ(d.Push(*Packet(3, 200, true, Bytes{0x33})), MPEG4Depacketizer::Result::kNeedMore);  // its rest
  ASSERT_EQ(d.Push(*Packet(9, 300, true, p)), MPEG4Depacketizer::Result::kFrame);
  EXPECT_TRUE(d.GetFrame().discontinuity);
  EXPECT_EQ(d.GetFrame().time, 300);

  // A new buffer while a frame is open: that frame is gone, its rest skipped.
  d.BeginFrame(buffer);
  EXPECT_EQ(d.Push(*Packet(10, 400, false, p)), MPEG4Depacketizer::Result::kNeedMore);
  Bytes other(100);
  d.BeginFrame(other);
  EXPECT_EQ(d.Push(*Packet(11, 400, true, Bytes{0x33})), MPEG4Depacketizer::Result::kNeedMore);
  ASSERT_EQ(d.Push(*Packet(12, 500, true, p)), MPEG4Depacketizer::Result::kFrame);
  EXPECT_TRUE(d.GetFrame().discontinuity);
  EXPECT_EQ(d.GetCounters().droppedFrames, 3u);  // the flushed, the headless and the abandoned
}

}  // namespace
