// The entry points of the shared module TarqRTPSrcFilter.ax.
#include "module/Module.h"

#include "module/FactoryTemplates.h"
#include "platform/dshow/Setup.h"

extern "C" {

// The array pointer and the count passed on come from the same span, so the two cannot disagree
// when a class is added to the module's table.
TQ_MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  const std::span<const CFactoryTemplate> templates = ModuleFactoryTemplates();
  return DllGetClassObjectFromTemplates(templates.data(), static_cast<int>(templates.size()), clsid, iid, out);
}

TQ_MODULE_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

// Passes the same table as DllUnregisterServer; only the flag differs, TRUE to register and FALSE
// to unregister, so what is added can also be removed.
TQ_MODULE_EXPORT HRESULT DllRegisterServer() {
  const std::span<const CFactoryTemplate> templates = ModuleFactoryTemplates();
  return AMovieDllRegisterServer2(TRUE, templates.data(), static_cast<int>(templates.size()));
}

TQ_MODULE_EXPORT HRESULT DllUnregisterServer() {
  const std::span<const CFactoryTemplate> templates = ModuleFactoryTemplates();
  return AMovieDllRegisterServer2(FALSE, templates.data(), static_cast<int>(templates.size()));
}

TQ_MODULE_EXPORT int32_t TqAttachHostPrompts(const credui::HostEntryPoints* host) {
  // A refusal by AttachHost reaches the host as E_INVALIDARG, and 0 means the prompts are
  // attached.
  return credui::AttachHost(host) ? 0 : E_INVALIDARG;
}

}  // extern "C"
