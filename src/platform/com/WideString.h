#pragma once
// Wide text of the COM interfaces. WCHAR is wchar_t (UTF-32 here), so std::wstring and L"" literals
// serve directly; conversions to and from the narrow text the system uses are UTF-8.
#include <string>
#include <string_view>

using WCHAR = wchar_t;
using OLECHAR = WCHAR;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// Malformed input (bad UTF-8, surrogates, values past U+10FFFF) becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
