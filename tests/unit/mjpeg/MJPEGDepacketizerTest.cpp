// The Motion JPEG depacketizer on packets recorded from real senders (gst's rtpjpegpay, ffmpeg
// -f rtp), on variants cut from them, and on packets built field by field.
#include "rtp/MJPEGDepacketizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MJPEGTestSupport.h"
#include "../session/EventTestSupport.h"

namespace {

using namespace mjpegtest;
using event_test::LogCapture;

Bytes Table(const jpeg::QuantTable& t) { return Bytes(t.begin(), t.end()); }

// The payload header parser reads nothing past the bytes it was given and checks every length.
TEST(MJPEGPayloadHeader, EveryLengthIsCheckedAgainstTheBytesPresent) {
  const Bytes tables(128, 7);
  auto payload = [](JpegFields f) { return JpegPayload(f); };
  JpegFields restart;
  restart.type = 65;
  restart.restart = {0x00, 0x0A, 0xFF, 0xFF};
  JpegFields inBand;
  inBand.q = 255;
  inBand.quant = QuantHeader(tables);
  const struct {
    const char* what;
    Bytes bytes;
    MJPEGHeaderError error;
  } cases[] = {
      {"empty", {}, MJPEGHeaderError::kEmpty},
      {"the main header alone", Bytes(8, 0), MJPEGHeaderError::kTooShort},
      {"type 2", [&] { JpegFields f; f.type = 2; return payload(f); }(), MJPEGHeaderError::kUnsupportedType},
      {"type 66", [&] { JpegFields f = restart; f.type = 66; return payload(f); }(), MJPEGHeaderError::kUnsupportedType},
      {"type 128", [&] { JpegFields f; f.type = 128; return payload(f); }(), MJPEGHeaderError::kUnsupportedType},
      {"restart header cut", [&] { JpegFields f = restart; f.restart = {0}; f.scan = {1, 2}; return payload(f); }(),
       MJPEGHeaderError::kRestartHeader},
      {"table header cut", [&] { JpegFields f = inBand; f.quant = {0, 0}; f.scan = {1}; return payload(f); }(),
       MJPEGHeaderError::kQuantHeader},
      {"tables past the end", [&] { JpegFields f = inBand; f.quant.resize(60); f.scan = {}; return payload(f); }(),
       MJPEGHeaderError::kQuantPastEnd},
      {"length larger than the packet",
       [&] { JpegFields f = inBand; f.quant = {0, 0, 0xFF, 0xFF}; return payload(f); }(), MJPEGHeaderError::kQuantPastEnd},
      {"16-bit tables", [&] { JpegFields f = inBand; f.quant = QuantHeader(Bytes(256, 1), 3); return payload(f); }(),
       MJPEGHeaderError::kPrecision},
      {"96 table bytes", [&] { JpegFields f = inBand; f.quant = QuantHeader(Bytes(96, 1)); return payload(f); }(),
       MJPEGHeaderError::kQuantLength},
      {"nothing after the tables", [&] { JpegFields f = inBand; f.scan = {}; return payload(f); }(),
       MJPEGHeaderError::kNoScanData},
      {"nothing after the restart header", [&] { JpegFields f = restart; f.scan = {}; return payload(f); }(),
       MJPEGHeaderError::kNoScanData},
      {"type 1, Q 50", payload({}), MJPEGHeaderError::kNone},
      {"in-band tables", payload(inBand), MJPEGHeaderError::kNone},
      {"one table for all", [&] { JpegFields f = inBand; f.quant = QuantHeader(Bytes(64, 1)); return payload(f); }(),
       MJPEGHeaderError::kNone},
      {"tables sent before", [&] { JpegFields f = inBand; f.q = 200; f.quant = QuantHeader({}); return payload(f); }(),
       MJPEGHeaderError::kNone},
      // A later fragment has no table header, whatever its Q.
      {"Q 255 continuation", [&] { JpegFields f = inBand; f.offset = 9; f.quant = {}; return payload(f); }(),
       MJPEGHeaderError::kNone},
      {"restart types", payload(restart), MJPEGHeaderError::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Exactly the bytes given, so that a read past them is caught by the sanitizers.
    std::vector<uint8_t> exact(c.bytes);
    exact.shrink_to_fit();
    MJPEGPayloadHeader h;
    EXPECT_EQ(ParseMJPEGPayloadHeader(exact, h), c.error) << MJPEGHeaderErrorText(ParseMJPEGPayloadHeader(exact, h));
    if (c.error == MJPEGHeaderError::kNone) {
      EXPECT_FALSE(h.scan.empty());
      EXPECT_EQ(h.scan.data() + h.scan.size(), exact.data() + exact.size());
    }
  }
  MJPEGPayloadHeader h;
  ASSERT_EQ(ParseMJPEGPayloadHeader(payload(restart), h), MJPEGHeaderError::kNone);
  EXPECT_EQ(h.restartInterval, 10);
  EXPECT_EQ(h.restartField, 0xFFFF);
  ASSERT_EQ(ParseMJPEGPayloadHeader(payload(inBand), h), MJPEGHeaderError::kNone);
  EXPECT_EQ(h.quantTables.size(), 128u);
  EXPECT_EQ(h.scan.size(), 3u);
}

// The images the payloader was fed, to compare scan data and tables with.
std::vector<Bytes> Encoded() { return SplitImages(ReadFixture("jpeg/gst-type1-q50.mjpeg")); }

struct FixtureCase {
  const char* file;
  std::vector<bool> discontinuities;  // of the images delivered, in order
  std::vector<int> encoded;           // the image of gst-type1-q50.mjpeg each one is; -1: none
  uint8_t sampling;                   // of component 1
  uint16_t restartInterval;           // 0: no DRI
  bool oneTable;                      // the chroma table is the luma table
  const char* logged;                 // a line the file makes the depacketizer log, or null
};

// Every recording: whole images, each a JPEG of the right size, tables and sampling, whose scan
// data is the sender's; a frame that lost a fragment (or whose fragments came in the wrong
// order) is dropped, and the next one is marked.
TEST(MJPEGDepacketizer, RecordedStreamsGiveWholeImages) {
  const FixtureCase cases[] = {
      {"gst-type1-q255.bin", {true, false, false}, {0, 1, 2}, 0x22, 0, false, nullptr},
      {"camera-q50.bin", {true, false, false}, {0, 1, 2}, 0x22, 0, false, nullptr},
      {"camera-q200-cached.bin", {true, false, false}, {0, 1, 2}, 0x22, 0, false, nullptr},
      {"gst-type0-q255.bin", {true, false}, {-1, -1}, 0x21, 0, false, nullptr},
      {"gst-restart-type65.bin", {true, false}, {-1, -1}, 0x22, 10, false, nullptr},
      {"ffmpeg-type1-q255-one-table.bin", {true, false, false}, {-1, -1, -1}, 0x22, 0, true, nullptr},
      {"gst-lost-first.bin", {true, true}, {0, 2}, 0x22, 0, false, "Missing JPEG start fragment"},
      {"gst-lost-middle.bin", {true, true}, {0, 2}, 0x22, 0, false, "Missing JPEG fragment(s)"},
      {"gst-lost-last.bin", {true, true}, {0, 2}, 0x22, 0, false, "Missing JPEG fragment(s)"},
      {"gst-swapped.bin", {true, true}, {0, 2}, 0x22, 0, false, "Missing JPEG fragment(s)"},
  };
  const std::vector<Bytes> encoded = Encoded();
  ASSERT_EQ(encoded.size(), 3u);
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.file);
    LogCapture log;
    MJPEGDepacketizer d;
    const Packets packets = LoadPackets(c.file);
    ASSERT_FALSE(packets.empty());
    const std::vector<Image> images = Depacketize(d, packets);
    ASSERT_EQ(images.size(), c.discontinuities.size());
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(i);
      const Image& image = images[i];
      EXPECT_FALSE(image.oversize);
      EXPECT_EQ(image.frame.discontinuity, c.discontinuities[i]);
      EXPECT_EQ(image.frame.width, 160);
      EXPECT_EQ(image.frame.height, 120);
      Bytes scan;
      const std::vector<Segment> s = SplitJpeg(image.bytes, &scan);
      ASSERT_NE(Find(s, 0xC0), nullptr);
      const Bytes& sof = Find(s, 0xC0)->bytes;
      EXPECT_EQ(sof[5] << 8 | sof[6], 120);
      EXPECT_EQ(sof[7] << 8 | sof[8], 160);
      EXPECT_EQ(sof[11], c.sampling);
      const Segment* dri = Find(s, 0xDD);
      if (c.restartInterval) {
        ASSERT_NE(dri, nullptr);
        EXPECT_EQ(dri->bytes[4] << 8 | dri->bytes[5], c.restartInterval);
        const Bytes rst0 = {0xFF, 0xD0};
        EXPECT_NE(std::search(scan.begin(), scan.end(), rst0.begin(), rst0.end()), scan.end());
      } else {
        EXPECT_EQ(dri, nullptr);
      }
      // Every image ends with EOI, the sender's or an appended one.
      ASSERT_GE(scan.size(), 2u);
      EXPECT_EQ(scan[scan.size() - 2], 0xFF);
      EXPECT_EQ(scan.back(), 0xD9);
      const std::vector<Bytes> tables = QuantTablesOf(image.bytes);
      if (c.oneTable) {
        EXPECT_EQ(tables[0], tables[1]);
      }
      if (c.encoded[i] >= 0) {
        // Byte for byte the encoder's scan data, under the encoder's own tables.
        const Bytes& original = encoded[static_cast<size_t>(c.encoded[i])];
        Bytes originalScan;
        SplitJpeg(original, &originalScan);
        EXPECT_EQ(scan, originalScan);
        const std::vector<Bytes> originalTables = QuantTablesOf(original);
        EXPECT_EQ(tables[0], originalTables[0]);
        EXPECT_EQ(tables[1], originalTables[1]);
      }
    }
    if (c.logged) {
      EXPECT_TRUE(log.Has(c.logged)) << log.All();
    }
    const MJPEGDepacketizerCounters& n = d.GetCounters();
    EXPECT_EQ(n.frames, images.size());
    EXPECT_EQ(n.packets, packets.size());
    EXPECT_EQ(n.malformed + n.unsupported, 0u);
    EXPECT_EQ(n.appendedEoi, c.oneTable ? images.size() : 0u);  // ffmpeg leaves EOI out
  }
}

