#pragma once
// The module's class factory templates: what DllGetClassObject makes, and the names under which
// registration writes the classes.
#include <span>

#include "filter/CTarqRtpInFilter.h"
#include "filter/Guids.h"
#include "platform/com/ClassFactory.h"
#include "platform/dshow/Setup.h"

// What registration puts into the filter category: the filter's name, its merit, and a pin per
// kind of stream with any subtype.
inline const AMOVIESETUP_FILTER& ModuleFilterSetup() {
  static const AMOVIESETUP_MEDIATYPE video = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};
  static const AMOVIESETUP_MEDIATYPE audio = {&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL};
  static const AMOVIESETUP_PIN pins[] = {
      {const_cast<LPWSTR>(L"Video"), FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, &video},
      {const_cast<LPWSTR>(L"Audio"), FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, &audio},
  };
  // Never chosen by a graph on its own: hosts create the filter by class id or address scheme.
  constexpr DWORD kMerit = 0x200000;
  static const AMOVIESETUP_FILTER filter = {&CLSID_TarqRtpInFilter, L"TarqRTPSrcFilterEmb", kMerit,
                                            static_cast<UINT>(std::size(pins)), pins};
  return filter;
}

// The filter; the property page joins it when it lands.
inline std::span<const CFactoryTemplate> ModuleFactoryTemplates() {
  static const CFactoryTemplate templates[] = {
      {L"TarqRTPSrcFilterEmb", &CLSID_TarqRtpInFilter, &CTarqRtpInFilter::CreateInstance, &ModuleFilterSetup()},
  };
  return templates;
}
