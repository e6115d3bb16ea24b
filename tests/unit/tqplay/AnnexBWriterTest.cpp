// The H.264 writer: Annex B files that begin with the parameter sets.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "AnnexBWriter.h"

namespace tqplay {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1F, 0xDA};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
// kSps and kPps, each behind a three-byte start code; change them together.
const Bytes kConfig = {0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0xDA, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
const Bytes kIdr = {0, 0, 1, 0x65, 0x88, 0x84, 0x00};
const Bytes kSlice = {0, 0, 1, 0x41, 0x9A, 0x02};

// An H.264 media type with the MPEG2VIDEOINFO block the filter's pin offers: the sequence
// header holds the parameter sets with 16-bit lengths before each.
CMediaType H264Type(const Bytes& sequenceHeader) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_H264);
  mt.SetFormatType(&FORMAT_MPEG2Video);
  // The header bytes begin at the struct's trailing array, so the block is sized from that offset
  // and not from sizeof, which already counts one element.
  const auto at = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  BYTE* block = mt.AllocFormatBuffer(static_cast<ULONG>(at + sequenceHeader.size()));
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(block);
  info->cbSequenceHeader = static_cast<DWORD>(sequenceHeader.size());
  // Skipped when empty because data() may then be null, which memcpy does not allow even for zero
  // bytes.
  if (!sequenceHeader.empty()) std::memcpy(block + at, sequenceHeader.data(), sequenceHeader.size());
  return mt;
}

