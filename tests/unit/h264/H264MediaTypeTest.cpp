/*
 * Checks the DirectShow media types that GetH264MediaType builds from an H264Format: byte for byte
 * where the whole format block is known, field by field elsewhere. Camera parses a recorded
 * session description and H264Format::From turns it into the input of the first test, while the
 * size, aspect and duration tests fill an H264Format by hand. Block and Common assemble the
 * expected bytes from numeric offsets instead of the SDK structures, so a layout mistake cannot
 * cancel out by appearing on both sides.
 */
#include "rtp/H264MediaType.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "H264TestSupport.h"
#include "net/SessionManager.h"
#include "rtp/H264Sps.h"

namespace {

// Little-endian values at fixed offsets: the layout as a decoder reads it.
class Block {
 public:
  // Starts zeroed, so a field that no setter writes is expected to be zero and a full comparison
  // checks it too.
  explicit Block(size_t size) : b_(size, 0) {}
  void U16(size_t at, uint32_t v) { Put(at, v, 2); }
  void U32(size_t at, uint32_t v) { Put(at, v, 4); }
  void U64(size_t at, uint64_t v) { Put(at, v, 8); }
  // Offsets are not checked here or in the other setters: the block must be created large enough
  // for each write.
  void Bytes(size_t at, const std::vector<uint8_t>& v) { std::memcpy(b_.data() + at, v.data(), v.size()); }
  void FourCC(size_t at, const char* s) { std::memcpy(b_.data() + at, s, 4); }
  const std::vector<uint8_t>& Get() const { return b_; }

 private:
  void Put(size_t at, uint64_t v, int n) {
    // Lowest byte first whatever the host order: 1080 is 0x438, so U32 stores 38 04 00 00.
    for (int i = 0; i < n; ++i) b_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t> b_;
};

// The rectangles, rates and bitmap header shared by VIDEOINFOHEADER and the head of
// VIDEOINFOHEADER2; `bmi` is where the bitmap header starts.
void Common(Block& b, uint32_t w, uint32_t h, uint64_t avg, size_t bmi, const char* fourcc) {
  // The rectangles start at 0 and 16 with left and top left at zero, so these four writes are the
  // right and bottom edges of source and target.
  b.U32(8, w);
  b.U32(12, h);
  b.U32(24, w);
  b.U32(28, h);
  b.U32(32, 10'000'000);
  b.U64(40, avg);
  // A bitmap header gives its own size first, 40 bytes. The fields after the four-character code,
  // such as the image size, stay zero.
  b.U32(bmi, 40);
  b.U32(bmi + 4, w);
  b.U32(bmi + 8, h);
  b.U16(bmi + 12, 1);
  b.U16(bmi + 14, 24);
  b.FourCC(bmi + 16, fourcc);
}

// Braces with two pointers select the iterator-range constructor, since pointers do not convert to
// bytes.
std::vector<uint8_t> FormatBytes(const CMediaType& mt) { return {mt.Format(), mt.Format() + mt.FormatLength()}; }

// The test camera's description with the parameter sets read through the session's hook.
SubSessionDesc Camera() {
  const std::vector<uint8_t> text = h264test::ReadFixture("camera-1920x1080.sdp");
  SessionManager m(nullptr, 0, 0xFFFFFFFFu);
  m.SetVideoHeaderParsers({&ParseH264VideoHeader, {}});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(m.ParseSDP(std::string(text.begin(), text.end())), 0);
  // Returned by value: the manager is local and is gone when the caller uses the description.
  return *m.GetSubsession(0);
}

TEST(H264MediaType, FormatBlocksByteForByte) {
  const SubSessionDesc d = Camera();
  ASSERT_EQ(d.frameRate, 30.0f);
  // Two sets, each behind a two-byte length: 28 bytes and 4 bytes, 36 in all.
  ASSERT_EQ(d.ConfigLength(), 2u + 28 + 2 + 4);
  const H264Format f = H264Format::From(d);

  CMediaType mt;
  ASSERT_EQ(GetH264MediaType(f, 0, mt), S_OK);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_H264);
  EXPECT_EQ(mt.formattype, FORMAT_MPEG2Video);
  EXPECT_FALSE(mt.IsFixedSize());
  EXPECT_TRUE(mt.IsTemporalCompressed());
  // 136 is the size of MPEG2VIDEOINFO, which already includes four bytes of sequence header. With
  // 36 bytes of configuration the block is 172 long, and the data from 132 ends at 168, leaving
  // four zero bytes.
  Block m((136 + d.ConfigLength()) & ~3u);
  Common(m, 1920, 1080, 333333, 72, "H264");
  m.U32(56, 16);  // picture aspect 1920x1080 at 1:1, reduced
  m.U32(60, 9);
  m.U32(116, d.ConfigLength());
  m.U32(120, 66);
  m.U32(124, 40);
  m.U32(128, 4);
  m.Bytes(132, d.config);
  EXPECT_EQ(FormatBytes(mt), m.Get());

