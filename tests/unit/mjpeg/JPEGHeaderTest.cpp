// The JPEG header built before each picture's scan data, its quantization tables, and the
// marker segments taken over from the RTP header extension.
#include "rtp/JPEGHeader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MJPEGTestSupport.h"

namespace {

using namespace mjpegtest;

Bytes FromHex(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

Bytes Header(const jpeg::HeaderParams& p, jpeg::HeaderInfo* info = nullptr) {
  Bytes out(jpeg::kMaxHeader);
  const jpeg::HeaderInfo i = jpeg::BuildHeader(p, out);
  if (info) *info = i;
  out.resize(i.length);
  return out;
}

Bytes Table(const jpeg::QuantTable& t) { return Bytes(t.begin(), t.end()); }

// Type 1, Q 50, 160x120, no extension: SOI, the four standard Huffman tables, the frame header
// (4:2:0), the example tables of the JPEG standard in zigzag order (scale 100), the scan header.
const Bytes kGoldenType1Q50 = FromHex(
    "ffd8ffc4001f0000010501010101010100000000000000000102030405060708090a0bffc400b5100002010303020403"
    "050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a16"
    "1718191a25262728292a3435363738393a434445464748494a535455565758595a636465666768696a73747576777879"
    "7a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4"
    "d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffc4001f010003010101010101010101000000000000"
    "0102030405060708090a0bffc400b5110002010204040304070504040001027700010203110405213106124151076171"
    "1322328108144291a1b1c109233352f0156272d10a162434e125f11718191a262728292a35363738393a434445464748"
    "494a535455565758595a636465666768696a737475767778797a82838485868788898a92939495969798999aa2a3a4a5"
    "a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8"
    "f9faffc0001108007800a003012200021101031101ffdb004300100b0c0e0c0a100e0d0e1211101318281a1816161831"
    "23251d283a333d3c3933383740485c4e404457453738506d51575f626768673e4d71797064785c656763ffdb00430111"
    "12121815182f1a1a2f634238426363636363636363636363636363636363636363636363636363636363636363636363"
    "636363636363636363636363636363ffda000c03010002110311003f00");

TEST(JPEGHeader, Type1Q50IsTheGoldenHeader) {
  jpeg::HeaderParams p;
  p.type = 1;
  p.width = 160;
  p.height = 120;
  p.tables = jpeg::TablesFromQ(50);
  jpeg::HeaderInfo info;
  EXPECT_EQ(Header(p, &info), kGoldenType1Q50);
  EXPECT_FALSE(info.app0 || info.sof0 || info.sos || info.leftOut);

  // The Huffman and quantization segments are those the test camera's encoder writes into its
  // own JPEG at quality 50: DQT holds the quantizers in zigzag order.
  const std::vector<Segment> built = SplitJpeg(kGoldenType1Q50);
  const std::vector<Segment> encoder = SplitJpeg(ReadFixture("jpeg/gst-q50.jpg"));
  auto all = [](const std::vector<Segment>& s, uint8_t marker) {
    std::vector<Bytes> out;
    for (const Segment& x : s) {
      if (x.marker == marker) out.push_back(x.bytes);
    }
    return out;
  };
  EXPECT_EQ(all(built, 0xC4), all(encoder, 0xC4));
  EXPECT_EQ(all(built, 0xDB), all(encoder, 0xDB));
  // The frame header too, but for the size of the encoder's 16x16 image.
  std::vector<Bytes> frame = all(encoder, 0xC0);
  ASSERT_EQ(frame.size(), 1u);
  frame[0][6] = 120;
  frame[0][8] = 160;
  EXPECT_EQ(all(built, 0xC0), frame);
}

TEST(JPEGHeader, TablesFromQAreTheEncodersTablesOfTheSameQuality) {
  for (int q : {10, 50, 80}) {
    SCOPED_TRACE(q);
    const std::vector<Bytes> encoder = QuantTablesOf(ReadFixture("jpeg/gst-q" + std::to_string(q) + ".jpg"));
    const jpeg::QuantTables t = jpeg::TablesFromQ(q);
    EXPECT_EQ(Table(t.luma), encoder[0]);
    EXPECT_EQ(Table(t.chroma), encoder[1]);
  }
  // Q 80 is scale 40: (16 x 40 + 50) / 100 = 6. Q 10 is scale 500: 99 x 5 = 495, stored as 255.
  EXPECT_EQ(jpeg::TablesFromQ(80).luma[0], 6);
  EXPECT_EQ(jpeg::TablesFromQ(10).chroma[63], 255);
  // Out of range: clamped to 1 and 99; no entry is ever 0.
  EXPECT_EQ(jpeg::TablesFromQ(0), jpeg::TablesFromQ(1));
  EXPECT_EQ(jpeg::TablesFromQ(127), jpeg::TablesFromQ(99));
  for (const uint8_t v : jpeg::TablesFromQ(99).luma) EXPECT_GE(v, 1);
  // The zigzag walk visits every coefficient once.
  std::vector<int> seen(64);
  for (const uint8_t n : jpeg::kZigzag) ++seen[n];
  EXPECT_EQ(seen, std::vector<int>(64, 1));
}

// Type 0 is 4:2:2; a restart interval gives DRI before the scan header.
TEST(JPEGHeader, TypeAndRestartInterval) {
  jpeg::HeaderParams p;
  p.type = 0;
  p.width = 1920;
  p.height = 1080;
  p.restartInterval = 0x3FF;
  p.tables = jpeg::TablesFromQ(75);
  const std::vector<Segment> s = SplitJpeg(Header(p));
  ASSERT_EQ(s.size(), 10u);
  const uint8_t markers[] = {0xD8, 0xC4, 0xC4, 0xC4, 0xC4, 0xC0, 0xDB, 0xDB, 0xDD, 0xDA};
  for (size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].marker, markers[i]) << i;
  EXPECT_EQ(s[5].bytes, FromHex("ffc0001108043807800301210002110103110" "1"));
  EXPECT_EQ(s[8].bytes, FromHex("ffdd000403ff"));
}

TEST(JPEGHeader, FindMarkerWalksWholeSegmentsOnly) {
  const Bytes app0a = {0xFF, 0xE0, 0x00, 0x04, 0xAA, 0xBB};
  const Bytes app0b = {0xFF, 0xE0, 0x00, 0x02};
  const Bytes sof0 = {0xFF, 0xC0, 0x00, 0x03, 0x08};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
  };
  const struct {
    const char* what;
    Bytes bytes;
    uint8_t marker;
    bool found;
    size_t position, size;
  } cases[] = {
      {"first segment", cat({app0a, sof0}), 0xE0, true, 0, 6},
      {"same markers in a row add up", cat({app0a, app0b, sof0, app0b}), 0xE0, true, 0, 10},
      {"after another", cat({app0a, sof0}), 0xC0, true, 6, 5},
      {"SOI and fill bytes stepped over", cat({{0xFF, 0xD8, 0xFF}, sof0}), 0xC0, true, 3, 5},
      // What is copied is whole segments, one after the other.
      {"a fill byte ends a run", cat({app0a, {0xFF}, app0b}), 0xE0, true, 0, 6},
      {"absent", cat({app0a, sof0}), 0xDA, false, 0, 0},
      {"EOI before it", cat({app0a, {0xFF, 0xD9}, sof0}), 0xC0, false, 0, 0},
      {"not a marker", cat({app0a, {0x00, 0xC0, 0x00, 0x03, 0x08}}), 0xC0, false, 0, 0},
      {"length below 2", cat({{0xFF, 0xE1, 0x00, 0x01}, sof0}), 0xC0, false, 0, 0},
      {"length past the end", cat({app0a, {0xFF, 0xC0, 0x00, 0x09, 0x08}}), 0xC0, false, 0, 0},
      {"length field cut", cat({app0a, {0xFF, 0xC0, 0x00}}), 0xC0, false, 0, 0},
      {"fewer than 6 bytes", sof0, 0xC0, false, 0, 0},
      {"nothing", {}, 0xC0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t position = 99, size = 99;
    EXPECT_EQ(jpeg::FindMarker(c.bytes, c.marker, position, size), c.found);
    if (c.found) {
      EXPECT_EQ(position, c.position);
      EXPECT_EQ(size, c.size);
    }
  }
}

Bytes Jfif(uint16_t x, uint16_t y, uint8_t units = 0) {
  return {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, units, static_cast<uint8_t>(x >> 8),
          static_cast<uint8_t>(x), static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(y), 0, 0};
}

// APP0, SOF0 and SOS of the extension replace the built ones, APP0 right after SOI; the JFIF
// densities are the pixel aspect ratio.
TEST(JPEGHeader, ExtensionSegmentsAreTakenOver) {
  const Bytes app0 = Jfif(4, 3);
  const Bytes sof0 = FromHex("ffc0000b08021c02d0010111" "00");
  const Bytes sos = FromHex("ffda0008010100003f00");
  Bytes ext = app0;
  ext.insert(ext.end(), sof0.begin(), sof0.end());
  ext.insert(ext.end(), sos.begin(), sos.end());
  jpeg::HeaderParams p;
  p.width = 160;
  p.height = 120;
  p.tables = jpeg::TablesFromQ(50);
  p.extension = jpeg::ReadExtension(ext);
  EXPECT_FALSE(p.extension.refused);
  jpeg::HeaderInfo info;
  const std::vector<Segment> s = SplitJpeg(Header(p, &info));
  EXPECT_TRUE(info.app0 && info.sof0 && info.sos);
  ASSERT_GE(s.size(), 3u);
  EXPECT_EQ(s[1].bytes, app0);
  EXPECT_EQ(Find(s, 0xC0)->bytes, sof0);
  EXPECT_EQ(s.back().bytes, sos);
  uint16_t width = 0, height = 0;
  ASSERT_TRUE(jpeg::FrameHeaderSize(p.extension.sof0, width, height));
  EXPECT_EQ(width, 720);
  EXPECT_EQ(height, 540);

  uint16_t x = 0, y = 0;
  EXPECT_TRUE(jpeg::JfifDensities(app0, x, y));
  EXPECT_EQ(x, 4);
  EXPECT_EQ(y, 3);
  EXPECT_TRUE(jpeg::JfifDensities(Jfif(72, 72, 1), x, y));  // dots per inch: square pixels
  EXPECT_EQ(x, 72);
  EXPECT_FALSE(jpeg::JfifDensities(Jfif(0, 3), x, y));
  Bytes avi = Jfif(4, 3);
  avi[4] = 'A';  // another APP0 (AVI1): its bytes 12 to 15 are no densities
  EXPECT_FALSE(jpeg::JfifDensities(avi, x, y));
  EXPECT_FALSE(jpeg::JfifDensities(Bytes(app0.begin(), app0.begin() + 15), x, y));
}

// A hostile extension never overflows the header nor breaks it: segments that do not fit are
// left out, and frame or scan headers that do not describe this header's frame are refused.
TEST(JPEGHeader, HostileExtensionsAreBounded) {
  jpeg::HeaderParams p;
  p.width = 160;
  p.height = 120;
  p.tables = jpeg::TablesFromQ(50);

  // 16 APP0 segments of 65535 bytes each: far beyond the header.
  Bytes huge;
  for (int i = 0; i < 16; ++i) {
    huge.insert(huge.end(), {0xFF, 0xE0, 0xFF, 0xFF});
    huge.resize(huge.size() + 65533, 0x41);
  }
  p.extension = jpeg::ReadExtension(huge);
  EXPECT_EQ(p.extension.app0.size(), 16u * 65537);
  jpeg::HeaderInfo info;
  const Bytes h = Header(p, &info);
  EXPECT_TRUE(info.leftOut);
  EXPECT_FALSE(info.app0);
  EXPECT_EQ(h, kGoldenType1Q50);

  // An APP0 that just fits is taken; the header is then exactly at its bound.
  const size_t room = jpeg::kMaxHeader - kGoldenType1Q50.size();
  Bytes fits = {0xFF, 0xE0, static_cast<uint8_t>((room - 2) >> 8), static_cast<uint8_t>(room - 2)};
  fits.resize(room, 0x42);
  p.extension = jpeg::ReadExtension(fits);
  EXPECT_EQ(Header(p, &info).size(), jpeg::kMaxHeader);
  EXPECT_TRUE(info.app0);
  fits.push_back(0x42);
  fits[3] = static_cast<uint8_t>(room - 1);
  p.extension = jpeg::ReadExtension(fits);
  EXPECT_EQ(Header(p, &info), kGoldenType1Q50);
  EXPECT_TRUE(info.leftOut);

  const struct {
    const char* what;
    std::string hex;
  } refused[] = {
      {"SOF0 with a component count past its length", "ffc0000b08007800a003011100"},
      {"SOF0 of 12-bit samples", "ffc000110c007800a003012200021101031101"},
      {"SOF0 with a third quantization table", "ffc0001108007800a003012202021101031101"},
      {"SOF0 of width 0", "ffc00011080078000003012200021101031101"},
      {"SOF0 with sampling 0", "ffc0001108007800a003010000021101031101"},
      {"one-component SOF0 without a scan header", "ffc0000b08007800a0010111" "00"},
      {"SOS of two components for the built frame header", "ffda000a0201000211003f00"},
      {"SOS whose length disagrees with its components", "ffda000c02010002110311003f00"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Bytes ext = FromHex(c.hex);
    p.extension = jpeg::ReadExtension(ext);
    EXPECT_TRUE(p.extension.refused);
    EXPECT_EQ(Header(p, &info), kGoldenType1Q50);
  }

  // Too small an output buffer: nothing.
  p.extension = {};
  Bytes small(kGoldenType1Q50.size() - 1);
  EXPECT_EQ(jpeg::BuildHeader(p, small).length, 0u);
}

}  // namespace