// A single-packet frame as a camera of small pictures sends it.
JpegFields Single(uint16_t seq, uint8_t q = 50) {
  JpegFields f;
  f.seq = seq;
  f.ts = 3000u * seq;
  f.q = q;
  return f;
}

// Q below 128: tables from Q, recomputed when Q changes. Q 128 to 254: the tables of the
// frame's first packet, kept per Q for frames that send none; never tables of another frame or
// another Q, and none made up before the sender sent them.
TEST(MJPEGDepacketizer, QuantizationTablesAreThoseOfEachFrame) {
  const Bytes lumaA(64, 3), chromaA(64, 4), lumaB(64, 5), chromaB(64, 6);
  auto tables = [](const Bytes& l, const Bytes& c) {
    Bytes t = l;
    t.insert(t.end(), c.begin(), c.end());
    return QuantHeader(t);
  };
  struct Step {
    uint8_t q;
    Bytes quant;   // for Q 128 and above
    bool delivered;
    Bytes luma;    // expected tables when delivered
    Bytes chroma;
  };
  const Step steps[] = {
      {50, {}, true, Table(jpeg::TablesFromQ(50).luma), Table(jpeg::TablesFromQ(50).chroma)},
      {70, {}, true, Table(jpeg::TablesFromQ(70).luma), Table(jpeg::TablesFromQ(70).chroma)},
      {50, {}, true, Table(jpeg::TablesFromQ(50).luma), Table(jpeg::TablesFromQ(50).chroma)},
      {200, QuantHeader({}), false, {}, {}},  // no tables for Q 200 yet
      {200, tables(lumaA, chromaA), true, lumaA, chromaA},
      {200, QuantHeader({}), true, lumaA, chromaA},  // cached
      {201, tables(lumaB, chromaB), true, lumaB, chromaB},
      {200, QuantHeader({}), true, lumaA, chromaA},  // per Q
      {201, QuantHeader({}), true, lumaB, chromaB},
      {255, tables(lumaB, chromaA), true, lumaB, chromaA},
      {255, QuantHeader({}), false, {}, {}},  // Q 255 must bring its tables
      {202, tables(Bytes(64, 0), chromaA), false, {}, {}},  // a quantizer of 0 decodes nothing
      {202, QuantHeader({}), false, {}, {}},
      {90, {}, true, Table(jpeg::TablesFromQ(90).luma), Table(jpeg::TablesFromQ(90).chroma)},
  };
  LogCapture log;
  MJPEGDepacketizer d;
  Packets packets;
  for (size_t i = 0; i < std::size(steps); ++i) {
    JpegFields f = Single(static_cast<uint16_t>(i + 1), steps[i].q);
    f.quant = steps[i].quant;
    packets.push_back(JpegPacket(f));
  }
  std::vector<Image> images = Depacketize(d, packets);
  size_t at = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (!steps[i].delivered) continue;
    ASSERT_LT(at, images.size());
    const Image& image = images[at++];
    EXPECT_EQ(image.frame.timestamp, 3000u * (i + 1));
    const std::vector<Bytes> t = QuantTablesOf(image.bytes);
    EXPECT_EQ(t[0], steps[i].luma);
    EXPECT_EQ(t[1], steps[i].chroma);
    // The frame after a dropped one is marked.
    EXPECT_EQ(image.frame.discontinuity, i == 0 || !steps[i - 1].delivered);
  }
  EXPECT_EQ(at, images.size());
  EXPECT_EQ(d.GetCounters().missingTables, 2u);
  EXPECT_TRUE(log.Has("JPEG quantization tables of Q 200 not received yet: frame dropped"));
}

