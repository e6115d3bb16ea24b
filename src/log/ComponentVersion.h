#pragma once
// The separately installed components the filter works beside, found by class id, and the
// installed version of one: the module named by the default value of the class's key
// HKEY_CLASSES_ROOT\CLSID\{id}\InprocServer32, whose version record's "FileVersion" a.b.c.d
// is one 64-bit value of four 16-bit parts. The record is read without loading the module.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"

// Class ids of the companion components.
constexpr CLSID CLSID_TarqMpeg4VideoDecoder = MakeGuid("e5a09b73-2c64-4d1f-b38a-7f14c6d850e2");
constexpr CLSID CLSID_TarqH264VideoDecoder = MakeGuid("B47D2A19-5C3E-4F81-9A06-E2D7C4B1F583");
constexpr CLSID CLSID_TarqMjpegVideoDecoder = MakeGuid("6E1F93C8-A2B4-4D57-8C19-53F0A7E2D6B4");
constexpr CLSID CLSID_TarqG7xxAudioDecoder = MakeGuid("D2C85E4A-17F9-4B3C-A6E0-9B4D21F7C385");
constexpr CLSID CLSID_TarqG7xxDecoderVersion = MakeGuid("8B2F6D05-E147-4C3A-9D58-A07E61B42C9D");
constexpr CLSID CLSID_TarqAacAudioDecoder = MakeGuid("4c1d8e2a-73b5-4f90-8a6e-d25b09c7f134");
constexpr CLSID CLSID_TarqOverlayMixer = MakeGuid("9E41B7C2-0D6A-4E38-A5F1-62C8D04B7E19");
constexpr CLSID CLSID_TarqAudioProcessor = MakeGuid("8F3A61D7-C92E-4E05-B7A4-1D6C58E9F2A0");
constexpr CLSID CLSID_TarqRecordWriter = MakeGuid("3C9E5A17-D246-4B80-9F3A-6E1B72C48D05");
constexpr IID IID_IRecordWriter = MakeGuid("E7B4F219-08C3-4D6A-B5E1-92A3C06F4D78");

// CheckComponentVersion's results besides S_OK.
constexpr HRESULT kComponentMissing = MakeHResult(0x80040302u);  // not registered, or no version
constexpr HRESULT kComponentTooOld = MakeHResult(0x80040303u);

// a.b.c.d as one value, a in the top 16 bits.
constexpr uint64_t MakeComponentVersion(uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  return uint64_t{a} << 48 | uint64_t{b} << 32 | uint64_t{c} << 16 | d;
}
// "a.b.c.d" of a value.
std::string ComponentVersionText(uint64_t version);

// A "FileVersion" text: up to four numbers separated by '.' or ',' (spaces around them allowed),
// each at most 65535; missing trailing parts are 0 ("2.1" is 2.1.0.0). After the fourth number
// a blank and any text may follow ("6.1.7601.17514 (build)"). False for anything else.
bool ParseFileVersion(std::string_view text, uint64_t& version);

enum class ComponentStatus {
  kInstalled,      // registered, version read
  kNotRegistered,  // no InprocServer32 default value for the class id
  kUnreadable,     // registered, but the module's version record is missing or unreadable
};
// The installed version of the component registered under `clsid`; `module` (may be null) gets
// the registered module path when there is one.
ComponentStatus ReadComponentVersion(REFCLSID clsid, uint64_t& version, std::string* module = nullptr);

// S_OK when the component is installed in version `required` or later; kComponentMissing when
// it is not registered or its version cannot be read; kComponentTooOld when it is older.
HRESULT CheckComponentVersion(uint64_t required, REFCLSID clsid);
