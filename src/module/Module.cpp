// The entry points of the shared module TarqRTPSrcFilter.ax.
#include "module/Module.h"

#include "filter/CTarqRtpInFilter.h"
#include "filter/Guids.h"
#include "platform/com/ClassFactory.h"
#include "platform/dshow/Setup.h"

namespace {

// The pins a graph may find in the filter category: one per kind of stream, any subtype.
const AMOVIESETUP_MEDIATYPE g_VideoType = {&MEDIATYPE_Video, &MEDIASUBTYPE_NULL};
const AMOVIESETUP_MEDIATYPE g_AudioType = {&MEDIATYPE_Audio, &MEDIASUBTYPE_NULL};
const AMOVIESETUP_PIN g_Pins[] = {
    {const_cast<LPWSTR>(L"Video"), FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, &g_VideoType},
    {const_cast<LPWSTR>(L"Audio"), FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, &g_AudioType},
};
// Never chosen by a graph on its own: hosts create the filter by class id or URL scheme.
constexpr DWORD kMeritDoNotUse = 0x200000;
const AMOVIESETUP_FILTER g_Filter = {&CLSID_TarqRtpInFilter, L"TARQ RTP Source Filter Embedded", kMeritDoNotUse,
                                     static_cast<UINT>(sizeof(g_Pins) / sizeof(g_Pins[0])), g_Pins};

// The template table: the filter, and room for its property page when that lands.
const CFactoryTemplate g_Templates[] = {
    {L"TARQ RTP Source Filter Embedded", &CLSID_TarqRtpInFilter, &CTarqRtpInFilter::CreateInstance, &g_Filter},
};
constexpr int g_cTemplates = static_cast<int>(sizeof(g_Templates) / sizeof(g_Templates[0]));

}  // namespace

extern "C" {

TQ_MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  return DllGetClassObjectFromTemplates(g_Templates, g_cTemplates, clsid, iid, out);
}

TQ_MODULE_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

TQ_MODULE_EXPORT HRESULT DllRegisterServer() { return AMovieDllRegisterServer2(TRUE, g_Templates, g_cTemplates); }

TQ_MODULE_EXPORT HRESULT DllUnregisterServer() { return AMovieDllRegisterServer2(FALSE, g_Templates, g_cTemplates); }

}  // extern "C"