// The size comes from the packets (a multiple of 8), exact from the description when it rounds
// up to the same, and from the description alone above 2040 (the packets give 0 there).
TEST(MJPEGDepacketizer, ThePictureSizeComesFromThePackets) {
  const struct {
    const char* what;
    int32_t describedWidth, describedHeight;
    uint8_t width8, height8;
    uint16_t width, height;  // 0: dropped
  } cases[] = {
      {"packets only", 0, 0, 20, 15, 160, 120},
      {"the description rounds up to the packets'", 158, 113, 20, 15, 158, 113},
      {"the description of another size", 1920, 1080, 20, 15, 160, 120},
      {"above 2040: the description", 4096, 2160, 0, 0, 4096, 2160},
      {"above 2040 in one direction", 2560, 1440, 0, 180, 2560, 1440},
      {"above 2040 without a description", 0, 0, 0, 15, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    MJPEGDepacketizer d;
    d.SetDescriptionSize(c.describedWidth, c.describedHeight);
    JpegFields f = Single(1);
    f.width8 = c.width8;
    f.height8 = c.height8;
    Packets packets;
    packets.push_back(JpegPacket(f));
    const std::vector<Image> images = Depacketize(d, packets);
    if (c.width == 0) {
      EXPECT_TRUE(images.empty());
      EXPECT_TRUE(log.Has("JPEG picture size unknown"));
      continue;
    }
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].frame.width, c.width);
    EXPECT_EQ(images[0].frame.height, c.height);
    const std::vector<Segment> segments = SplitJpeg(images[0].bytes);
    const Bytes& sof = Find(segments, 0xC0)->bytes;
    EXPECT_EQ(sof[5] << 8 | sof[6], c.height);
    EXPECT_EQ(sof[7] << 8 | sof[8], c.width);
  }
}

