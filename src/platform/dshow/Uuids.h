#pragma once
// The platform's GUIDs for media types, subtypes, format blocks and time formats.
#include "platform/com/Guid.h"
#include "platform/win/Types.h"

#ifdef _WIN32
#include <mmsystem.h>
#include <strmif.h>
#include <uuids.h>
#else
constexpr GUID MEDIATYPE_Video = MakeGuid("73646976-0000-0010-8000-00AA00389B71");  // 'vids'
constexpr GUID MEDIATYPE_Audio = MakeGuid("73647561-0000-0010-8000-00AA00389B71");  // 'auds'

constexpr GUID FORMAT_None = MakeGuid("0F6417D6-C318-11D0-A43F-00A0C9223196");
constexpr GUID FORMAT_VideoInfo = MakeGuid("05589F80-C356-11CE-BF01-00AA0055595A");
constexpr GUID FORMAT_VideoInfo2 = MakeGuid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
constexpr GUID FORMAT_WaveFormatEx = MakeGuid("05589F81-C356-11CE-BF01-00AA0055595A");
constexpr GUID FORMAT_MPEG2Video = MakeGuid("E06D80E3-DB46-11CF-B4D1-00805F6CBBEA");

constexpr GUID TIME_FORMAT_NONE = GUID_NULL;
constexpr GUID TIME_FORMAT_MEDIA_TIME = MakeGuid("7B785574-8C82-11CF-BC0C-00AA00AC74F6");

constexpr GUID MEDIASUBTYPE_NULL = GUID_NULL;

// 'H264' is read as the bytes H, 2, 6, 4 in memory (little-endian), as in a bitmap header.
constexpr DWORD MAKEFOURCC(char a, char b, char c, char d) {
  return static_cast<DWORD>(static_cast<uint8_t>(a)) | static_cast<DWORD>(static_cast<uint8_t>(b)) << 8 |
         static_cast<DWORD>(static_cast<uint8_t>(c)) << 16 | static_cast<DWORD>(static_cast<uint8_t>(d)) << 24;
}

constexpr GUID MEDIASUBTYPE_MJPG = MakeGuid("47504A4D-0000-0010-8000-00AA00389B71");  // 'MJPG'
#endif  // _WIN32

// The subtype of a FourCC or a WAVE_FORMAT tag: XXXXXXXX-0000-0010-8000-00AA00389B71.
constexpr GUID FourCCSubtype(DWORD fourcc) {
  return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr GUID WaveFormatSubtype(WORD tag) { return FourCCSubtype(tag); }

// Subtypes the platform's headers leave out.
constexpr GUID MEDIASUBTYPE_H264 = FourCCSubtype(MAKEFOURCC('H', '2', '6', '4'));
constexpr GUID MEDIASUBTYPE_h264 = FourCCSubtype(MAKEFOURCC('h', '2', '6', '4'));
constexpr GUID MEDIASUBTYPE_DX50 = FourCCSubtype(MAKEFOURCC('D', 'X', '5', '0'));
