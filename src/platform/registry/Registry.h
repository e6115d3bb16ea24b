#pragma once
// The registry API the system uses, over REGEDIT4 text files.
//
// HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT live in machine.reg, HKEY_CURRENT_USER in user.reg,
// both in TQ_REGISTRY_DIR (default $XDG_CONFIG_HOME/tarq, else ~/.config/tarq). A missing file
// is an empty hive. A file is parsed once and kept while it stays the same file (device, inode,
// size, modification and change times), so changes by other processes are seen at once; writes
// replace the file atomically under a lock on "<file>.lock". A hive file or directory that
// others could write (group- or other-writable, or owned by someone other than root or this
// user), a hive file that is no regular file or is larger than kRegMaxHiveBytes, and one with more
// keys or deeper keys than RegLimits allows are ignored (one line to the debugger output says
// why), and writing to them fails with ERROR_ACCESS_DENIED.
//
// Names are narrow (UTF-8) strings. Key and value names compare case-insensitively (ASCII) and
// keep the case they were created with. REG_EXPAND_SZ is stored and returned unexpanded.
//
// On Windows the calls are the platform's registry through its wide API: names, and the data of
// REG_SZ, REG_EXPAND_SZ and REG_MULTI_SZ, are UTF-8 here and UTF-16 in the registry, and strings
// come back NUL-terminated as described below.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/win/Types.h"

#ifdef _WIN32
#include <windows.h>

// The A/W macros give way to the narrow calls declared below.
#undef RegOpenKeyEx
#undef RegCreateKeyEx
#undef RegQueryValueEx
#undef RegSetValueEx
#undef RegDeleteValue
#undef RegDeleteKey
#undef RegDeleteTree
#undef RegEnumKeyEx
#undef RegEnumValue
#else
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u)))

// The directory holding the hive files: TQ_REGISTRY_DIR when absolute, else
// $XDG_CONFIG_HOME/tarq, else ~/.config/tarq. Read on every call; empty when there is none.
std::string RegistryDirectory();

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;
#endif  // _WIN32

// All calls return an error code: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (key or value missing),
// ERROR_ACCESS_DENIED (no write access, an untrusted store, or a key that still has subkeys for
// RegDeleteKey), ERROR_INVALID_HANDLE, ERROR_INVALID_NAME (empty or unstorable key name),
// ERROR_INVALID_PARAMETER (also a new key deeper than RegLimits::maxDepth),
// ERROR_NOT_ENOUGH_MEMORY (a new key past RegLimits::maxKeys), ERROR_MORE_DATA (with the needed
// size), ERROR_NO_MORE_ITEMS.

// The largest hive file that is read.
constexpr size_t kRegMaxHiveBytes = 16u << 20;

// The text of the hive file `fileName` ("machine.reg", "user.reg") in `dir`, read as the registry
// reads it, the size checked before anything is read. False with `reason` (the file and why)
// when the registry would ignore the file; true with `exists` false when there is none.
bool RegReadHiveFile(const std::string& dir, const char* fileName, std::string& text, bool& exists,
                     std::string& reason);

// Hive files parsed by the registry calls of this process so far.
uint64_t RegParseCountForTest();

// An empty or null subKey opens the same key again.
LONG RegOpenKeyEx(HKEY key, const char* subKey, DWORD options, REGSAM desired, PHKEY result);
// Creates the key and any missing keys above it; `disposition` (may be null) tells which.
LONG RegCreateKeyEx(HKEY key, const char* subKey, DWORD reserved, char* keyClass, DWORD options,
                    REGSAM desired, void* security, PHKEY result, DWORD* disposition);
#ifndef _WIN32
LONG RegCloseKey(HKEY key);  // the platform's own on Windows
#endif

// A null or empty name is the key's default value. With data null, only the type and size are
// reported. When *size is too small: ERROR_MORE_DATA, *size set to the size needed, data
// untouched. Strings (REG_SZ, REG_EXPAND_SZ) always come back NUL-terminated; the size counts
// the terminator.
LONG RegQueryValueEx(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                     DWORD* size);
LONG RegSetValueEx(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data,
                   DWORD size);
LONG RegDeleteValue(HKEY key, const char* name);

// Deletes a key that has no subkeys.
LONG RegDeleteKey(HKEY key, const char* subKey);
// Deletes a key with all its subkeys; with an empty or null subKey, the subkeys and values of
// `key` itself.
LONG RegDeleteTree(HKEY key, const char* subKey);

// Enumeration in file order. `nameSize` is in characters: the buffer size on entry, the name's
// length without the terminator on return. Unused arguments may be null.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                  char* keyClass, DWORD* classSize, void* lastWriteTime);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameSize, DWORD* reserved,
                  DWORD* type, BYTE* data, DWORD* dataSize);
