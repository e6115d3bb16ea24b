/*
 * Opens, reads and writes registry keys through move-only objects that close the handles they own.
 * Failures come back as registry codes, by return value or through an optional result pointer;
 * only the RegKey constructor that reopens a key throws. A closed object may still be used: its
 * operations report ERROR_INVALID_HANDLE or yield another closed object, so calls can be chained
 * and tested once at the end. Reads check type and size before they touch the caller's variable,
 * which lets callers fill in defaults beforehand.
 */
#include "log/RegKey.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/win/Tick.h"

namespace {

void Report(LONG* result, LONG code) {
  if (result) *result = code;
}

// The open of Windows could fail transiently with these under load.
bool Transient(LONG rc) { return rc == ERROR_INVALID_HANDLE || rc == ERROR_INSUFFICIENT_BUFFER; }

LONG OpenWithRetry(HKEY parent, const char* name, REGSAM access, HKEY* out) {
  LONG rc = ERROR_INVALID_HANDLE;
  for (DWORD attempt = 0; attempt < 5; ++attempt) {
    // Blocks the calling thread, for at most 100 ms over all the tries. Codes that are not
    // transient, such as a missing key, leave the loop without waiting.
    if (attempt > 0) Sleep(attempt * 10);
    rc = RegOpenKeyEx(parent, name, 0, access, out);
    if (!Transient(rc)) break;
  }
  return rc;
}

bool EmptyName(const char* name) { return name == nullptr || name[0] == '\0'; }

}  // namespace

// Not owned, so Close only forgets the handle and leaves the predefined root open.
RegKeyRead::RegKeyRead(HKEY root) : key_(root), owned_(false) {}

RegKeyRead::RegKeyRead(HKEY key, LONG* result) {
  HKEY opened = nullptr;
  // A null subkey name opens the same key again. This object gets a handle of its own, and closing
  // the one passed in stays with the caller.
  LONG rc = key ? RegOpenKeyEx(key, nullptr, 0, KEY_READ, &opened) : ERROR_INVALID_HANDLE;
  if (rc == ERROR_SUCCESS) {
    key_ = opened;
    owned_ = true;
  }
  Report(result, rc);
}

// The source is left closed and owning nothing, so the handle is closed once.
RegKeyRead::RegKeyRead(RegKeyRead&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), owned_(std::exchange(other.owned_, false)) {}

