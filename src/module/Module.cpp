// The entry points of the shared module TarqRTPSrcFilter.ax.
#include "module/Module.h"

#include "module/FactoryTemplates.h"

extern "C" {

TQ_MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  const std::span<const CFactoryTemplate> templates = ModuleFactoryTemplates();
  return DllGetClassObjectFromTemplates(templates.data(), static_cast<int>(templates.size()), clsid, iid, out);
}

TQ_MODULE_EXPORT HRESULT DllCanUnloadNow() { return ModuleCanUnloadNow(); }

}  // extern "C"
