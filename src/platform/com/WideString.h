#pragma once
// Wide text of the COM interfaces. WCHAR is wchar_t: UTF-32 on Linux, UTF-16 on Windows, so
// std::wstring and L"" literals serve directly; conversions to and from the narrow text the
// system uses are UTF-8 on both.
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#else
using WCHAR = wchar_t;
using OLECHAR = WCHAR;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
#endif

// Malformed input (bad UTF-8, lone surrogates, values past U+10FFFF) becomes U+FFFD.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
