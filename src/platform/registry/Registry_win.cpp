// The registry calls of the system over the platform's wide registry API, with UTF-8 names and
// string data on this side.
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/WideString.h"
#include "platform/registry/Registry.h"

namespace {

// Null stays null: it names the key itself or the default value.
const wchar_t* WideOrNull(const char* text, std::wstring& storage) {
  if (!text) return nullptr;
  // The caller's `storage` owns the characters, so it must outlive every use of the returned
  // pointer; the functions below keep it in a local declared ahead of the registry call.
  storage = Utf8ToWide(text);
  return storage.c_str();
}

// These types are converted between UTF-8 and UTF-16 in both directions; values of other types
// pass through byte for byte.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The whole value, however it changes between the size query and the read.
LONG ReadWide(HKEY key, const wchar_t* name, DWORD* type, std::vector<BYTE>& bytes) {
  DWORD size = 0;
  LONG rc = RegQueryValueExW(key, name, nullptr, type, nullptr, &size);
  for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 8; ++attempt) {
    // The extra wchar_t keeps the buffer non-empty for a value of size 0, since a null data
    // pointer would turn the read into another size query. The system is not told of it: `got`
    // starts at `size`.
    bytes.resize(size + sizeof(wchar_t));
    DWORD got = size;
    rc = RegQueryValueExW(key, name, nullptr, type, bytes.data(), &got);
    if (rc == ERROR_MORE_DATA) {
      // The value grew after its size was taken, so the next round allocates what the system just
      // reported.
      size = got;
      rc = ERROR_SUCCESS;
      continue;
    }
    if (rc == ERROR_SUCCESS) bytes.resize(got);
    return rc;
  }
  // A value that outgrew the buffer in all eight rounds is reported as ERROR_MORE_DATA; a failed
  // size query keeps its own code.
  return rc == ERROR_SUCCESS ? ERROR_MORE_DATA : rc;
}

// UTF-16 registry text as the UTF-8 bytes handed out: a string up to its first NUL and one NUL
// after it; a multi-string with each string's NUL and the closing one.
std::string NarrowText(DWORD type, const std::vector<BYTE>& bytes) {
  // The division drops an odd last byte. Stored text need not end in a NUL, so the copy goes into
  // a wstring, whose own terminator bounds the wcslen below.
  std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
  if (type != REG_MULTI_SZ) {
    wide.resize(std::wcslen(wide.c_str()));
    std::string text = WideToUtf8(wide);
    text.push_back('\0');
    return text;
  }
  while (!wide.empty() && wide.back() == L'\0') wide.pop_back();
  // The trailing NULs are gone and the inner ones remain, so the ending comes out the same however
  // the value was stored: "a\0b" plus two NULs makes 5 bytes.
  std::string text = WideToUtf8(wide);
  text.append(2, '\0');
  return text;
}

// The reverse, for RegSetValueEx: `size` bytes of UTF-8, terminated or not.
std::vector<BYTE> WideText(DWORD type, const BYTE* data, DWORD size) {
  // Null data counts as empty text, whatever `size` says.
  std::string text(reinterpret_cast<const char*>(data), data ? size : 0);
  if (type != REG_MULTI_SZ) text.resize(std::strlen(text.c_str()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  std::wstring wide = Utf8ToWide(text);
  // The terminators are added after the conversion, so the stored value has them even if the
  // caller's size left them out. A REG_SZ "ab" of 2 bytes becomes 3 wide characters, 6 bytes.
  wide.append(type == REG_MULTI_SZ ? 2 : 1, L'\0');
  std::vector<BYTE> bytes(wide.size() * sizeof(wchar_t));
  std::memcpy(bytes.data(), wide.data(), bytes.size());
  return bytes;
}

// Follows the registry's size protocol: null `data` asks for the size, and a short buffer gets
// ERROR_MORE_DATA with the needed size in `*size` and no bytes copied. `size` must not be null.
LONG CopyOut(const void* from, DWORD needed, BYTE* data, DWORD* size) {
  if (data) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, from, needed);
  }
  *size = needed;
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM desired, PHKEY result) {
  std::wstring sub;
  return RegOpenKeyExW(key, WideOrNull(subKey, sub), options, desired, result);
}

LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* /*keyClass*/, DWORD options, REGSAM desired,
                    void* security, PHKEY result, DWORD* disposition) {
  std::wstring sub;
  // The key class is not passed on: the system gets null for it.
  return RegCreateKeyExW(key, WideOrNull(subKey, sub), reserved, nullptr, options, desired,
                         static_cast<LPSECURITY_ATTRIBUTES>(security), result, disposition);
}

LONG RegQueryValueEx(HKEY key, const char* name, DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* size) {
  if (data && !size) return ERROR_INVALID_PARAMETER;
  std::wstring wideName;
  const wchar_t* w = WideOrNull(name, wideName);
  DWORD found = REG_NONE;
  std::vector<BYTE> bytes;
  // Even a plain size query reads the whole value, because the UTF-8 length depends on the text:
  // "é" with its NUL takes 4 bytes in the registry and 3 here.
  const LONG rc = ReadWide(key, w, &found, bytes);
  if (rc != ERROR_SUCCESS) return rc;
  // Set before the size check, so the caller learns the type even when the result is
  // ERROR_MORE_DATA.
  if (type) *type = found;
  if (!size) return ERROR_SUCCESS;
  if (!IsStringType(found)) return CopyOut(bytes.data(), static_cast<DWORD>(bytes.size()), data, size);
  const std::string text = NarrowText(found, bytes);
  return CopyOut(text.data(), static_cast<DWORD>(text.size()), data, size);
}

LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  std::wstring wideName;
  const wchar_t* w = WideOrNull(name, wideName);
  if (!IsStringType(type)) return RegSetValueExW(key, w, reserved, type, data, size);
  const std::vector<BYTE> bytes = WideText(type, data, size);
  // The size is that of the converted text, not the caller's `size`, which counts UTF-8 bytes.
  return RegSetValueExW(key, w, reserved, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LONG RegDeleteValue(HKEY key, const char* name) {
  std::wstring wideName;
  return RegDeleteValueW(key, WideOrNull(name, wideName));
}

LONG RegDeleteKey(HKEY key, const char* subKey) {
  std::wstring sub;
  // RegDeleteKeyW does not take a null subkey, so null is passed as an empty string.
  return RegDeleteKeyW(key, WideOrNull(subKey ? subKey : "", sub));
}

LONG RegDeleteTree(HKEY key, const char* subKey) {
  std::wstring sub;
  // With a null subkey the system deletes the subkeys and values below `key` and keeps the key
  // itself; an empty name is treated the same way.
  return RegDeleteTreeW(key, subKey && *subKey ? WideOrNull(subKey, sub) : nullptr);
}

LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* /*reserved*/, char* /*keyClass*/,
                  DWORD* classSize, void* lastWriteTime) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  wchar_t wide[256];  // key names have at most 255 characters
  // Counts the NUL on the way in; on success the system replaces it with the length without the
  // NUL.
  DWORD length = 256;
  const LONG rc = RegEnumKeyExW(key, index, wide, &length, nullptr, nullptr, nullptr,
                                static_cast<PFILETIME>(lastWriteTime));
  if (rc != ERROR_SUCCESS) return rc;
  if (classSize) *classSize = 0;
  const std::string text = WideToUtf8(std::wstring_view(wide, length));
  // `*nameSize` follows the same convention in UTF-8 bytes, and stays unchanged when the name does
  // not fit. One UTF-16 unit can take 3 bytes, so 255 characters may need 766.
  if (*nameSize < text.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(name, text.c_str(), text.size() + 1);
  *nameSize = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved, DWORD* type, BYTE* data,
                  DWORD* dataSize) {
  if (!name || !nameSize) return ERROR_INVALID_PARAMETER;
  std::vector<wchar_t> wide(16384);  // value names have at most 16383 characters
  DWORD length = static_cast<DWORD>(wide.size());
  // Fetches the name alone; the type and data are read by that name below, so that strings get the
  // same conversion and size rules as in RegQueryValueEx.
  const LONG rc = RegEnumValueW(key, index, wide.data(), &length, nullptr, nullptr, nullptr, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string text = WideToUtf8(std::wstring_view(wide.data(), length));
  if (*nameSize < text.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(name, text.c_str(), text.size() + 1);
  *nameSize = static_cast<DWORD>(text.size());
  if (!type && !data && !dataSize) return ERROR_SUCCESS;
  // The name and its length are already stored here, so they are valid even if this returns
  // ERROR_MORE_DATA for the data.
  return RegQueryValueEx(key, text.c_str(), reserved, type, data, dataSize);
}
