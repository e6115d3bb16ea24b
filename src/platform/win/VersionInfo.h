#pragma once
// The version record of a module (a DLL, a DirectShow module), read without loading or running
// the module: its "FileVersion" text. On Windows that is the module's version resource
// (GetFileVersionInfo, VerQueryValue; environment variables in the path are expanded). Here it
// is a small text file beside the module, named after it with ".version" appended
// (TarqRTPSrcFilter.ax.version), holding lines of "Name=value":
//
//   FileVersion=1.0.0.0
//   ProductVersion=1.0.0.0
//
// Lines starting with ';' or '#' and blank lines are ignored; names compare case-insensitively.
#include <cstddef>
#include <string>

enum class VersionInfoResult {
  kOk,
  kNoRecord,    // the module, or its version record, is not there
  kUnreadable,  // a record that could not be read or holds no "FileVersion"
};

// The "FileVersion" text of the module at `modulePath`. Here the path must be absolute (a
// relative one would be searched for, and gives kNoRecord). On Windows the text comes from the
// string table of the record's one translation, else of the user's default language with code
// page 1200.
VersionInfoResult ReadModuleFileVersion(const std::string& modulePath, std::string& fileVersion);

#ifndef _WIN32
// Where the record of a module lives.
std::string VersionRecordPath(const std::string& modulePath);
// Records larger than this are not read.
constexpr size_t kMaxVersionRecordBytes = 4096;
#endif