// Lengths are written high byte first: the five bytes of kSps become 00 05 67 42 C0 1F DA.
Bytes LengthPrefixed(std::initializer_list<Bytes> sets) {
  Bytes out;
  for (const Bytes& set : sets) {
    out.push_back(static_cast<uint8_t>(set.size() >> 8));
    out.push_back(static_cast<uint8_t>(set.size()));
    out.insert(out.end(), set.begin(), set.end());
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Makes a new writer each time, so the first sample given is always the start of a file. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value.
Bytes WriteAll(const AM_MEDIA_TYPE& mt, std::initializer_list<Bytes> samples) {
  AnnexBWriter writer(mt);
  std::ostringstream out;
  for (const Bytes& s : samples) EXPECT_TRUE(writer.Write(out, s));
  EXPECT_TRUE(writer.Finish(out));
  const std::string text = out.str();
  return Bytes(text.begin(), text.end());
}

TEST(TqplayAnnexB, WritesSamplesAsTheyComeWhenTheFirstIsTheConfiguration) {
  const CMediaType mt = H264Type(LengthPrefixed({kSps, kPps}));
  EXPECT_EQ(WriteAll(mt, {kConfig, kIdr, kSlice}), Concat({kConfig, kIdr, kSlice}));
}

// The first sample is a slice with no parameter sets, so the ones from the media type, turned from
// length prefixes to start codes, must come out ahead of it.
TEST(TqplayAnnexB, PutsTheMediaTypesParameterSetsBeforeAFirstSampleWithout) {
  const CMediaType mt = H264Type(LengthPrefixed({kSps, kPps}));
  EXPECT_EQ(WriteAll(mt, {kIdr, kSlice}), Concat({kConfig, kIdr, kSlice}));
  // Only the start of the file needs them: later samples are never touched.
  EXPECT_EQ(WriteAll(mt, {kConfig, kSlice, kConfig, kIdr}), Concat({kConfig, kSlice, kConfig, kIdr}));
}

TEST(TqplayAnnexB, SequenceHeadersAreReadWithinTheirBounds) {
  struct Case {
    const char* what;
    Bytes header;
    Bytes annexB;
  };
  // Reading stops at the first length that does not fit, and the sets before it are kept: 00 09
  // promises nine bytes where one is left, so only kSps comes out. A zero length also stops it,
  // even with a good set behind it.
  const Case cases[] = {
      {"two sets", LengthPrefixed({kSps, kPps}), kConfig},
      {"one set", LengthPrefixed({kSps}), Concat({{0, 0, 1}, kSps})},
      {"second set cut short", Concat({LengthPrefixed({kSps}), {0x00, 0x09, 0x68}}), Concat({{0, 0, 1}, kSps})},
      {"first length past the end", {0x00, 0x40, 0x67, 0x42}, {}},
      {"a lone length byte", Concat({LengthPrefixed({kSps}), {0x00}}), Concat({{0, 0, 1}, kSps})},
      {"a zero length ends it", Concat({{0x00, 0x00}, LengthPrefixed({kSps})}), {}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(LengthPrefixedToAnnexB(c.header), c.annexB) << c.what;
}

TEST(TqplayAnnexB, OnlyAnMpeg2VideoBlockThatHoldsItsLengthGivesASequenceHeader) {
  const Bytes header = LengthPrefixed({kSps, kPps});
  EXPECT_EQ(SequenceHeaderOf(H264Type(header)).size(), header.size());
  // A block that states more sequence header than it holds gives none.
  CMediaType lying = H264Type(header);
  // One byte more than was allocated is enough for the header to be refused.
  reinterpret_cast<MPEG2VIDEOINFO*>(lying.Format())->cbSequenceHeader = static_cast<DWORD>(header.size() + 1);
  EXPECT_TRUE(SequenceHeaderOf(lying).empty());
  CMediaType other = H264Type(header);
  // The block's bytes stay the same; the format type alone must keep it from being read as
  // MPEG2VIDEOINFO.
  other.SetFormatType(&FORMAT_VideoInfo);
  EXPECT_TRUE(SequenceHeaderOf(other).empty());
  CMediaType tiny(&MEDIATYPE_Video);
  tiny.SetFormatType(&FORMAT_MPEG2Video);
  // Eight bytes end before the cbSequenceHeader field, so the block's size has to be checked
  // before that field is read.
  tiny.AllocFormatBuffer(8);
  EXPECT_TRUE(SequenceHeaderOf(tiny).empty());
  // Without parameter sets anywhere, the samples still go out as they are.
  EXPECT_EQ(WriteAll(other, {kIdr}), kIdr);
}

// The type is the low five bits of the byte after a start code: 0x65 gives 5 and 0x41 gives 1,
// both coded slices, while 0x67 and 0x68 give 7 and 8, the parameter sets.
TEST(TqplayAnnexB, FramesAreSamplesWithACodedSlice) {
  const AnnexBWriter writer(H264Type({}));
  EXPECT_FALSE(writer.IsFrame(kConfig));
  EXPECT_TRUE(writer.IsFrame(kIdr));
  EXPECT_TRUE(writer.IsFrame(kSlice));
  // A slice anywhere in the sample is enough, also behind parameter sets.
  EXPECT_TRUE(writer.IsFrame(Concat({kConfig, kIdr})));
  EXPECT_FALSE(writer.IsFrame(Bytes{0, 0, 1, 0x06, 0x05}));  // SEI alone
  EXPECT_FALSE(writer.IsFrame(Bytes{}));
  // A start code with nothing after it has no type byte to read.
  EXPECT_FALSE(writer.IsFrame(Bytes{0, 0, 1}));
  // Four-byte start codes hold the same NAL units.
  EXPECT_EQ(NalUnitTypes(Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}), (Bytes{7, 5}));
}

TEST(TqplayAnnexB, TheWriterIsChosenByTheSubtype) {
  EXPECT_EQ(MakeWriter(H264Type({})).extension, "h264");
  CMediaType lower = H264Type({});
  // The two subtypes differ only in the case of their FourCC letters, and both must lead to the
  // same writer.
  lower.SetSubtype(&MEDIASUBTYPE_h264);
  EXPECT_EQ(MakeWriter(lower).extension, "h264");
  CMediaType jpeg(&MEDIATYPE_Video);
  jpeg.SetSubtype(&MEDIASUBTYPE_MJPG);
  EXPECT_EQ(MakeWriter(jpeg).extension, "mjpeg");
  CMediaType unknown(&MEDIATYPE_Video);
  unknown.SetSubtype(&MEDIASUBTYPE_NULL);
  // A subtype with no writer of its own still gets one, which passes the samples through.
  const WriterChoice raw = MakeWriter(unknown);
  EXPECT_EQ(raw.extension, "bin");
  // An ASSERT, because the lines below dereference the writer.
  ASSERT_TRUE(raw.writer);
  std::ostringstream out;
  EXPECT_TRUE(raw.writer->Write(out, kConfig));
  EXPECT_EQ(out.str().size(), kConfig.size());
}

}  // namespace
}  // namespace tqplay
