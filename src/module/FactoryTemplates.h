#pragma once
// The module's class factory templates: what DllGetClassObject makes, and the names under which
// registration writes the classes.
#include <span>

#include "filter/CTarqRtpInFilter.h"
#include "filter/Guids.h"
#include "platform/com/ClassFactory.h"

// The filter; the property page joins it when it lands.
inline std::span<const CFactoryTemplate> ModuleFactoryTemplates() {
  static const CFactoryTemplate templates[] = {
      {L"TarqRTPSrcFilterEmb", &CLSID_TarqRtpInFilter, &CTarqRtpInFilter::CreateInstance, nullptr},
  };
  return templates;
}