  for (int index : {1, 2}) {
    SCOPED_TRACE(index);
    CMediaType v;
    ASSERT_EQ(GetH264MediaType(f, index, v), S_OK);
    EXPECT_EQ(v.majortype, MEDIATYPE_Video);
    EXPECT_EQ(v.subtype, index == 1 ? MEDIASUBTYPE_H264 : MEDIASUBTYPE_h264);
    EXPECT_EQ(v.formattype, FORMAT_VideoInfo);
    EXPECT_FALSE(v.IsFixedSize());
    EXPECT_TRUE(v.IsTemporalCompressed());
    // 48 bytes before the bitmap header plus its 40. There is no room for parameter sets in this
    // form, so none are expected.
    Block b(88);
    Common(b, 1920, 1080, 333333, 48, index == 1 ? "H264" : "h264");
    EXPECT_EQ(FormatBytes(v), b.Get());
  }

  // Past the last alternative the type is left as it was.
  CMediaType untouched;
  // Filled first, so that a type which was cleared or rebuilt by the failing calls would differ
  // from the copy.
  ASSERT_EQ(GetH264MediaType(f, 2, untouched), S_OK);
  const CMediaType before = untouched;
  EXPECT_EQ(GetH264MediaType(f, 3, untouched), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(GetH264MediaType(f, 100, untouched), VFW_S_NO_MORE_ITEMS);
  EXPECT_EQ(GetH264MediaType(f, -1, untouched), E_INVALIDARG);
  EXPECT_TRUE(untouched == before);
}

// The sequence header keeps its length fields and the block its rounded-down size.
TEST(H264MediaType, SequenceHeaderSizes) {
  // Rounding down never cuts the data, because 136 counts four bytes of it already: length 3 gives
  // 139, rounded to 136, and the data ends at 135; length 5 gives 141, rounded to 140, and ends at
  // 137.
  for (size_t length : {0, 1, 3, 4, 5, 36, 1000}) {
    SCOPED_TRACE(length);
    std::vector<uint8_t> config(length);
    // Counting from 1 makes a shifted or missing byte show up, and keeps short data apart from
    // zero padding.
    for (size_t i = 0; i < length; ++i) config[i] = static_cast<uint8_t>(i + 1);
    H264Format f;
    f.width = 640;
    f.height = 360;
    f.config = config;
    CMediaType mt;
    ASSERT_EQ(GetH264MediaType(f, 0, mt), S_OK);
    ASSERT_EQ(mt.FormatLength(), (136 + length) & ~size_t{3});
    ASSERT_GE(mt.FormatLength(), 132 + length);
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.Format());
    EXPECT_EQ(info->cbSequenceHeader, length);
    EXPECT_EQ(std::vector<uint8_t>(mt.Format() + 132, mt.Format() + 132 + length), config);
  }
}

TEST(H264MediaType, PictureAspectAndSize) {
  struct Case {
    int32_t width, height, cropX, cropY;
    uint16_t sarW, sarH;
    uint32_t w, h, ax, ay;
  };
  // The picture aspect is the cropped size times the sample aspect, reduced: 720x576 at 12:11 is
  // 8640:6336, which is 15:11. A pair whose common factor is not tried stays unreduced.
  const Case cases[] = {
      {1920, 1088, 0, 8, 1, 1, 1920, 1080, 16, 9},
      {720, 576, 0, 0, 12, 11, 720, 576, 15, 11},
      {704, 576, 0, 0, 5, 4, 704, 576, 55, 36},
      {1376, 768, 10, 0, 1, 1, 1366, 768, 683, 384},
      {46, 69, 0, 0, 1, 1, 46, 69, 46, 69},  // 23 is not among the factors
      {1440, 1088, 0, 8, 4, 3, 1440, 1080, 16, 9},
      {0, 0, 0, 0, 1, 1, 0, 0, 0, 0},  // no size known
      {16, 16, 32, 0, 1, 1, 0, 16, 0, 16},  // cropped away: no picture rather than a negative one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::vector<int>{c.width, c.height, c.cropX, c.cropY}));
    H264Format f;
    f.width = c.width;
    f.height = c.height;
    f.cropX = c.cropX;
    f.cropY = c.cropY;
    f.aspectWidth = c.sarW;
    f.aspectHeight = c.sarH;
    CMediaType mt;
    ASSERT_EQ(GetH264MediaType(f, 0, mt), S_OK);
    const auto* info = reinterpret_cast<const MPEG2VIDEOINFO*>(mt.Format());
    EXPECT_EQ(static_cast<uint32_t>(info->hdr.bmiHeader.biWidth), c.w);
    EXPECT_EQ(static_cast<uint32_t>(info->hdr.bmiHeader.biHeight), c.h);
    EXPECT_EQ(static_cast<uint32_t>(info->hdr.rcTarget.right), c.w);
    EXPECT_EQ(info->hdr.dwPictAspectRatioX, c.ax);
    EXPECT_EQ(info->hdr.dwPictAspectRatioY, c.ay);
  }
}

TEST(H264MediaType, FrameDurations) {
  struct Case {
    float rate;
    REFERENCE_TIME avg, duration;
  };
  // The average is 10,000,000 divided by the rate with the fraction dropped, so 30 gives 333333.
  // An unusable rate gives 0 there but 1 as the sample duration, so a sample never has an empty
  // time span.
  const Case cases[] = {
      {0.0f, 0, 1},
      {30.0f, 333333, 333333},
      {29.97f, 333667, 333667},
      {25.0f, 400000, 400000},
      {1000.0f, 10000, 10000},
      {-5.0f, 0, 1},
      {std::numeric_limits<float>::quiet_NaN(), 0, 1},
      {1e-30f, 0, 1},  // no time per frame that fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(H264AvgTimePerFrame(c.rate), c.avg);
    EXPECT_EQ(H264SampleDuration(c.rate), c.duration);
    H264Format f;
    f.frameRate = c.rate;
    CMediaType mt;
    ASSERT_EQ(GetH264MediaType(f, 1, mt), S_OK);
    EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format())->AvgTimePerFrame, c.avg);
  }
}

TEST(H264MediaType, AcceptsAnyVideoType) {
  CMediaType video(&MEDIATYPE_Video), audio(&MEDIATYPE_Audio), none;
  video.SetSubtype(&MEDIASUBTYPE_MJPG);
  EXPECT_EQ(CheckH264MediaType(video), S_OK);
  // S_FALSE is a success code, so callers have to compare with S_OK; SUCCEEDED would accept audio
  // as well.
  EXPECT_EQ(CheckH264MediaType(audio), S_FALSE);
  EXPECT_EQ(CheckH264MediaType(none), S_FALSE);
}

}  // namespace