// The header follows each frame's type and size: a stream that changes them gets new headers.
TEST(MJPEGDepacketizer, TypeAndSizeAreReadFromEveryFrame) {
  MJPEGDepacketizer d;
  Packets packets;
  JpegFields a = Single(1);
  JpegFields b = Single(2);
  b.type = 0;
  b.width8 = 80;
  b.height8 = 45;
  JpegFields c = Single(3);
  c.type = 64;
  c.restart = {0x00, 0x28, 0xFF, 0xFF};
  for (const JpegFields* f : {&a, &b, &c}) packets.push_back(JpegPacket(*f));
  const std::vector<Image> images = Depacketize(d, packets);
  ASSERT_EQ(images.size(), 3u);
  const struct {
    uint8_t sampling;
    int width, height;
    bool dri;
  } expected[] = {{0x22, 160, 120, false}, {0x21, 640, 360, false}, {0x21, 160, 120, true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::vector<Segment> s = SplitJpeg(images[i].bytes);
    const Bytes& sof = Find(s, 0xC0)->bytes;
    EXPECT_EQ(sof[11], expected[i].sampling);
    EXPECT_EQ(sof[7] << 8 | sof[8], expected[i].width);
    EXPECT_EQ(sof[5] << 8 | sof[6], expected[i].height);
    EXPECT_EQ(Find(s, 0xDD) != nullptr, expected[i].dri);
  }
}

// A fragment whose type, Q, size or timestamp differs from its frame's first packet belongs to
// another frame: both are incomplete. Offsets must join up without a gap or an overlap.
TEST(MJPEGDepacketizer, FragmentsJoinUpFromOffset0) {
  auto frame = [](uint16_t seq, uint32_t ts, std::vector<uint32_t> offsets) {
    Packets packets;
    for (size_t i = 0; i < offsets.size(); ++i) {
      JpegFields f;
      f.seq = static_cast<uint16_t>(seq + i);
      f.ts = ts;
      f.offset = offsets[i];
      f.marker = i + 1 == offsets.size();
      f.scan = Bytes(100, static_cast<uint8_t>(i + 1));
      packets.push_back(JpegPacket(f));
    }
    return packets;
  };
  const struct {
    const char* what;
    std::vector<uint32_t> offsets;
    bool whole;
  } cases[] = {
      {"joined", {0, 100, 200}, true},
      {"a gap", {0, 100, 250}, false},
      {"an overlap", {0, 100, 150}, false},
      {"a repeat", {0, 100, 100}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MJPEGDepacketizer d;
    Packets packets = frame(10, 3000, c.offsets);
    Packets next = frame(13, 6000, {0, 100});
    for (auto& p : next) packets.push_back(std::move(p));
    const std::vector<Image> images = Depacketize(d, packets);
    ASSERT_EQ(images.size(), c.whole ? 2u : 1u);
    EXPECT_EQ(images.back().frame.timestamp, 6000u);
    EXPECT_EQ(images.back().frame.discontinuity, !c.whole);
    if (c.whole) {
      Bytes scan;
      SplitJpeg(images[0].bytes, &scan);
      EXPECT_EQ(scan.size(), 302u);  // and the appended EOI
    }
  }
  // A fragment of another frame in the middle: a camera's frames interleaved by a relay.
  for (int field = 0; field < 4; ++field) {
    SCOPED_TRACE(field);
    MJPEGDepacketizer d;
    Packets packets = frame(10, 3000, {0, 100, 200});
    JpegFields f;
    f.seq = 11;
    f.ts = field == 0 ? 3001 : 3000;
    f.offset = 100;
    f.marker = false;
    f.type = field == 1 ? 0 : 1;
    f.q = field == 2 ? 51 : 50;
    f.width8 = field == 3 ? 21 : 20;
    packets[1] = JpegPacket(f);
    EXPECT_TRUE(Depacketize(d, packets).empty());
    EXPECT_EQ(d.GetCounters().droppedFrames, 1u);
  }
}

// A single-packet frame after a partial one drops the partial (and is marked); one after lost
// frames is delivered marked. A frame that does not fit is dropped whole, never cut.
TEST(MJPEGDepacketizer, PartialsAreNeverDelivered) {
  LogCapture log;
  MJPEGDepacketizer d;
  Packets packets;
  JpegFields first = Single(1);
  first.marker = false;
  packets.push_back(JpegPacket(first));
  packets.push_back(JpegPacket(Single(2)));
  packets.push_back(JpegPacket(Single(3)));
  packets.push_back(JpegPacket(Single(7)));  // 4 to 6 lost
  std::vector<Image> images = Depacketize(d, packets);
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(images[0].frame.timestamp, 6000u);
  EXPECT_TRUE(images[0].frame.discontinuity);
  EXPECT_FALSE(images[1].frame.discontinuity);
  EXPECT_TRUE(images[2].frame.discontinuity);
  EXPECT_TRUE(log.Has("Missing JPEG fragment(s)"));
  EXPECT_TRUE(log.Has("Missing JPEG frame"));

  // Exactly the bytes of a whole image fit; one byte less and it is dropped.
  const Packets recorded = LoadPackets("gst-type1-q255.bin");
  MJPEGDepacketizer whole;
  const std::vector<Image> sized = Depacketize(whole, recorded);
  ASSERT_EQ(sized.size(), 3u);
  const size_t size = sized[1].bytes.size();
  for (const size_t capacity : {size, size - 1, size_t{100}, size_t{0}}) {
    SCOPED_TRACE(capacity);
    MJPEGDepacketizer tight;
    Packets one;
    for (size_t i = 4; i < 8; ++i) one.push_back(MakePacket(recorded[i]->GetBytes()));
    const std::vector<Image> got = Depacketize(tight, one, capacity);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].oversize, capacity < size);
    EXPECT_EQ(got[0].frame.size, size);  // what the whole image needs when it did not fit
    EXPECT_EQ(tight.GetCounters().oversizeFrames, capacity < size ? 1u : 0u);
  }
}

