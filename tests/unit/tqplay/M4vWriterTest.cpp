// The MPEG-4 writer: elementary stream files that begin with the decoder configuration.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

#include "M4vWriter.h"
#include "platform/dshow/Uuids.h"

namespace tqplay {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kConfig = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB5, 0x89, 0, 0, 1, 0x00, 0, 0, 1, 0x20, 0xC4};
const Bytes kGovI = {0, 0, 1, 0xB3, 0, 0x10, 0x07, 0, 0, 1, 0xB6, 0x10, 0x60};
const Bytes kP = {0, 0, 1, 0xB6, 0x50, 0xF0};

CMediaType DX50Type(const Bytes* sequenceHeader) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_DX50);
  if (!sequenceHeader) {
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.AllocFormatBuffer(108);
    return mt;
  }
  mt.SetFormatType(&FORMAT_MPEG2Video);
  const auto at = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
  BYTE* block = mt.AllocFormatBuffer(static_cast<ULONG>(at + sequenceHeader->size()));
  auto* info = reinterpret_cast<MPEG2VIDEOINFO*>(block);
  info->cbSequenceHeader = static_cast<DWORD>(sequenceHeader->size());
  std::memcpy(block + at, sequenceHeader->data(), sequenceHeader->size());
  return mt;
}

Bytes WriteAll(const AM_MEDIA_TYPE& mt, std::initializer_list<Bytes> samples) {
  WriterChoice choice = MakeWriter(mt);
  EXPECT_EQ(choice.extension, "m4v");
  std::ostringstream out;
  for (const Bytes& s : samples) EXPECT_TRUE(choice.writer->Write(out, s));
  EXPECT_TRUE(choice.writer->Finish(out));
  const std::string text = out.str();
  return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TqplayM4v, TheFileBeginsWithTheConfiguration) {
  const CMediaType withConfig = DX50Type(&kConfig);
  // The stream's frames start with a GOV or a VOP: the media type's configuration goes first.
  EXPECT_EQ(WriteAll(withConfig, {kGovI, kP}), Concat({kConfig, kGovI, kP}));
  EXPECT_EQ(WriteAll(withConfig, {kP}), Concat({kConfig, kP}));
  // A first frame with a configuration of its own needs none before it.
  const Bytes inBand = Concat({kConfig, kGovI});
  EXPECT_EQ(WriteAll(withConfig, {inBand, kP}), Concat({inBand, kP}));
  // Without one in the media type (the VIDEOINFOHEADER type) the samples are all there is.
  EXPECT_EQ(WriteAll(DX50Type(nullptr), {kGovI, kP}), Concat({kGovI, kP}));
}

TEST(TqplayM4v, FramesHoldAVop) {
  const CMediaType mt = DX50Type(&kConfig);
  M4vWriter writer(mt);
  EXPECT_TRUE(writer.IsFrame(kGovI));
  EXPECT_TRUE(writer.IsFrame(kP));
  EXPECT_FALSE(writer.IsFrame(kConfig));
  EXPECT_FALSE(writer.IsFrame(Bytes{0, 0, 1}));
  EXPECT_FALSE(writer.IsFrame({}));
  EXPECT_TRUE(StartsWithMPEG4Configuration(kConfig));
  EXPECT_FALSE(StartsWithMPEG4Configuration(kGovI));
  EXPECT_FALSE(StartsWithMPEG4Configuration(Bytes{0, 0, 1}));
}

}  // namespace
}  // namespace tqplay
