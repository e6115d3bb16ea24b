#pragma once
// The exports of the shared module; everything else in it stays hidden (on Windows the module
// definition file lists them).
#include <type_traits>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/credui/CredUI.h"

#ifdef _WIN32
#define TQ_MODULE_EXPORT
#else
#define TQ_MODULE_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
TQ_MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
TQ_MODULE_EXPORT HRESULT DllCanUnloadNow();
// The module's classes in the registry, as regsvr32 asks for them.
TQ_MODULE_EXPORT HRESULT DllRegisterServer();
TQ_MODULE_EXPORT HRESULT DllUnregisterServer();
// The host's credentials and certificate prompts (credui::ShareWithModule calls it on load).
TQ_MODULE_EXPORT int32_t TqAttachHostPrompts(const credui::HostEntryPoints* host);
}
static_assert(std::is_same_v<decltype(&TqAttachHostPrompts), credui::AttachHostFn>,
              "the export credui::ShareWithModule looks up");
