#pragma once
// The class ids of the module's filter.
#include "platform/com/Guid.h"

constexpr CLSID CLSID_TarqRtpInFilter = MakeGuid("5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57");
