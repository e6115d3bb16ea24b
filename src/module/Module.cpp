// The entry points of the shared module TarqRTPSrcFilter.ax.
#include "module/Module.h"

#include "filter/CTarqRtpInFilter.h"
#include "filter/Guids.h"
#include "platform/com/ClassFactory.h"

namespace {

// The template table: the filter, and room for its property page when that lands.
const CFactoryTemplate g_Templates[] = {
    {L"TARQ RTP Source Filter Embedded", &CLSID_TarqRtpInFilter, &CTarqRtpInFilter::CreateInstance, nullptr},
};
constexpr int g_cTemplates = static_cast<int>(sizeof(g_Templates) / sizeof(g_Templates[0]));

}  // namespace

extern "C" {

TQ_MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  return DllGetClassObjectFromTemplates(g_Templates, g_cTemplates, clsid, iid, out);
}

TQ_MODULE_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

TQ_MODULE_EXPORT int32_t TqAttachHostPrompts(const credui::HostEntryPoints* host) {
  return credui::AttachHost(host) ? 0 : E_INVALIDARG;
}

}  // extern "C"
