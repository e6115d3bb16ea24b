#pragma once
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#include <vfwmsgs.h>

constexpr HRESULT MakeHResult(uint32_t v) { return static_cast<HRESULT>(v); }
#else
using HRESULT = int32_t;

#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

constexpr HRESULT MakeHResult(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT VFW_S_NO_MORE_ITEMS = MakeHResult(0x00040103u);
constexpr HRESULT VFW_S_CANT_CUE = MakeHResult(0x00040268u);
#endif  // _WIN32

// A Windows error code carried as an HRESULT (FACILITY_WIN32).
constexpr HRESULT HResultFromWin32(uint32_t code) {
  // Zero stays S_OK, as the OR alone would make it a failure. Code 126 is 0x7E and gives
  // 0x8007007E; bits above the low 16 are dropped.
  return code == 0 ? S_OK : MakeHResult((code & 0xFFFFu) | 0x80070000u);
}
