#pragma once
// The named properties of the filter (ITqPropertySet), one row a name in FilterProperties.cpp:
// its kind, how it is read from the settings and how a value is checked, stored and logged.
#include <cstdint>
#include <string_view>

#include "filter/FilterSettings.h"
#include "platform/com/Automation.h"
#include "platform/com/HResult.h"

class FilterProperties {
 public:
  // settings outlives this; logContext is the filter's.
  FilterProperties(FilterSettings& settings, int32_t logContext) : settings_(settings), logContext_(logContext) {}

  // S_OK with VT_I4 or VT_BSTR; E_POINTER for a null value; E_INVALIDARG, logged, for a name
  // that cannot be read. The value is overwritten, not cleared first (an out parameter).
  HRESULT Get(std::string_view name, VARIANT* value) const;
  // S_OK once stored and logged; E_INVALIDARG, logged, for an unknown name, a value of another
  // kind (a number must be VT_I4 or VT_UI4, a string VT_BSTR) or one the property does not take.
  HRESULT Set(std::string_view name, const VARIANT& value);

 private:
  FilterSettings& settings_;
  const int32_t logContext_;
};
