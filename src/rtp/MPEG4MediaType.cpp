/*
 * Builds the DirectShow media types under which an MPEG-4 Visual stream is offered.
 * MPEG4Format::From gathers the values from the stream description, MPEG4MediaTypeCount tells how
 * many types they give, and GetMPEG4MediaType fills the one at an index: first the format block,
 * then type, subtype and flags. DecoderTakesMpeg2Video judges a decoder by its version alone.
 */
#include "rtp/MPEG4MediaType.h"

#include <climits>
#include <cstring>

#include "log/ComponentVersion.h"
#include "net/SubSessionDesc.h"
#include "rtp/H264MediaType.h"

namespace {

constexpr DWORD kBitRate = 10'000'000;
constexpr DWORD kFourCC = MAKEFOURCC('D', 'X', '5', '0');
// VIDEOINFOHEADER's bitmap header as decoders of this format read it: 60 bytes, the 20 after
// the BITMAPINFOHEADER zero.
constexpr DWORD kVideoInfoBitmapSize = 60;
// 88 + (60 - 40) = 108.
constexpr size_t kVideoInfoBlockSize = sizeof(VIDEOINFOHEADER) + (kVideoInfoBitmapSize - sizeof(BITMAPINFOHEADER));
static_assert(kVideoInfoBlockSize == 108);

LONG Clamp(int32_t v) { return v > 0 ? static_cast<LONG>(v) : 0; }

// A crop larger than the picture leaves no picture rather than a negative one.
uint64_t Visible(int32_t size, int32_t crop) {
  // Widened before the subtraction, so that extreme 32-bit values cannot overflow.
  const int64_t v = int64_t{size} - crop;
  return v > 0 ? static_cast<uint64_t>(v) : 0;
}

void FillBitmap(BITMAPINFOHEADER& bmi, DWORD size, LONG w, LONG h) {
  bmi.biSize = size;
  bmi.biWidth = w;
  bmi.biHeight = h;
  bmi.biPlanes = 1;
  bmi.biBitCount = 24;
  bmi.biCompression = kFourCC;
}

}  // namespace

MPEG4Format MPEG4Format::From(const SubSessionDesc& d, bool offerMpeg2Video) {
  MPEG4Format f;
  f.width = d.width;
  f.height = d.height;
  f.cropX = d.headerValue3;
  f.cropY = d.headerValue4;
  f.aspectWidth = d.aspectWidth;
  f.aspectHeight = d.aspectHeight;
  f.frameRate = d.frameRate;
  f.profile = d.profile;
  f.level = d.level;
  // A view, not a copy: the bytes behind d.config must outlive the format.
  f.config = d.config;
  f.offerMpeg2Video = offerMpeg2Video;
  return f;
}

int MPEG4MediaTypeCount(const MPEG4Format& format) { return format.offerMpeg2Video ? 2 : 1; }

bool DecoderTakesMpeg2Video(uint64_t version) {
  const uint64_t needed =
      version >= MakeComponentVersion(1, 1, 0, 0) ? MakeComponentVersion(2, 1, 1, 0) : MakeComponentVersion(1, 0, 11, 0);
  return version >= needed;
}

HRESULT GetMPEG4MediaType(const MPEG4Format& f, int index, CMediaType& mt) {
  if (index < 0) return E_INVALIDARG;
  if (index >= MPEG4MediaTypeCount(f)) return VFW_S_NO_MORE_ITEMS;
  const bool mpeg2 = f.offerMpeg2Video && index == 0;
  // The picture is not cropped in the rectangles.
  const LONG w = Clamp(f.width);
  const LONG h = Clamp(f.height);
  const REFERENCE_TIME avg = H264AvgTimePerFrame(f.frameRate);

  if (mpeg2) {
    // The struct already contains the first four bytes of the sequence header, so rounding down
    // still leaves room: 30 bytes of configuration give (136 + 30) & ~3 = 164, and 132 + 30 = 162
    // are written.
    const size_t length = (sizeof(MPEG2VIDEOINFO) + f.config.size()) & ~size_t{3};
    if (length > ULONG_MAX) return E_OUTOFMEMORY;
    BYTE* block = mt.AllocFormatBuffer(static_cast<ULONG>(length));
    if (!block) return E_OUTOFMEMORY;
    MPEG2VIDEOINFO info{};
    info.hdr.rcSource = RECT{0, 0, w, h};
    info.hdr.rcTarget = info.hdr.rcSource;
    info.hdr.dwBitRate = kBitRate;
    info.hdr.AvgTimePerFrame = avg;
    // Picture aspect is the visible size times the pixel aspect: 720x576 at 16:11 gives
    // 11520:6336, that is 20:11. The products are formed in 64 bits and reduced before the casts
    // to DWORD.
    uint64_t ax = Visible(f.width, f.cropX) * f.aspectWidth, ay = Visible(f.height, f.cropY) * f.aspectHeight;
    ReducePictureAspect(ax, ay);
    info.hdr.dwPictAspectRatioX = static_cast<DWORD>(ax);
    info.hdr.dwPictAspectRatioY = static_cast<DWORD>(ay);
    FillBitmap(info.hdr.bmiHeader, sizeof(BITMAPINFOHEADER), w, h);
    info.cbSequenceHeader = static_cast<DWORD>(f.config.size());
    info.dwProfile = static_cast<DWORD>(f.profile);
    info.dwLevel = static_cast<DWORD>(f.level);
    info.dwFlags = 0;
    // Stops short of dwSequenceHeader, where the configuration itself begins.
    std::memcpy(block, &info, offsetof(MPEG2VIDEOINFO, dwSequenceHeader));
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!f.config.empty()) {
      std::memcpy(block + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), f.config.data(), f.config.size());
    }
    mt.SetFormatType(&FORMAT_MPEG2Video);
  } else {
    BYTE* block = mt.AllocFormatBuffer(static_cast<ULONG>(kVideoInfoBlockSize));
    if (!block) return E_OUTOFMEMORY;
    VIDEOINFOHEADER info{};
    info.rcSource = RECT{0, 0, w, h};
    info.rcTarget = info.rcSource;
    info.dwBitRate = kBitRate;
    info.AvgTimePerFrame = avg;
    FillBitmap(info.bmiHeader, kVideoInfoBitmapSize, w, h);
    // The struct covers only 88 of the 108 bytes; this clears the 20 behind it.
    std::memset(block, 0, kVideoInfoBlockSize);
    std::memcpy(block, &info, sizeof info);
    mt.SetFormatType(&FORMAT_VideoInfo);
  }
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_DX50);
  mt.SetVariableSize();
  mt.SetTemporalCompression(TRUE);
  return S_OK;
}