// The buffer's discontinuity mark, a flush and a buffer given up drop the open frame.
TEST(MJPEGDepacketizer, MarksFlushesAndAbandonedBuffersDropTheOpenFrame) {
  const Packets recorded = LoadPackets("gst-type1-q255.bin");
  auto copy = [&](size_t i) { return MakePacket(recorded[i]->GetBytes()); };
  {
    MJPEGDepacketizer d;
    Packets packets;
    for (size_t i = 0; i < 8; ++i) packets.push_back(copy(i));
    packets[6]->SetDiscontinuity(true);  // the buffer gave up packets before it
    const std::vector<Image> images = Depacketize(d, packets);
    ASSERT_EQ(images.size(), 1u);
  }
  for (int how = 0; how < 2; ++how) {
    MJPEGDepacketizer d;
    Bytes buffer(1 << 16);
    d.BeginFrame(buffer);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(d.Push(*copy(i)), MJPEGDepacketizer::Result::kNeedMore);
    EXPECT_EQ(d.Push(*copy(3)), MJPEGDepacketizer::Result::kFrame);
    d.BeginFrame(buffer);
    for (size_t i = 4; i < 6; ++i) EXPECT_EQ(d.Push(*copy(i)), MJPEGDepacketizer::Result::kNeedMore);
    if (how == 0) {
      d.Flush();
    } else {
      d.BeginFrame(buffer);
    }
    EXPECT_EQ(d.Push(*copy(6)), MJPEGDepacketizer::Result::kNeedMore);
    EXPECT_EQ(d.Push(*copy(7)), MJPEGDepacketizer::Result::kNeedMore);
    for (size_t i = 8; i < 12; ++i) (void)d.Push(*copy(i));
    EXPECT_EQ(d.GetCounters().frames, 2u);
    EXPECT_TRUE(d.GetFrame().discontinuity);
    EXPECT_EQ(d.GetFrame().timestamp, recorded[8]->GetTimestamp());
  }
}

