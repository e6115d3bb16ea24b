// Motion JPEG pins write their images one after the other into video.mjpeg.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "MJPEGWriter.h"
#include "platform/dshow/Uuids.h"

namespace tqplay {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kImageA = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x11, 0xFF, 0xD9};
const Bytes kImageB = {0xFF, 0xD8, 0x22, 0xFF, 0xD9};

TEST(TqplayMJPEG, ImagesOneAfterTheOther) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_MJPG);
  WriterChoice choice = MakeWriter(mt);
  EXPECT_EQ(choice.extension, "mjpeg");
  EXPECT_EQ(choice.typeName, "MJPEG");
  IStreamWriter& writer = *choice.writer;
  EXPECT_TRUE(writer.IsFrame(kImageA));
  EXPECT_FALSE(writer.IsFrame(Bytes{0xFF}));
  EXPECT_FALSE(writer.IsFrame(Bytes{0x00, 0xD8, 0x01}));
  std::ostringstream out;
  EXPECT_TRUE(writer.Write(out, kImageA));
  // What is not an image would stand between two and is left out.
  EXPECT_TRUE(writer.Write(out, Bytes{1, 2, 3}));
  EXPECT_TRUE(writer.Write(out, kImageB));
  EXPECT_TRUE(writer.Finish(out));
  Bytes expected = kImageA;
  expected.insert(expected.end(), kImageB.begin(), kImageB.end());
  const std::string written = out.str();
  EXPECT_EQ(Bytes(written.begin(), written.end()), expected);
}

}  // namespace
}  // namespace tqplay
