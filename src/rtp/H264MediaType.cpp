/*
 * Builds the DirectShow media types from a stream description: H264Format::From collects the
 * values, and GetH264MediaType turns them into a format block for one index. The cropped size goes
 * into the rectangles and the bitmap header, and the frame rate becomes a frame time. Index 0
 * alone also carries the picture aspect ratio, profile, level and decoder configuration.
 */
#include "rtp/H264MediaType.h"

#include <climits>
#include <cstring>

#include "net/SubSessionDesc.h"

namespace {

// A fixed figure written into each type; it is not measured from the stream.
constexpr DWORD kBitRate = 10'000'000;
constexpr DWORD kMpeg2VideoFlags = 4;

void FillBitmap(BITMAPINFOHEADER& bmi, LONG w, LONG h, DWORD fourcc) {
  bmi.biSize = sizeof(BITMAPINFOHEADER);
  bmi.biWidth = w;
  bmi.biHeight = h;
  bmi.biPlanes = 1;
  bmi.biBitCount = 24;
  bmi.biCompression = fourcc;
}

// A crop larger than the picture (a record filled from elsewhere) leaves no picture rather than
// a negative one.
LONG Visible(int32_t size, int32_t crop) {
  const int64_t v = int64_t{size} - crop;
  return v > 0 && v <= INT32_MAX ? static_cast<LONG>(v) : 0;
}

void FillRects(RECT& source, RECT& target, LONG w, LONG h) {
  source = RECT{0, 0, w, h};
  target = source;
}

}  // namespace

// The config member is a view and owns nothing, so the bytes behind d.config must outlive the
// returned format.
H264Format H264Format::From(const SubSessionDesc& d) {
  H264Format f;
  f.width = d.width;
  f.height = d.height;
  f.cropX = d.headerValue3;
  f.cropY = d.headerValue4;
  f.aspectWidth = d.aspectWidth;
  f.aspectHeight = d.aspectHeight;
  f.frameRate = d.frameRate;
  f.profile = d.profile;
  f.level = d.level;
  f.config = d.config;
  return f;
}

REFERENCE_TIME H264AvgTimePerFrame(float frameRate) {
  if (!(frameRate > 0.0f)) return 0;  // also NaN
  const double t = 10'000'000.0 / static_cast<double>(frameRate);
  // The bound keeps the cast inside 64 bits: a rate of 1e-12 would give 1e19. A rate of 25 gives
  // 400,000.
  return t < 9.0e18 ? static_cast<REFERENCE_TIME>(t) : 0;
}

REFERENCE_TIME H264SampleDuration(float frameRate) {
  const REFERENCE_TIME t = H264AvgTimePerFrame(frameRate);
  // Rates above 10,000,000 truncate to 0 and get 1 as well, so a duration is never empty.
  return t > 0 ? t : 1;
}

void ReducePictureAspect(uint64_t& x, uint64_t& y) {
  for (const uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19}) {
    // Zero is divisible by every prime, so without the lower bounds two zero sides would loop
    // forever. 5760:3240 ends as 16:9.
    while (x >= 2 && y >= 2 && x % p == 0 && y % p == 0) {
      x /= p;
      y /= p;
    }
  }
}

HRESULT GetH264MediaType(const H264Format& f, int index, CMediaType& mt) {
  if (index < 0) return E_INVALIDARG;
  if (index >= kH264MediaTypeCount) return VFW_S_NO_MORE_ITEMS;
  const LONG w = Visible(f.width, f.cropX);
  const LONG h = Visible(f.height, f.cropY);
  const REFERENCE_TIME avg = H264AvgTimePerFrame(f.frameRate);

  mt.SetType(&MEDIATYPE_Video);
  mt.SetVariableSize();
  mt.SetTemporalCompression(TRUE);
  if (index == 0) {
    // sizeof already counts the one DWORD of dwSequenceHeader, so rounding down still leaves room:
    // with 5 configuration bytes, 136 + 5 becomes 140, and 132 + 5 = 137 are needed.
    const size_t length = (sizeof(MPEG2VIDEOINFO) + f.config.size()) & ~size_t{3};
    if (length > ULONG_MAX) return E_OUTOFMEMORY;
    BYTE* block = mt.AllocFormatBuffer(static_cast<ULONG>(length));
    if (!block) return E_OUTOFMEMORY;
    MPEG2VIDEOINFO info{};
    FillRects(info.hdr.rcSource, info.hdr.rcTarget, w, h);
    info.hdr.dwBitRate = kBitRate;
    info.hdr.AvgTimePerFrame = avg;
    uint64_t ax = uint64_t(w) * f.aspectWidth, ay = uint64_t(h) * f.aspectHeight;
    ReducePictureAspect(ax, ay);
    info.hdr.dwPictAspectRatioX = static_cast<DWORD>(ax);
    info.hdr.dwPictAspectRatioY = static_cast<DWORD>(ay);
    FillBitmap(info.hdr.bmiHeader, w, h, MAKEFOURCC('H', '2', '6', '4'));
    info.cbSequenceHeader = static_cast<DWORD>(f.config.size());
    info.dwProfile = static_cast<DWORD>(f.profile);
    info.dwLevel = static_cast<DWORD>(f.level);
    info.dwFlags = kMpeg2VideoFlags;
    // Copies just the fields before dwSequenceHeader; the configuration then starts at that member
    // and may run past its declared length.
    std::memcpy(block, &info, offsetof(MPEG2VIDEOINFO, dwSequenceHeader));
    if (!f.config.empty()) std::memcpy(block + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), f.config.data(), f.config.size());
    mt.SetSubtype(&MEDIASUBTYPE_H264);
    mt.SetFormatType(&FORMAT_MPEG2Video);
    return S_OK;
  }
  BYTE* block = mt.AllocFormatBuffer(sizeof(VIDEOINFOHEADER));
  if (!block) return E_OUTOFMEMORY;
  // Indexes 1 and 2 differ only in the case of the FOURCC and in the subtype.
  const bool upper = index == 1;
  VIDEOINFOHEADER info{};
  FillRects(info.rcSource, info.rcTarget, w, h);
  info.dwBitRate = kBitRate;
  info.AvgTimePerFrame = avg;
  FillBitmap(info.bmiHeader, w, h, upper ? MAKEFOURCC('H', '2', '6', '4') : MAKEFOURCC('h', '2', '6', '4'));
  std::memcpy(block, &info, sizeof info);
  mt.SetSubtype(upper ? &MEDIASUBTYPE_H264 : &MEDIASUBTYPE_h264);
  mt.SetFormatType(&FORMAT_VideoInfo);
  return S_OK;
}

HRESULT CheckH264MediaType(const AM_MEDIA_TYPE& mt) { return mt.majortype == MEDIATYPE_Video ? S_OK : S_FALSE; }