RegKeyRead& RegKeyRead::operator=(RegKeyRead&& other) noexcept {
  // Without this test a move onto itself would close the handle and lose it.
  if (this != &other) {
    Close();
    key_ = std::exchange(other.key_, nullptr);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

RegKeyRead::~RegKeyRead() { Close(); }

void RegKeyRead::Close() {
  if (key_ != nullptr && owned_) RegCloseKey(key_);
  // Clearing both fields makes a second Close, or the destructor after it, do nothing.
  key_ = nullptr;
  owned_ = false;
}

RegKeyRead RegKeyRead::OpenSubKey(const char* name, LONG* result) const {
  RegKeyRead sub;
  if (key_ == nullptr) {
    Report(result, ERROR_INVALID_HANDLE);
    return sub;
  }
  HKEY opened = nullptr;
  LONG rc = OpenWithRetry(key_, name, KEY_READ, &opened);
  if (rc == ERROR_SUCCESS) {
    sub.key_ = opened;
    sub.owned_ = true;
  }
  Report(result, rc);
  return sub;
}

bool RegKeyRead::SubKeyExists(const char* name) const { return OpenSubKey(name).IsOpen(); }

bool RegKeyRead::ValueExists(const char* name) const {
  // With no output pointers the query only tells whether the value is there, whatever its type.
  return key_ != nullptr && RegQueryValueEx(key_, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

LONG RegKeyRead::ReadString(const char* name, char* buffer, DWORD size) const {
  if (key_ == nullptr) return ERROR_INVALID_HANDLE;
  if (buffer == nullptr || size == 0) return ERROR_INVALID_PARAMETER;
  // Read into our own buffer first: the caller's keeps its default unless the value fits.
  std::vector<BYTE> data;
  DWORD type = REG_NONE;
  LONG rc = ERROR_MORE_DATA;
  // The value may grow between the size query and the read, which then gives ERROR_MORE_DATA; the
  // size is asked again, in three rounds at most.
  for (int attempt = 0; attempt < 3 && rc == ERROR_MORE_DATA; ++attempt) {
    DWORD needed = 0;
    rc = RegQueryValueEx(key_, name, nullptr, &type, nullptr, &needed);
    if (rc != ERROR_SUCCESS) return rc;
    // The extra byte keeps the pointer valid for an empty value; a null pointer would turn the
    // read into another size query.
    data.resize(needed + 1);
    DWORD got = needed;
    rc = RegQueryValueEx(key_, name, nullptr, &type, data.data(), &got);
    if (rc == ERROR_SUCCESS) data.resize(got);
  }
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATATYPE;
  data.push_back(0);  // the store terminates strings; this makes sure
  const size_t length = std::strlen(reinterpret_cast<const char*>(data.data()));
  // The length runs to the first NUL and needs one byte more: "abc" fits a size of 4, "abcd" does
  // not.
  if (length + 1 > size) return ERROR_MORE_DATA;
  std::memcpy(buffer, data.data(), length + 1);
  return ERROR_SUCCESS;
}

LONG RegKeyRead::ReadDWORD(const char* name, DWORD* value) const {
  if (key_ == nullptr) return ERROR_INVALID_HANDLE;
  if (value == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD type = REG_NONE;
  DWORD size = 0;
  LONG rc = RegQueryValueEx(key_, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD || size != sizeof(DWORD)) return ERROR_INVALID_DATATYPE;
  BYTE bytes[sizeof(DWORD)];
  rc = RegQueryValueEx(key_, name, nullptr, &type, bytes, &size);
  if (rc != ERROR_SUCCESS) return rc;
  // Checked again because the value may have been replaced since the first query. Only after this
  // is *value written.
  if (type != REG_DWORD || size != sizeof(DWORD)) return ERROR_INVALID_DATATYPE;
  std::memcpy(value, bytes, sizeof(DWORD));
  return ERROR_SUCCESS;
}

RegKeyException::RegKeyException(LONG code) : code_(code) {
  // Formatted here so that what() can return it without allocating or failing. The longest code
  // makes 61 characters, which fit text_ with the terminator.
  std::snprintf(text_, sizeof(text_), "registry key cannot be opened for writing (error %d)",
                static_cast<int>(code));
}

RegKey::RegKey(HKEY key) {
  HKEY opened = nullptr;
  LONG rc = key ? RegOpenKeyEx(key, nullptr, 0, KEY_ALL_ACCESS, &opened) : ERROR_INVALID_HANDLE;
  // Thrown before key_ is set, so there is no handle to release.
  if (rc != ERROR_SUCCESS) throw RegKeyException(rc);
  key_ = opened;
  owned_ = true;
}

RegKey RegKey::Adopt(HKEY key) {
  RegKey out;
  out.key_ = key;
  // Takes over closing the handle; null gives a closed key, which is how the callers return a
  // failure.
  out.owned_ = key != nullptr;
  return out;
}

RegKey RegKey::OpenSubKey(const char* name, LONG* result) const {
  // Checked before the handle, so an empty name on a closed key reports ERROR_INVALID_NAME. The
  // reading class has no such check and passes the name on.
  if (EmptyName(name)) {
    Report(result, ERROR_INVALID_NAME);
    return {};
  }
  if (key_ == nullptr) {
    Report(result, ERROR_INVALID_HANDLE);
    return {};
  }
  HKEY opened = nullptr;
  LONG rc = OpenWithRetry(key_, name, KEY_ALL_ACCESS, &opened);
  Report(result, rc);
  return Adopt(rc == ERROR_SUCCESS ? opened : nullptr);
}

RegKey RegKey::CreateSubKey(const char* name, LONG* result) const {
  if (EmptyName(name)) {
    Report(result, ERROR_INVALID_NAME);
    return {};
  }
  if (key_ == nullptr) {
    Report(result, ERROR_INVALID_HANDLE);
    return {};
  }
  HKEY created = nullptr;
  // Opens the key if it already exists, and the caller is not told which happened. Unlike
  // OpenSubKey, this is tried once.
  LONG rc = RegCreateKeyEx(key_, name, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                           &created, nullptr);
  Report(result, rc);
  return Adopt(rc == ERROR_SUCCESS ? created : nullptr);
}

LONG RegKey::SetString(const char* name, const char* text, bool expandable) const {
  if (key_ == nullptr) return ERROR_INVALID_HANDLE;
  // Null is stored as an empty string of one byte, the terminator; "abc" takes four.
  if (text == nullptr) text = "";
  return RegSetValueEx(key_, name, 0, expandable ? REG_EXPAND_SZ : REG_SZ,
                       reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(std::strlen(text) + 1));
}

LONG RegKey::SetDWORD(const char* name, DWORD value) const {
  if (key_ == nullptr) return ERROR_INVALID_HANDLE;
  // Stored as the bytes lie in memory, which is how ReadDWORD copies them back.
  return RegSetValueEx(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}
