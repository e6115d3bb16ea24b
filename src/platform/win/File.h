#pragma once
// The file operations of the log: private files that are never opened through a link, appends
// that other processes' lines never split, a lock between processes, and copies. POSIX calls on
// Linux; the platform's file API on Windows. Paths are UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <windows.h>

using FileHandle = HANDLE;
inline const FileHandle kNoFile = INVALID_HANDLE_VALUE;
#else
using FileHandle = int;
constexpr FileHandle kNoFile = -1;
#endif

enum class FileResult {
  kOk,
  kExists,   // a create found something at the path
  kGone,     // an open found nothing at the path
  kRefused,  // an open found something that is not plainly this user's file
  kFailed,
};

// Creates a new file, never through a link, that only this user may use (mode 0600; on Windows
// an access list of this user, the administrators and the system). `append`: for reading and
// appending; else for writing.
FileResult FileCreatePrivate(const std::string& path, bool append, FileHandle* file);
// Opens an existing file for reading and appending when it is a regular file of this user with
// a single link, never through a link; kRefused sets `why` ("it is a symbolic link", ...). Its
// access rights are never changed.
FileResult FileOpenOwn(const std::string& path, FileHandle* file, const char** why);
// False when the last writes could not be completed.
bool FileClose(FileHandle file);

// Writes every byte at the file's position (a file made for writing); false on failure.
bool FileWrite(FileHandle file, const void* data, size_t size);
struct FilePart {
  const void* data;
  size_t size;
};
// The parts at the end of the file in one write, so that lines of several processes never
// interleave.
bool FileAppend(FileHandle file, const FilePart* parts, size_t count);
// Bytes read at `offset` (0 at the end), or -1.
ptrdiff_t FileReadAt(FileHandle file, void* buffer, size_t size, int64_t offset);
// The file's size, or -1.
int64_t FileSize(FileHandle file);
// Cuts the file to nothing.
bool FileTruncate(FileHandle file);
bool FileSync(FileHandle file);

// An exclusive lock between processes that share the file; appends go on while it is held.
void FileLock(FileHandle file);
void FileUnlock(FileHandle file);

// Moves `from` to `to`, replacing whatever is at `to` (a link itself, never its target).
bool FileReplace(const std::string& from, const std::string& to);
void FileRemove(const std::string& path);