// Broken and unsupported packets drop the frame they fall into; 16-bit tables are logged once.
TEST(MJPEGDepacketizer, BrokenPacketsDropTheirFrame) {
  LogCapture log;
  MJPEGDepacketizer d;
  Packets packets;
  JpegFields f = Single(1);
  f.marker = false;
  packets.push_back(JpegPacket(f));
  JpegFields bad = f;
  bad.seq = 2;
  bad.offset = 3;
  bad.type = 7;
  bad.marker = true;
  packets.push_back(JpegPacket(bad));
  for (uint16_t seq = 3; seq <= 5; ++seq) {
    JpegFields wide = Single(seq, 255);
    wide.quant = QuantHeader(Bytes(256, 1), 3);
    packets.push_back(JpegPacket(wide));
  }
  packets.push_back(JpegPacket(Single(6)));
  const std::vector<Image> images = Depacketize(d, packets);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].frame.timestamp, 18000u);
  EXPECT_TRUE(images[0].frame.discontinuity);
  EXPECT_EQ(d.GetCounters().unsupported, 4u);
  EXPECT_EQ(log.Count("JPEG data uses unsupported type or quantization precision"), 2u);
  EXPECT_TRUE(log.Has("Process payload header failed"));
}

// APP0 segments in the RTP header extension are taken over, and their JFIF densities are the
// pixel aspect ratio.
TEST(MJPEGDepacketizer, ExtensionApp0GivesThePixelAspectRatio) {
  MJPEGDepacketizer d;
  uint16_t x = 0, y = 0;
  EXPECT_FALSE(d.GetPixelAspect(x, y));
  JpegFields f = Single(1);
  f.extension = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 4, 0, 3, 0, 0};
  Packets packets;
  packets.push_back(JpegPacket(f));
  packets.push_back(JpegPacket(Single(2)));
  Bytes buffer(1 << 16);
  d.BeginFrame(buffer);
  ASSERT_EQ(d.Push(*packets[0]), MJPEGDepacketizer::Result::kFrame);
  const std::vector<Segment> s = SplitJpeg(Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(d.GetFrame().size)));
  EXPECT_EQ(s[1].bytes, Bytes(f.extension.begin(), f.extension.end()));
  ASSERT_TRUE(d.GetPixelAspect(x, y));
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 3);
  d.BeginFrame(buffer);
  ASSERT_EQ(d.Push(*packets[1]), MJPEGDepacketizer::Result::kFrame);
  EXPECT_FALSE(d.GetPixelAspect(x, y));  // that of the last image
}

}  // namespace
