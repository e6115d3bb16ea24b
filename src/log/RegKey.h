#pragma once
// Small owners of registry keys, through which the log, the filter's settings and the component
// registration read and write the registry. Operations return the registry's error code.
#include <exception>

#include "platform/registry/Registry.h"

// A key opened for reading; closed on destruction. Wrapping a predefined root owns nothing.
class RegKeyRead {
 public:
  RegKeyRead() = default;
  // Wraps a predefined root such as HKEY_LOCAL_MACHINE.
  explicit RegKeyRead(HKEY root);
  // Opens `key` again with read access; on failure this is closed and *result tells why.
  RegKeyRead(HKEY key, LONG* result);
  RegKeyRead(RegKeyRead&& other) noexcept;
  RegKeyRead& operator=(RegKeyRead&& other) noexcept;
  RegKeyRead(const RegKeyRead&) = delete;
  RegKeyRead& operator=(const RegKeyRead&) = delete;
  virtual ~RegKeyRead();

  // Opens a subkey for reading; closed on failure. Opens failing with ERROR_INVALID_HANDLE or
  // ERROR_INSUFFICIENT_BUFFER are tried again after 0, 10, 20, 30 and 40 ms, five in all.
  RegKeyRead OpenSubKey(const char* name, LONG* result = nullptr) const;
  bool SubKeyExists(const char* name) const;
  bool ValueExists(const char* name) const;

  // REG_SZ or REG_EXPAND_SZ (unexpanded) into buffer of `size` bytes, always NUL-terminated.
  // ERROR_INVALID_DATATYPE for another type, ERROR_MORE_DATA when it does not fit; on any
  // failure the buffer is left as it was, so a default in it stays.
  LONG ReadString(const char* name, char* buffer, DWORD size) const;
  // REG_DWORD only; on any failure *value is left as it was.
  LONG ReadDWORD(const char* name, DWORD* value) const;

  bool IsOpen() const { return key_ != nullptr; }
  HKEY Handle() const { return key_; }
  void Close();

 protected:
  HKEY key_ = nullptr;
  bool owned_ = false;
};

// The error code of a key that could not be opened for writing.
class RegKeyException : public std::exception {
 public:
  explicit RegKeyException(LONG code);
  LONG Code() const { return code_; }
  const char* what() const noexcept override { return text_; }

 private:
  LONG code_;
  char text_[64];
};

// A key opened with full access.
class RegKey : public RegKeyRead {
 public:
  RegKey() = default;
  // Opens `key` again with KEY_ALL_ACCESS; throws RegKeyException with the code on failure.
  explicit RegKey(HKEY key);

  // Full access; closed on failure. An empty name gives ERROR_INVALID_NAME.
  RegKey OpenSubKey(const char* name, LONG* result = nullptr) const;
  RegKey CreateSubKey(const char* name, LONG* result = nullptr) const;

  // REG_EXPAND_SZ when expandable, else REG_SZ; the terminating NUL is stored.
  LONG SetString(const char* name, const char* text, bool expandable = false) const;
  LONG SetDWORD(const char* name, DWORD value) const;

 private:
  static RegKey Adopt(HKEY key);
};
