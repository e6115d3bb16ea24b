#pragma once
// The media types an MPEG-4 Visual stream is offered as, subtype "DX50": MPEG2VIDEOINFO with the
// decoder configuration as its sequence header, offered only to a decoder that takes it, and
// VIDEOINFOHEADER with a 60-byte bitmap header (a 108-byte block). Decoders read these layouts
// byte for byte.
#include <cstdint>
#include <span>

#include "platform/dshow/MediaType.h"

struct SubSessionDesc;

struct MPEG4Format {
  int32_t width = 0;
  int32_t height = 0;
  int32_t cropX = 0;  // headerValue3/4: taken from the picture aspect ratio only
  int32_t cropY = 0;
  uint16_t aspectWidth = 1;  // pixel aspect ratio
  uint16_t aspectHeight = 1;
  float frameRate = 0.0f;
  int32_t profile = 0;
  int32_t level = 0;
  std::span<const uint8_t> config;  // visual object sequence ... video object layer headers
  bool offerMpeg2Video = true;      // whether the MPEG2VIDEOINFO type is offered (at index 0)

  static MPEG4Format From(const SubSessionDesc& description, bool offerMpeg2Video);
};

// 2 with the MPEG2VIDEOINFO type, else 1.
int MPEG4MediaTypeCount(const MPEG4Format& format);
// Index 0 and 1 (0 only without the MPEG2VIDEOINFO type) fill `mt`; further indexes give
// VFW_S_NO_MORE_ITEMS and leave it untouched; a negative index is E_INVALIDARG.
HRESULT GetMPEG4MediaType(const MPEG4Format& format, int index, CMediaType& mt);

// Whether a decoder registered in this version takes the MPEG2VIDEOINFO type: versions from
// 1.1.0.0 on need 2.1.1.0, older ones 1.0.11.0.
bool DecoderTakesMpeg2Video(uint64_t version);
