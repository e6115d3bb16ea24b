/*
 * Checks that DirectShow constants and structures agree bit for bit with what other components
 * expect, and that media type records own their memory. The first two tests compare against
 * literal text and bytes, so a wrong digit, field width or padding shows up. The later two copy,
 * move, resize and delete format blocks, count the attached object, and match a full type against
 * types with unset parts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/com/CUnknown.h"
#include "platform/dshow/Interfaces.h"
#include "platform/dshow/MediaType.h"
#include "platform/dshow/Uuids.h"

// GUIDs are compared as text, so a value typed wrongly in a header cannot pass by being compared
// with itself. Letter case counts too: H264 and h264 differ only in the lowest byte, 0x48 against
// 0x68, and are separate subtypes.
TEST(DshowGuids, HaveThePlatformValues) {
  const struct {
    const char* name;
    GUID value;
    const char* text;
  } cases[] = {
      {"MEDIATYPE_Video", MEDIATYPE_Video, "{73646976-0000-0010-8000-00AA00389B71}"},
      {"MEDIATYPE_Audio", MEDIATYPE_Audio, "{73647561-0000-0010-8000-00AA00389B71}"},
      {"FORMAT_None", FORMAT_None, "{0F6417D6-C318-11D0-A43F-00A0C9223196}"},
      {"FORMAT_VideoInfo", FORMAT_VideoInfo, "{05589F80-C356-11CE-BF01-00AA0055595A}"},
      {"FORMAT_VideoInfo2", FORMAT_VideoInfo2, "{F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA}"},
      {"FORMAT_WaveFormatEx", FORMAT_WaveFormatEx, "{05589F81-C356-11CE-BF01-00AA0055595A}"},
      {"FORMAT_MPEG2Video", FORMAT_MPEG2Video, "{E06D80E3-DB46-11CF-B4D1-00805F6CBBEA}"},
      {"TIME_FORMAT_MEDIA_TIME", TIME_FORMAT_MEDIA_TIME, "{7B785574-8C82-11CF-BC0C-00AA00AC74F6}"},
      {"MEDIASUBTYPE_H264", MEDIASUBTYPE_H264, "{34363248-0000-0010-8000-00AA00389B71}"},
      {"MEDIASUBTYPE_h264", MEDIASUBTYPE_h264, "{34363268-0000-0010-8000-00AA00389B71}"},
      {"MEDIASUBTYPE_DX50", MEDIASUBTYPE_DX50, "{30355844-0000-0010-8000-00AA00389B71}"},
      {"MEDIASUBTYPE_MJPG", MEDIASUBTYPE_MJPG, "{47504A4D-0000-0010-8000-00AA00389B71}"},
      {"WAVE_FORMAT 0x00FF", WaveFormatSubtype(0x00FF), "{000000FF-0000-0010-8000-00AA00389B71}"},
      {"IID_IPersist", IID_IPersist, "{0000010C-0000-0000-C000-000000000046}"},
      {"IID_IBaseFilter", IID_IBaseFilter, "{56A86895-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IMediaFilter", IID_IMediaFilter, "{56A86899-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IPin", IID_IPin, "{56A86891-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IMemInputPin", IID_IMemInputPin, "{56A8689D-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IReferenceClock", IID_IReferenceClock, "{56A86897-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IEnumMediaTypes", IID_IEnumMediaTypes, "{89C31040-846B-11CE-97D3-00AA0055595A}"},
      {"IID_IMediaSeeking", IID_IMediaSeeking, "{36B73880-C2C8-11CF-8B46-00805F6CEF60}"},
      {"IID_IAMPushSource", IID_IAMPushSource, "{F185FE76-E64E-11D2-B76E-00C04FB6BD3D}"},
      {"IID_IAMLatency", IID_IAMLatency, "{62EA93BA-EC62-11D2-B770-00C04FB6BD3D}"},
      {"IID_IFileSourceFilter", IID_IFileSourceFilter, "{56A868A6-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IAMOpenProgress", IID_IAMOpenProgress, "{8E1C39A1-DE53-11CF-AA63-0080C744528D}"},
      {"IID_IAMFilterMiscFlags", IID_IAMFilterMiscFlags, "{2DD74950-A890-11D1-ABE8-00A0C905F375}"},
      {"IID_IGraphBuilder", IID_IGraphBuilder, "{56A868A9-0AD4-11CE-B03A-0020AF0BA770}"},
      {"IID_IMediaControl", IID_IMediaControl, "{56A868B1-0AD4-11CE-B03A-0020AF0BA770}"},
  };
  for (const auto& c : cases) EXPECT_EQ(GuidToString(c.value), c.text) << c.name;
  // The first character lands in the lowest byte: 'H' is 0x48 and '4' is 0x34, giving 0x34363248,
  // the number that also opens the H264 subtype above.
  EXPECT_EQ(MAKEFOURCC('H', '2', '6', '4'), 0x34363248u);
}

namespace {
// Copies the object as it lies in memory, padding included. T must be trivially copyable.
template <class T>
std::vector<BYTE> BytesOf(const T& value) {
  std::vector<BYTE> b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}
}  // namespace

TEST(DshowLayouts, FormatBlocksHaveThePlatformBytes) {
  // Field widths and order as another component reads them, little-endian.
  WAVEFORMATEX aac{0x00FF, 2, 16000, 4000, 488, 16, 2};
  // Eighteen bytes in all, so the structure has to be packed: natural alignment would round it up
  // to 20. 16000 is 0x3E80, stored as 80 3E 00 00.
  EXPECT_EQ(BytesOf(aac), (std::vector<BYTE>{0xFF, 0x00, 0x02, 0x00, 0x80, 0x3E, 0x00, 0x00, 0xA0, 0x0F, 0x00, 0x00,
                                             0xE8, 0x01, 0x10, 0x00, 0x02, 0x00}));

  MPEG2VIDEOINFO m{};
  m.hdr.AvgTimePerFrame = 400000;
  m.hdr.dwPictAspectRatioX = 16;
  m.hdr.dwPictAspectRatioY = 9;
  m.hdr.bmiHeader.biSize = 40;
  m.hdr.bmiHeader.biWidth = 1920;
  m.hdr.bmiHeader.biHeight = -1080;  // top-down
  m.hdr.bmiHeader.biCompression = MAKEFOURCC('H', '2', '6', '4');
  m.cbSequenceHeader = 4;
  m.dwFlags = 4;
  const auto b = BytesOf(m);
  auto at = [&](size_t offset, std::vector<BYTE> expected) {
    EXPECT_EQ(std::vector<BYTE>(b.begin() + static_cast<long>(offset), b.begin() + static_cast<long>(offset + expected.size())),
              expected)
        << "offset " << offset;
  };
  at(40, {0x80, 0x1A, 0x06, 0x00, 0, 0, 0, 0});  // AvgTimePerFrame, 64-bit
  at(56, {16, 0, 0, 0, 9, 0, 0, 0});
  at(72, {40, 0, 0, 0});
  at(76, {0x80, 0x07, 0, 0, 0xC8, 0xFB, 0xFF, 0xFF});  // 1920, -1080 as 32-bit
  at(88, {'H', '2', '6', '4'});
  at(116, {4, 0, 0, 0});
  at(128, {4, 0, 0, 0});
  // The size is the offset of the sequence header plus cbSequenceHeader: 132 + 4 = 136.
  EXPECT_EQ(SIZE_MPEG2VIDEOINFO(&m), 136u);
}

namespace {
// The smallest countable object: it has no outer owner and adds nothing, so ObjectCount shows
// directly whether a reference was lost or leaked.
struct Tracked final : CUnknown {
  Tracked() : CUnknown(nullptr) {}
};
}  // namespace


TEST(DshowMediaType, CopiesOwnTheirFormatAndCountTheirUnknown) {
  const long before = CUnknown::ObjectCount();
  CMediaType video(&MEDIATYPE_Video);
  video.SetSubtype(&MEDIASUBTYPE_H264);
  video.SetFormatType(&FORMAT_VideoInfo);
  video.SetVariableSize();
  auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(video.AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
  ASSERT_NE(vih, nullptr);
  vih->bmiHeader.biWidth = 640;
  EXPECT_EQ(video.lSampleSize, 1u);
  EXPECT_FALSE(video.IsFixedSize());

  CMediaType copy = video;
  EXPECT_EQ(copy, video);
  // Equal content at different addresses: the copy has its own block, so writing 320 into it
  // leaves the original's 640 alone.
  EXPECT_NE(copy.Format(), video.Format());
  reinterpret_cast<VIDEOINFOHEADER*>(copy.Format())->bmiHeader.biWidth = 320;
  EXPECT_NE(copy, video);  // the format bytes are compared

  // The move hands over the block and leaves its source with null and length 0, so the two
  // destructors do not free it twice.
  CMediaType moved = std::move(copy);
  EXPECT_EQ(copy.Format(), nullptr);
  EXPECT_EQ(copy.FormatLength(), 0u);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(moved.Format())->bmiHeader.biWidth, 320);

  ASSERT_NE(moved.ReallocFormatBuffer(sizeof(VIDEOINFOHEADER) + 8), nullptr);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(moved.Format())->bmiHeader.biWidth, 320);  // kept

  // A record with a counted pUnk counts it again when copied and gives it back when deleted.
  IUnknown* unk = nullptr;
  (new Tracked)->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk));
  AM_MEDIA_TYPE* handed = CreateMediaType(&video);
  ASSERT_NE(handed, nullptr);
  handed->pUnk = unk;  // takes the reference
  // This copy adds a second reference to the same object. Deleting handed drops one and the object
  // lives on (before + 1); deleting second drops the last and the count returns to before.
  AM_MEDIA_TYPE* second = CreateMediaType(handed);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->pbFormat, handed->pbFormat);
  DeleteMediaType(handed);
  EXPECT_EQ(CUnknown::ObjectCount(), before + 1);
  DeleteMediaType(second);
  EXPECT_EQ(CUnknown::ObjectCount(), before);
}

// GUID_NULL in a partial type stands for any value, so the all-null row matches, while each named
// part must be equal. In the last row the major type and subtype agree and the format alone
// rejects.
TEST(DshowMediaType, PartialTypesMatchByWhatTheyName) {
  CMediaType full(&MEDIATYPE_Video);
  full.SetSubtype(&MEDIASUBTYPE_MJPG);
  full.SetFormatType(&FORMAT_VideoInfo);
  full.AllocFormatBuffer(sizeof(VIDEOINFOHEADER));
  const struct {
    GUID major, sub, format;
    bool matches;
  } cases[] = {
      {GUID_NULL, GUID_NULL, GUID_NULL, true},
      {MEDIATYPE_Video, GUID_NULL, GUID_NULL, true},
      {MEDIATYPE_Video, MEDIASUBTYPE_MJPG, GUID_NULL, true},
      {MEDIATYPE_Audio, GUID_NULL, GUID_NULL, false},
      {GUID_NULL, MEDIASUBTYPE_H264, GUID_NULL, false},
      {MEDIATYPE_Video, MEDIASUBTYPE_MJPG, FORMAT_VideoInfo2, false},
  };
  for (const auto& c : cases) {
    CMediaType partial(&c.major);
    partial.SetSubtype(&c.sub);
    partial.SetFormatType(&c.format);
    // The last row names all three parts and is exempt from this check; a row with a null format
    // must report itself as partial.
    EXPECT_TRUE(partial.IsPartiallySpecified() || c.format != GUID_NULL);
    EXPECT_EQ(full.MatchesPartial(&partial), c.matches) << GuidToString(c.major) << GuidToString(c.sub);
  }
}
