/*
 * Checks the sequence parameter set parser, the emulation prevention remover and the video header
 * hook built on them. Input comes from recorded sets or from Build, which turns a Fields value
 * into a NAL unit through SpsWriter, so a case changes one or two fields of a valid 1920x1088 set.
 * Results are compared as coded size, cropped size and sample aspect ratio. As the aspect ratio is
 * the last thing read, a correct value there also shows that the variable-length fields before it
 * were consumed to the exact bit.
 */
#include "rtp/H264Sps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "H264TestSupport.h"
#include "net/SessionManager.h"

namespace {

using h264test::ReadFixture;

// Writes a sequence parameter set from its syntax elements, with emulation prevention, so that
// cases the encoder at hand does not produce can be tested.
class SpsWriter {
 public:
  // Highest bit first, as the syntax is read. The value is 64 bits wide so that 32-bit codes fit
  // without overflow.
  void U(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) Bit((v >> i) & 1);
  }
  // Exp-Golomb code: v + 1 in binary, preceded by one zero for each bit after its first. For 4
  // that is 5, or 101, so 00101 is written; 0 becomes the single bit 1. The largest value used
  // here, 2^32 - 2, takes 31 zeros and 32 bits.
  void UE(uint64_t v) {
    const uint64_t x = v + 1;
    int bits = 0;
    while ((x >> bits) > 1) ++bits;
    U(bits, 0);
    U(bits + 1, x);
  }
  // Signed values alternate around zero: 3 maps to 5, -1 to 2, -8 to 16, and 0 stays 0.
  void SE(int64_t v) { UE(v > 0 ? 2 * static_cast<uint64_t>(v) - 1 : 2 * static_cast<uint64_t>(-v)); }
  // The NAL unit: header, the bits with the stop bit, and emulation prevention.
  std::vector<uint8_t> Nal() {
    // Works on copies, so the writer's own state is unchanged by the call.
    std::vector<uint8_t> rbsp = bytes_;
    uint8_t last = current_;
    int n = count_;
    // The stop bit always fits, as at most seven bits are pending. With 101 pending the result is
    // 1011, shifted to 0xB0; with none pending a byte of 0x80 is added. The last byte is therefore
    // never zero.
    last = static_cast<uint8_t>(last << 1 | 1);
    ++n;
    rbsp.push_back(static_cast<uint8_t>(last << (8 - n)));
    // NAL type 7 in the low five bits. The byte is not zero, so counting zeros can start after it.
    std::vector<uint8_t> nal = {0x67};
    int zeros = 0;
    for (uint8_t b : rbsp) {
      // After two zero bytes, a byte of 0 to 3 would look like a start code or an escape, so a 3
      // goes in between: 00 00 01 becomes 00 00 03 01. The count restarts at the inserted byte,
      // and b itself is counted below.
      if (zeros >= 2 && b <= 3) {
        nal.push_back(3);
        zeros = 0;
      }
      nal.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
  }

 private:
  void Bit(uint64_t b) {
    // Pending bits sit at the low end of current_, oldest highest, and count_ says how many there
    // are, 0 to 7 between calls.
    current_ = static_cast<uint8_t>(current_ << 1 | b);
    if (++count_ == 8) {
      bytes_.push_back(current_);
      current_ = 0;
      count_ = 0;
    }
  }
  std::vector<uint8_t> bytes_;
  uint8_t current_ = 0;
  int count_ = 0;
};

// The elements a test may vary. The defaults describe High profile with a frame of 120 by 68
// macroblocks, (119 + 1) * 16 = 1920 by (67 + 1) * 16 = 1088, without cropping or VUI.
struct Fields {
  int profile = 100;
  int level = 40;
  uint64_t spsId = 0;
  uint64_t chroma = 1;
  uint64_t bitDepthMinus8 = 0;
  std::vector<std::vector<int>> scalingLists;  // deltas per list; empty: no matrix
  uint64_t log2MaxFrameNumMinus4 = 0;
  uint64_t pocType = 0;
  std::vector<int> pocCycle;
  // Lets a case announce a cycle far longer than the data that follows, to show that the count is
  // refused before it is used.
  uint64_t pocCycleCount = 0;  // written instead of pocCycle.size() when not 0
  uint64_t widthMbsMinus1 = 119;
  uint64_t heightMapUnitsMinus1 = 67;
  bool frameMbsOnly = true;
  bool crop = false;
  uint64_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
  bool vui = false;
  bool aspectInfo = false;
  uint64_t idc = 0;
  uint64_t sarW = 0, sarH = 0;
};

// Writes the elements in the order the syntax demands. Values are not checked, so that invalid
// sets can be built too.
std::vector<uint8_t> Build(const Fields& f) {
  SpsWriter w;
  w.U(8, f.profile);
  w.U(8, 0);
  w.U(8, f.level);
  w.UE(f.spsId);
  // High profiles carry this extra block. Just the two used with Build are listed: a case with 110
  // or 122 would need them added here, or its bits would be read as other fields.
  if (f.profile == 100 || f.profile == 244) {
    w.UE(f.chroma);
    // Present for 4:4:4 alone, and says that the colour planes are not coded separately.
    if (f.chroma == 3) w.U(1, 0);
    w.UE(f.bitDepthMinus8);
    w.UE(f.bitDepthMinus8);
    w.U(1, 0);
    w.U(1, f.scalingLists.empty() ? 0 : 1);
    // A parser reads a fixed number of lists, 8 or, for 4:4:4, 12. The case must supply that many,
    // with an empty one for each list that is absent.
    for (const auto& list : f.scalingLists) {
      w.U(1, list.empty() ? 0 : 1);
      for (int delta : list) w.SE(delta);
    }
  }
  w.UE(f.log2MaxFrameNumMinus4);
  w.UE(f.pocType);
  if (f.pocType == 0) {
    w.UE(2);
  } else if (f.pocType == 1) {
    w.U(1, 0);
    w.SE(-1);
    w.SE(3);
    // The cycle count comes from the list unless a case overrides it; the offsets written are
    // those in the list either way.
    w.UE(f.pocCycleCount ? f.pocCycleCount : f.pocCycle.size());
    for (int o : f.pocCycle) w.SE(o);
  }
  w.UE(4);  // max_num_ref_frames
  w.U(1, 0);
  w.UE(f.widthMbsMinus1);
  w.UE(f.heightMapUnitsMinus1);
  w.U(1, f.frameMbsOnly);
  // The macroblock-adaptive flag exists just for streams that may hold fields.
  if (!f.frameMbsOnly) w.U(1, 1);
  w.U(1, 1);
  w.U(1, f.crop);
  if (f.crop) {
    w.UE(f.cropL);
    w.UE(f.cropR);
    w.UE(f.cropT);
    w.UE(f.cropB);
  }
  w.U(1, f.vui);
  if (f.vui) {
    w.U(1, f.aspectInfo);
    if (f.aspectInfo) {
      w.U(8, f.idc);
      if (f.idc == 255) {
        w.U(16, f.sarW);
        w.U(16, f.sarH);
      }
    }
    w.U(1, 0);  // overscan_info_present_flag: the rest of the VUI is not read
  }
  return w.Nal();
}

// In an escaped NAL unit the sequence 0 0 3 can only be an escape, because a 3 in the data after
// two zeros is itself preceded by an inserted 3.
bool HasEmulationPrevention(const std::vector<uint8_t>& nal) {
  for (size_t i = 2; i < nal.size(); ++i) {
    if (nal[i - 2] == 0 && nal[i - 1] == 0 && nal[i] == 3) return true;
  }
  return false;
}

// Coded size is in whole macroblocks; width and height are what remains after cropping. The last
// three members have defaults for ordinary 4:2:0 frames, so most rows can leave them out.
struct Expected {
  int profile;
  int codedWidth, codedHeight, width, height;
  int sarW, sarH;
  uint32_t chroma = 1;
  bool scaling = false;
  bool frameMbsOnly = true;
};

void ExpectSps(const H264Sps& s, const Expected& e) {
  EXPECT_EQ(s.profileIdc, e.profile);
  EXPECT_EQ(s.codedWidth, e.codedWidth);
  EXPECT_EQ(s.codedHeight, e.codedHeight);
  EXPECT_EQ(s.Width(), e.width);
  EXPECT_EQ(s.Height(), e.height);
  EXPECT_EQ(s.sarWidth, e.sarW);
  EXPECT_EQ(s.sarHeight, e.sarH);
  EXPECT_EQ(s.chromaFormatIdc, e.chroma);
  EXPECT_EQ(s.scalingMatrixPresent, e.scaling);
  EXPECT_EQ(s.frameMbsOnly, e.frameMbsOnly);
}

// Sets the test camera's encoder wrote, at the size and aspect ratio they were made for.
TEST(H264Sps, RealParameterSets) {
  struct Case {
    const char* file;
    Expected e;
  };
  // The difference between the two sizes is the crop. In 4:2:0 frames it comes in units of two
  // samples, so 1376 to 1366 is five units across, while 4:4:4 needs ten for the same width.
  const Case cases[] = {
      {"camera-baseline-1920x1080", {66, 1920, 1088, 1920, 1080, 1, 1}},
      {"baseline-640x360", {66, 640, 368, 640, 360, 1, 1}},
      {"main-1280x720", {77, 1280, 720, 1280, 720, 1, 1}},
      {"high-1920x1080", {100, 1920, 1088, 1920, 1080, 1, 1}},
      {"high-1366x768", {100, 1376, 768, 1366, 768, 1, 1}},
      {"main-720x576-sar-12-11", {77, 720, 576, 720, 576, 12, 11}},
      {"high-720x576-sar-16-11", {100, 720, 576, 720, 576, 16, 11}},
      {"main-720x480-sar-4-3", {77, 720, 480, 720, 480, 4, 3}},
      {"high-704x576-sar-5-4-extended", {100, 704, 576, 704, 576, 5, 4}},
      // Field pairs: crop units of two lines per field.
      {"high-1920x1080-interlaced", {100, 1920, 1088, 1920, 1080, 1, 1, 1, false, false}},
      {"high10-1280x720", {110, 1280, 720, 1280, 720, 1, 1}},
      // 4:2:2 crops in whole lines, 4:4:4 in whole columns.
      {"high422-1366x766", {122, 1376, 768, 1366, 766, 1, 1, 2}},
      {"high444-1366x768", {244, 1376, 768, 1366, 768, 1, 1, 3}},
      {"high10-intra-1440x1080-scaling-lists", {110, 1440, 1088, 1440, 1080, 4, 3, 1, true}},
      {"high422-intra-1920x1080-scaling-lists", {122, 1920, 1088, 1920, 1080, 1, 1, 2, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> nal = ReadFixture(std::string("sps/") + c.file + ".bin");
    // ReadFixture gives an empty vector for a file it cannot open, which would otherwise show up
    // as a parser error.
    ASSERT_FALSE(nal.empty());
    H264Sps s;
    ASSERT_EQ(ParseH264Sps(nal, s), H264SpsError::kNone);
    ExpectSps(s, c.e);
    // The level is the fourth byte: header, profile, constraint flags, level. No escape can come
    // before it, as the profile byte is not zero.
    EXPECT_EQ(s.levelIdc, nal[3]);
  }
}

// Every prefix of a set either fails cleanly or, once it holds every field read, gives the same
// result as the whole set. Each prefix is an exact-size copy, so a read past it is caught.
TEST(H264Sps, TruncatedSetsFailCleanly) {
  std::vector<std::vector<uint8_t>> sets;
  for (const char* f : {"camera-baseline-1920x1080", "high-704x576-sar-5-4-extended", "high-1920x1080-interlaced",
                        "high422-intra-1920x1080-scaling-lists"}) {
    sets.push_back(ReadFixture(std::string("sps/") + f + ".bin"));
  }
  // The recorded sets are joined by one with a picture order count cycle and an explicit aspect
  // ratio. The offset 100000 becomes code 199999 and takes 35 bits, so some prefixes end in the
  // middle of a single number.
  Fields poc1;
  poc1.pocType = 1;
  poc1.pocCycle = {1, -2, 3, 100000};
  poc1.vui = poc1.aspectInfo = true;
  poc1.idc = 255;
  poc1.sarW = 4;
  poc1.sarH = 3;
  sets.push_back(Build(poc1));
  for (const auto& whole : sets) {
    H264Sps full;
    ASSERT_EQ(ParseH264Sps(whole, full), H264SpsError::kNone);
    // Once a prefix parses, each longer one must parse as well, since it only adds bytes after the
    // fields that are read.
    bool succeeded = false;
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      const std::vector<uint8_t> prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
      H264Sps s;
      const H264SpsError e = ParseH264Sps(prefix, s);
      // With no bytes there is no header to identify the set, which is a different error from one
      // that starts correctly and ends early.
      if (n == 0) {
        EXPECT_EQ(e, H264SpsError::kNotSps);
      } else if (e == H264SpsError::kNone) {
        succeeded = true;
        EXPECT_EQ(s.Width(), full.Width());
        EXPECT_EQ(s.Height(), full.Height());
        EXPECT_EQ(s.sarWidth, full.sarWidth);
        EXPECT_EQ(s.sarHeight, full.sarHeight);
      } else {
        EXPECT_FALSE(succeeded) << "a longer prefix failed after a shorter one parsed";
        EXPECT_EQ(e, H264SpsError::kTruncated);
      }
    }
  }
}

TEST(H264Sps, SyntaxCases) {
  struct Case {
    const char* what;
    Fields f;
    H264SpsError error;
    int width = 0, height = 0, sarW = 0, sarH = 0;
  };
  // Gives the default fields with one change applied, so each row shows just what it tests.
  auto with = [](auto change) {
    Fields f;
    change(f);
    return f;
  };
  // The size arguments matter for idc 255 alone; other values of idc name a ratio in a fixed table
  // and Build writes no size for them.
  auto aspect = [&](uint64_t idc, uint64_t w = 0, uint64_t h = 0) {
    return with([=](Fields& f) {
      f.vui = f.aspectInfo = true;
      f.idc = idc;
      f.sarW = w;
      f.sarH = h;
    });
  };
  // Crop units explain the sizes. In 4:2:0 frames, 4 units of 2 lines take 1088 to 1080. With
  // field pairs the height is (33 + 1) * 2 * 16 = 1088, and 2 units of 4 lines again give 1080. In
  // 4:4:4 a unit is one sample, so 3 takes 1920 to 1917.
  const Case cases[] = {
      {"1920x1088 cropped by 4 at the bottom", with([](Fields& f) {
         f.profile = 66;
         f.crop = true;
         f.cropB = 4;
       }),
       H264SpsError::kNone, 1920, 1080, 1, 1},
      {"field pairs: map units of 32 lines, crop units of 4",
       with([](Fields& f) {
         f.frameMbsOnly = false;
         f.heightMapUnitsMinus1 = 33;
         f.crop = true;
         f.cropB = 2;
         f.cropR = 1;
       }),
       H264SpsError::kNone, 1918, 1080, 1, 1},
      {"4:4:4 crops in samples", with([](Fields& f) {
         f.profile = 244;
         f.chroma = 3;
         f.crop = true;
         f.cropL = 3;
         f.cropT = 3;
       }),
       H264SpsError::kNone, 1917, 1085, 1, 1},
      {"aspect_ratio_idc 4", aspect(4), H264SpsError::kNone, 1920, 1088, 16, 11},
      {"aspect_ratio_idc 13", aspect(13), H264SpsError::kNone, 1920, 1088, 160, 99},
      {"aspect_ratio_idc 14", aspect(14), H264SpsError::kNone, 1920, 1088, 4, 3},
      {"aspect_ratio_idc 16", aspect(16), H264SpsError::kNone, 1920, 1088, 2, 1},
      {"aspect_ratio_idc 0 is unspecified", aspect(0), H264SpsError::kNone, 1920, 1088, 1, 1},
      {"aspect_ratio_idc 17 is reserved", aspect(17), H264SpsError::kNone, 1920, 1088, 1, 1},
      {"Extended_SAR 4:3", aspect(255, 4, 3), H264SpsError::kNone, 1920, 1088, 4, 3},
      {"Extended_SAR 0:11 is unspecified", aspect(255, 0, 11), H264SpsError::kNone, 1920, 1088, 1, 1},
      {"scaling lists: explicit, default and repeated",
       with([](Fields& f) {
         // Scales start at 8 and add each delta. The single -8 brings the scale to 0, which
         // selects the default list and ends the data at once; the third list never reaches 0 and
         // so has all 16 deltas. Reading one delta too many or too few would shift the aspect
         // ratio.
         f.scalingLists = {{-8}, {}, {5, -3, 127, -128, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, {}, {}, {}, {}};
         // Lists from the seventh on are for 8x8 blocks and hold 64 values.
         f.scalingLists[6].assign(64, 1);
         f.vui = f.aspectInfo = true;
         f.idc = 2;
       }),
       H264SpsError::kNone, 1920, 1088, 12, 11},
      {"4:4:4 has twelve scaling lists", with([](Fields& f) {
         f.profile = 244;
         f.chroma = 3;
         f.scalingLists.assign(12, std::vector<int>{});
         // Alternating 1 and -1 moves the scale between 9 and 8, so it never reaches 0 and all 64
         // deltas are read.
         for (int j = 0; j < 64; ++j) f.scalingLists[11].push_back(j % 2 ? -1 : 1);
         f.vui = f.aspectInfo = true;
         f.idc = 3;
       }),
       H264SpsError::kNone, 1920, 1088, 10, 11},
      {"poc type 1 with its cycle", with([](Fields& f) {
         f.pocType = 1;
         // 255 is the longest cycle accepted; a count of 256 is refused further down.
         f.pocCycle.assign(255, -7);
         f.vui = f.aspectInfo = true;
         f.idc = 5;
       }),
       H264SpsError::kNone, 1920, 1088, 40, 33},
      {"largest picture of the highest level", with([](Fields& f) {
         // (1054 + 1) * 16 = 16880. One macroblock more is out of range in the cases below.
         f.widthMbsMinus1 = 1054;
         f.heightMapUnitsMinus1 = 1054;
       }),
       H264SpsError::kNone, 16880, 16880, 1, 1},
      {"seq_parameter_set_id 32", with([](Fields& f) { f.spsId = 32; }), H264SpsError::kOutOfRange},
      {"chroma_format_idc 4", with([](Fields& f) { f.chroma = 4; }), H264SpsError::kOutOfRange},
      {"bit depth 15", with([](Fields& f) { f.bitDepthMinus8 = 7; }), H264SpsError::kOutOfRange},
      {"log2_max_frame_num 17", with([](Fields& f) { f.log2MaxFrameNumMinus4 = 13; }), H264SpsError::kOutOfRange},
      {"pic_order_cnt_type 3", with([](Fields& f) { f.pocType = 3; }), H264SpsError::kOutOfRange},
      {"a poc cycle of 256", with([](Fields& f) {
         f.pocType = 1;
         f.pocCycleCount = 256;
       }),
       H264SpsError::kOutOfRange},
      {"a poc cycle of 2^32 - 2", with([](Fields& f) {
         f.pocType = 1;
         // The largest value an Exp-Golomb code with 31 leading zeros can hold. A loop that
         // trusted it would run billions of times.
         f.pocCycleCount = 0xFFFFFFFEu;
       }),
       H264SpsError::kOutOfRange},
      {"1056 macroblocks wide", with([](Fields& f) { f.widthMbsMinus1 = 1055; }), H264SpsError::kOutOfRange},
      {"width in macroblocks 2^32 - 1", with([](Fields& f) { f.widthMbsMinus1 = 0xFFFFFFFEu; }),
       H264SpsError::kOutOfRange},
      {"field pairs 1056 macroblocks high", with([](Fields& f) {
         f.frameMbsOnly = false;
         // (527 + 1) map units are 1056 macroblock rows once doubled for fields, so the limit has
         // to apply after the doubling.
         f.heightMapUnitsMinus1 = 527;
       }),
       H264SpsError::kOutOfRange},
      {"cropping the whole width", with([](Fields& f) {
         f.crop = true;
         // 480 + 480 units of two samples are exactly 1920: a picture of width zero counts as an
         // error, not as an empty picture.
         f.cropL = 480;
         f.cropR = 480;
       }),
       H264SpsError::kOutOfRange},
      {"cropping past the height", with([](Fields& f) {
         f.crop = true;
         // Doubled in 32 bits this would wrap round to -4 and pass for a small crop.
         f.cropT = 0xFFFFFFFEu;
       }),
       H264SpsError::kOutOfRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H264Sps s;
    ASSERT_EQ(ParseH264Sps(Build(c.f), s), c.error);
    // A failed parse promises nothing about the fields, so the size and aspect columns stay unused
    // in error rows.
    if (c.error != H264SpsError::kNone) continue;
    EXPECT_EQ(s.Width(), c.width);
    EXPECT_EQ(s.Height(), c.height);
    EXPECT_EQ(s.sarWidth, c.sarW);
    EXPECT_EQ(s.sarHeight, c.sarH);
  }
}

TEST(H264Sps, EmulationPreventionInsideFields) {
  // sar_width 32768 and sar_height 1: thirty zero bits in a row, escaped on the wire.
  Fields f;
  f.vui = f.aspectInfo = true;
  f.idc = 255;
  // 32768 is a one and fifteen zeros, and the height 1 is fifteen zeros and a one. However the
  // fields fall on byte boundaries, thirty zeros cover at least two whole bytes and leave the next
  // one at 3 or less, so an escape is needed.
  f.sarW = 32768;
  f.sarH = 1;
  const std::vector<uint8_t> nal = Build(f);
  ASSERT_TRUE(HasEmulationPrevention(nal));
  H264Sps s;
  ASSERT_EQ(ParseH264Sps(nal, s), H264SpsError::kNone);
  EXPECT_EQ(s.sarWidth, 32768);
  EXPECT_EQ(s.sarHeight, 1);

  // A 3 is dropped only after two zeros. Of two in a row the second is data and stays, as does the
  // one after a single zero, and a 3 at the very end goes too: 16 bytes become 13.
  const std::vector<uint8_t> in = {0, 0, 3, 0, 0, 3, 3, 0, 0, 1, 0, 3, 0, 0, 0, 3};
  // Removal never lengthens the data, so the input size is enough for the output.
  std::vector<uint8_t> out(in.size());
  out.resize(RemoveEmulationPrevention(in, out.data()));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0, 3, 0, 0, 1, 0, 3, 0, 0, 0}));
}

TEST(H264Sps, NotASequenceParameterSet) {
  H264Sps s;
  EXPECT_EQ(ParseH264Sps({}, s), H264SpsError::kNotSps);
  // The low five bits of 0x68 are 8, a picture parameter set.
  const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
  EXPECT_EQ(ParseH264Sps(pps, s), H264SpsError::kNotSps);
}

// Joins sets as the configuration holds them, each behind a 16-bit length with the high byte
// first: a set of 28 bytes starts with 00 1C.
std::vector<uint8_t> Config(std::initializer_list<std::vector<uint8_t>> sets) {
  std::vector<uint8_t> c;
  for (const auto& s : sets) {
    c.push_back(static_cast<uint8_t>(s.size() >> 8));
    c.push_back(static_cast<uint8_t>(s.size()));
    c.insert(c.end(), s.begin(), s.end());
  }
  return c;
}

TEST(H264VideoHeader, ReadsTheSequenceParameterSetOfTheConfiguration) {
  const std::vector<uint8_t> sps = ReadFixture("sps/main-720x576-sar-12-11.bin");
  const std::vector<uint8_t> pps = {0x68, 0xCE, 0x3C, 0x80};
  VideoHeader h;
  ASSERT_TRUE(ParseH264VideoHeader(Config({sps, pps}), h));
  EXPECT_EQ(h.width, 720);
  EXPECT_EQ(h.height, 576);
  EXPECT_EQ(h.headerValue3, 0);
  EXPECT_EQ(h.headerValue4, 0);
  EXPECT_EQ(h.aspectWidth, 12);
  EXPECT_EQ(h.aspectHeight, 11);
  EXPECT_EQ(h.profile, 77);
  EXPECT_EQ(h.level, sps[3]);

  // The set is found whatever its place; a length past the end stops the walk.
  VideoHeader later;
  EXPECT_TRUE(ParseH264VideoHeader(Config({pps, sps}), later));
  EXPECT_EQ(later.width, 720);
  std::vector<uint8_t> cut = Config({sps});
  // The length now promises one byte more than is left, so the set is not parsed at all, even
  // though its important fields may be complete.
  cut.pop_back();
  VideoHeader none;
  EXPECT_FALSE(ParseH264VideoHeader(cut, none));
  EXPECT_FALSE(ParseH264VideoHeader(Config({pps}), none));
  EXPECT_FALSE(ParseH264VideoHeader({}, none));
  EXPECT_FALSE(ParseH264VideoHeader(std::vector<uint8_t>{0x00}, none));
  // After four failures on the same object the width still has its initial value: a failed call
  // does not leave half a result.
  EXPECT_EQ(none.width, 0);
}

// The session description with the parser plugged into its hook, on the test camera's answer.
TEST(H264VideoHeader, FillsTheSessionDescription) {
  const std::vector<uint8_t> text = ReadFixture("camera-1920x1080.sdp");
  SessionManager m(nullptr, 0, 0xFFFFFFFFu);
  m.SetVideoHeaderParsers({&ParseH264VideoHeader, {}});
  ASSERT_EQ(m.ParseSDP(std::string(text.begin(), text.end())), 0);
  ASSERT_EQ(m.GetSubsessionCount(), 1u);
  const SubSessionDesc& r = *m.GetSubsession(0);
  EXPECT_EQ(r.width, 1920);
  // The height stays at the coded 1088, and the 8 lines to be cropped are reported apart, in
  // headerValue4, leaving 1080 to show.
  EXPECT_EQ(r.height, 1088);
  EXPECT_EQ(r.headerValue3, 0);
  EXPECT_EQ(r.headerValue4, 8);
  EXPECT_EQ(r.aspectWidth, 1);
  EXPECT_EQ(r.aspectHeight, 1);
  EXPECT_EQ(r.profile, 0x42);  // profile-level-id=42c028
  EXPECT_EQ(r.level, 0x28);
}

}  // namespace
