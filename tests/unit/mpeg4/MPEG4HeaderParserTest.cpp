// The decoder configuration of an MPEG-4 Visual stream: real configurations as encoders write
// them, the syntax branches one field at a time, and configurations that are cut short or made
// up, which must fail without reading outside their bytes.
#include "rtp/MPEG4HeaderParser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "MPEG4TestSupport.h"
#include "net/SessionManager.h"

namespace {

using mpeg4test::BitWriter;
using mpeg4test::Bytes;
using mpeg4test::ReadFixture;

// Each row pairs a fixture with the values its bits must yield. The rows differ in size, aspect
// code and time resolution, so a field read at the wrong width shows up in at least one expected
// number.
TEST(MPEG4HeaderParser, RealConfigurations) {
  const struct {
    const char* file;
    int32_t width, height;
    uint16_t aspectWidth, aspectHeight;
    uint8_t aspectInfo;
    uint16_t resolution;
    // Follows from the resolution: 30 gives 29, which needs 5 bits, 1024 gives 1023, which needs
    // 10, and 30000 gives 29999, which needs 15. Resolution 1 leaves 0 and still takes one bit.
    uint8_t incrementBits;
  } cases[] = {
      {"ffmpeg-320x240-r30", 320, 240, 1, 1, 1, 30, 5},
      {"ffmpeg-1280x720-r25", 1280, 720, 1, 1, 1, 25, 5},
      {"ffmpeg-1920x1080-r30000-1001", 1920, 1080, 1, 1, 1, 30000, 15},
      {"ffmpeg-352x288-r1024", 352, 288, 1, 1, 1, 1024, 10},
      {"ffmpeg-176x144-r1", 176, 144, 1, 1, 1, 1, 1},
      {"ffmpeg-720x576-sar-12-11", 720, 576, 12, 11, 2, 25, 5},
      {"ffmpeg-720x480-sar-10-11", 720, 480, 10, 11, 3, 30000, 15},
      {"ffmpeg-720x576-sar-16-11", 720, 576, 16, 11, 4, 25, 5},
      {"ffmpeg-720x480-sar-40-33", 720, 480, 40, 33, 5, 30000, 15},
      {"ffmpeg-720x480-sar-4-3-extended", 720, 480, 4, 3, 15, 30000, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes config = ReadFixture(std::string("vol/") + c.file + ".bin");
    // ReadFixture returns no bytes for a file it cannot open, so this tells a missing fixture
    // apart from a parser failure.
    ASSERT_FALSE(config.empty());
    MPEG4HeaderParser p;
    ASSERT_TRUE(p.Parse(config)) << MPEG4VolErrorText(p.Error());
    const MPEG4Vol& v = p.Vol();
    EXPECT_EQ(v.width, c.width);
    EXPECT_EQ(v.height, c.height);
    EXPECT_EQ(v.aspectRatioInfo, c.aspectInfo);
    EXPECT_EQ(v.aspectWidth, c.aspectWidth);
    EXPECT_EQ(v.aspectHeight, c.aspectHeight);
    EXPECT_EQ(v.shape, kShapeRectangular);
    EXPECT_EQ(v.timeIncrementResolution, c.resolution);
    EXPECT_EQ(v.timeIncrementBits, c.incrementBits);
  }
}

// The configuration the test camera's encoder (avenc_mpeg4) sends in band, and those of the
// session descriptions the peers write.
TEST(MPEG4HeaderParser, ConfigurationsOfTheSenders) {
  const Bytes gst = ReadFixture("rtp/gst-vops.m4v");
  MPEG4HeaderParser p;
  ASSERT_TRUE(p.Parse(gst));  // the stream starts with it; what follows is not read
  EXPECT_EQ(p.Vol().width, 320);
  EXPECT_EQ(p.Vol().height, 240);

  SessionManager m(nullptr, 0, 0xFFFFFFFFu);
  // The hook must be in place before ParseSDP runs, because the picture size checked below is
  // expected as soon as that call returns.
  m.SetVideoHeaderParsers({{}, &ParseMPEG4VideoHeader});
  ASSERT_EQ(m.ParseSDP(mpeg4test::ReadText("rtp/sdp-config.sdp")), 0);
  const SubSessionDesc* d = m.GetSubsession(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->payloadFormat, kPayloadFormatMPEG4);
  EXPECT_EQ(d->width, 320);
  EXPECT_EQ(d->height, 240);
  EXPECT_EQ(d->aspectWidth, 1);
  EXPECT_EQ(d->profile, 0);
  EXPECT_EQ(d->headerValue3, 0);
}

// The inputs of Build; the defaults make a plain rectangular 320x240 layer. The test rows name
// only the fields they change, and designated initializers must follow declaration order, so
// reordering these members breaks the rows.
struct Vol {
  bool objectIdentifier = false;
  // Written only with objectIdentifier set; otherwise Build counts the version as 1, whatever
  // stands here.
  uint32_t objectVerid = 1;
  uint32_t objectType = 1;
  bool signalType = false;
  bool colour = false;
  bool userData = false;
  bool layerIdentifier = false;
  uint32_t layerVerid = 1;
  uint32_t aspect = 1;
  // Written only when aspect is 15, eight bits each.
  uint32_t parWidth = 0, parHeight = 0;
  bool control = false;
  bool vbv = false;
  uint32_t shape = 0;
  uint32_t resolution = 30;
  bool fixed = false;
  // Written only when fixed is set, and cut to the low bits that the resolution calls for.
  uint32_t increment = 0;
  // Thirteen bits each, so 8191 is the largest value that survives, and only shape 0 writes them
  // at all.
  uint32_t width = 320, height = 240;
  // The tests expect 0x20 and 0x2F to be taken as a layer and 0x30 to be refused.
  uint8_t layerCode = 0x20;
};

// Writes the headers in stream order, with each optional group behind its own flag. The size comes
// near the end, so a parser that miscounts an earlier group reads a wrong width or height. The
// result is a copy, since the writer is local.
Bytes Build(const Vol& f) {
  BitWriter w;
  // A start code is 00 00 01 and its value, so without user data the profile byte is byte 4 and
  // the next code's value is byte 8. Tests below patch bytes by these positions.
  w.StartCode(0xB0).Put(0x08, 8);
  if (f.userData) w.StartCode(0xB2).Raw({'c', 'a', 'm'});
  w.StartCode(0xB5).Put(f.objectIdentifier, 1);
  if (f.objectIdentifier) w.Put(f.objectVerid, 4).Put(5, 3);
  w.Put(f.objectType, 4).Put(f.signalType, 1);
  if (f.signalType) {
    w.Put(5, 3).Put(0, 1).Put(f.colour, 1);
    if (f.colour) w.Put(0x010101, 24);
  }
  // Start codes must begin on a byte boundary. The plain object has written 6 bits here, so
  // stuffing adds 0 and 1; with a signal type but no colour it has written 11, and stuffing adds 0
  // and four 1 bits.
  w.Stuff();
  if (f.userData) w.StartCode(0xB2).Raw({'s', 't', 'r', 'e', 'a', 'm'});
  w.StartCode(0x00).StartCode(f.layerCode).Put(0, 1).Put(1, 8).Put(f.layerIdentifier, 1);
  if (f.layerIdentifier) w.Put(f.layerVerid, 4).Put(1, 3);
  w.Put(f.aspect, 4);
  if (f.aspect == 15) w.Put(f.parWidth, 8).Put(f.parHeight, 8);
  w.Put(f.control, 1);
  if (f.control) {
    w.Put(1, 2).Put(1, 1).Put(f.vbv, 1);
    // Set bits throughout: a miscount shifts the size.
    if (f.vbv) w.Put(0x7FFF, 15).Put(1, 1).Put(0x7FFF, 15).Put(1, 1).Put(0x7FFF, 15).Put(1, 1).Put(7, 3)
                   .Put(0x7FF, 11).Put(1, 1).Put(0x7FFF, 15).Put(1, 1);
  }
  w.Put(f.shape, 2);
  // The layer's own version wins over the object's, and without either it is 1. Object version 2
  // with layer version 1 therefore counts as 1.
  const uint32_t verid = f.layerIdentifier ? f.layerVerid : f.objectIdentifier ? f.objectVerid : 1;
  // Four extra bits exist only for shape 3 above version 1. They are all set, so a parser that
  // fails to skip them takes them for the marker and the start of the resolution.
  if (f.shape == 3 && verid != 1) w.Put(0xF, 4);
  w.Put(1, 1).Put(f.resolution, 16).Put(1, 1).Put(f.fixed, 1);
  if (f.fixed) {
    // Starting at 1 gives resolutions 1 and 2 a single bit. The limit of 16 also ends the loop for
    // resolution 0, where the subtraction wraps to all ones and the shift would otherwise reach
    // the width of the type.
    int bits = 1;
    while (bits < 16 && ((f.resolution - 1) >> bits) != 0) ++bits;
    w.Put(f.increment, bits);
  }
  // A set marker bit stands before, between and after the two sizes, 29 bits in all.
  if (f.shape == 0) w.Put(1, 1).Put(f.width, 13).Put(1, 1).Put(f.height, 13).Put(1, 1);
  w.Put(0, 1).Put(1, 1).Put(0, 8).Stuff();  // interlaced, obmc_disable, ...
  return w.Get();
}

TEST(MPEG4HeaderParser, SyntaxCases) {
  const struct {
    const char* name;
    Vol vol;
    int32_t width, height;
    // Codes 0 and 7, and code 15 with a zero part, are expected to fall back to 1:1.
    uint16_t aspectWidth, aspectHeight;
    uint8_t incrementBits;
  } cases[] = {
      {"plain", {}, 320, 240, 1, 1, 5},
      // fixed_vop_time_increment takes the bits of resolution - 1, at least one.
      {"fixed rate 30000", {.resolution = 30000, .fixed = true, .increment = 0x7FFF & 1001}, 320, 240, 1, 1, 15},
      {"fixed rate 1024", {.resolution = 1024, .fixed = true, .increment = 1023}, 320, 240, 1, 1, 10},
      {"fixed rate 1", {.resolution = 1, .fixed = true, .increment = 1}, 320, 240, 1, 1, 1},
      {"fixed rate 2", {.resolution = 2, .fixed = true, .increment = 1}, 320, 240, 1, 1, 1},
      {"fixed rate 65535", {.resolution = 65535, .fixed = true, .increment = 0xFFFF}, 320, 240, 1, 1, 16},
      {"aspect 15 with 4:3", {.aspect = 15, .parWidth = 4, .parHeight = 3}, 320, 240, 4, 3, 5},
      {"aspect 15 with a zero", {.aspect = 15, .parWidth = 0, .parHeight = 3}, 320, 240, 1, 1, 5},
      {"aspect 0", {.aspect = 0}, 320, 240, 1, 1, 5},
      {"aspect 7, reserved", {.aspect = 7}, 320, 240, 1, 1, 5},
      {"aspect 3", {.aspect = 3}, 320, 240, 10, 11, 5},
      {"object and layer identifiers", {.objectIdentifier = true, .objectVerid = 2, .layerIdentifier = true,
                                        .layerVerid = 1}, 320, 240, 1, 1, 5},
      {"video signal type with colour", {.signalType = true, .colour = true}, 320, 240, 1, 1, 5},
      {"video signal type without colour", {.signalType = true}, 320, 240, 1, 1, 5},
      {"user data between the headers", {.userData = true}, 320, 240, 1, 1, 5},
      {"control parameters", {.control = true}, 320, 240, 1, 1, 5},
      {"control parameters with VBV", {.control = true, .vbv = true}, 320, 240, 1, 1, 5},
      {"layer start code 2F", {.layerCode = 0x2F}, 320, 240, 1, 1, 5},
      {"largest size", {.width = 8191, .height = 8191}, 8191, 8191, 1, 1, 5},
      // Not rectangular: no size in the header.
      {"binary shape", {.shape = 1}, 0, 0, 1, 1, 5},
      {"binary only", {.shape = 2}, 0, 0, 1, 1, 5},
      {"grayscale, version 2", {.objectIdentifier = true, .objectVerid = 2, .shape = 3}, 0, 0, 1, 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MPEG4HeaderParser p;
    ASSERT_TRUE(p.Parse(Build(c.vol))) << MPEG4VolErrorText(p.Error());
    EXPECT_EQ(p.Vol().width, c.width);
    EXPECT_EQ(p.Vol().height, c.height);
    EXPECT_EQ(p.Vol().aspectWidth, c.aspectWidth);
    EXPECT_EQ(p.Vol().aspectHeight, c.aspectHeight);
    EXPECT_EQ(p.Vol().timeIncrementBits, c.incrementBits);
    EXPECT_EQ(p.Vol().shape, c.vol.shape);
  }

  // The session's hook keeps the record's size for a layer without one.
  VideoHeader h;
  // A nonzero start value shows that the hook writes the field: 99 must become 0, because shape 1
  // carries no size, while the 4:3 aspect still arrives.
  h.width = 99;
  ASSERT_TRUE(ParseMPEG4VideoHeader(Build({.aspect = 15, .parWidth = 4, .parHeight = 3, .shape = 1}), h));
  EXPECT_EQ(h.width, 0);
  EXPECT_EQ(h.aspectWidth, 4);
  EXPECT_EQ(h.aspectHeight, 3);
}

TEST(MPEG4HeaderParser, ConfigurationsThatAreNotOneFailWithTheirReason) {
  Bytes noSequence = Build({});
  // Byte 3 is the value of the very first start code; its 00 00 01 prefix stays intact, so the
  // code is well formed but of the wrong kind.
  noSequence[3] = 0xB3;
  Bytes noObject = Build({});
  noObject[8] = 0xB6;  // the visual object start code's value
  Bytes wrongLayer = Build({.layerCode = 0x30});
  const struct {
    const char* name;
    Bytes config;
    // Running out of bytes and finding the wrong ones are separate reasons: no input gives
    // kTruncated, 64 zeros give kNoVisualObjectSequence.
    MPEG4VolError error;
  } cases[] = {
      {"empty", {}, MPEG4VolError::kTruncated},
      {"another start code first", noSequence, MPEG4VolError::kNoVisualObjectSequence},
      {"no visual object", noObject, MPEG4VolError::kNoVisualObject},
      {"a still texture object", Build({.objectType = 2}), MPEG4VolError::kVisualObjectType},
      {"no video object", BitWriter().StartCode(0xB0).Put(1, 8).StartCode(0xB5).Put(0x08, 8).StartCode(0x20).Get(),
       MPEG4VolError::kNoVideoObject},
      {"no layer", wrongLayer, MPEG4VolError::kNoVideoObjectLayer},
      {"time resolution 0", Build({.resolution = 0}), MPEG4VolError::kOutOfRange},
      {"zeros", Bytes(64, 0), MPEG4VolError::kNoVisualObjectSequence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MPEG4HeaderParser p;
    EXPECT_FALSE(p.Parse(c.config));
    EXPECT_EQ(p.Error(), c.error);
    // A failed parse must leave no size behind that a caller could take for a real one.
    EXPECT_EQ(p.Vol().width, 0);
    EXPECT_EQ(p.Vol().height, 0);
    VideoHeader h;
    EXPECT_FALSE(ParseMPEG4VideoHeader(c.config, h));
  }
}

// Every prefix of a configuration short of its picture size fails as truncated (or for want of
// the next start code), and none is read past its end.
TEST(MPEG4HeaderParser, TruncatedConfigurationsFailCleanly) {
  std::vector<Bytes> configs = {ReadFixture("vol/ffmpeg-720x480-sar-4-3-extended.bin"),
                                ReadFixture("vol/ffmpeg-1920x1080-r30000-1001.bin"),
                                Build({.signalType = true, .colour = true, .userData = true, .control = true,
                                       .vbv = true, .resolution = 30000, .fixed = true, .increment = 1001})};
  for (const Bytes& config : configs) {
    MPEG4HeaderParser whole;
    ASSERT_TRUE(whole.Parse(config));
    // Bits rounded up to whole bytes: if 300 bits were read, 38 bytes are needed, and the longest
    // cut of 37 offers only 296.
    const size_t needed = (whole.BitsRead() + 7) / 8;
    for (size_t n = 0; n < needed; ++n) {
      SCOPED_TRACE(n);
      // A copy of exactly n bytes, so that a read past it would be seen by the sanitizers.
      const Bytes cut(config.begin(), config.begin() + static_cast<ptrdiff_t>(n));
      MPEG4HeaderParser p;
      EXPECT_NE(p.ParseQuietly(cut), MPEG4VolError::kNone);
      // The count must stay within the cut even after the read that failed.
      EXPECT_LE(p.BitsRead(), n * 8);
      EXPECT_EQ(p.Vol().width, 0);
    }
  }
}

// Made-up bytes after real headers, and real headers with bytes flipped: any result, but
// within the bytes given.
TEST(MPEG4HeaderParser, HostileConfigurationsStayInsideTheirBytes) {
  // A fixed seed, and mt19937's output is set by the standard, so a failing round comes back on
  // every run.
  std::mt19937 random(14);
  const Bytes base = ReadFixture("vol/ffmpeg-320x240-r30.bin");
  for (int round = 0; round < 2000; ++round) {
    Bytes config = base;
    // Lengths run from 0 to seven bytes past the original; added bytes start as zeros and can be
    // changed below like the others.
    config.resize(static_cast<size_t>(random() % (base.size() + 8)));
    for (uint8_t& b : config) {
      // About one byte in six is replaced, which leaves many start codes whole, so that parsing
      // can get beyond the first header.
      if (random() % 6 == 0) b = static_cast<uint8_t>(random());
    }
    MPEG4HeaderParser p;
    // The result is ignored because a changed configuration may still be valid; only the limits
    // below must hold.
    p.ParseQuietly(config);
    EXPECT_LE(p.BitsRead(), config.size() * 8);
    // The largest 13-bit value; a failed parse passes too, with its size of 0.
    EXPECT_LE(p.Vol().width, 8191);
    EXPECT_LE(p.Vol().height, 8191);
  }
}

}  // namespace
