#pragma once
// Windows-style paths such as "c:\log.log" live in one local directory per drive letter. On
// Windows they are what they say, under the same rules of what may be used.
#include <string>
#include <string_view>

#ifndef _WIN32
// The effective user's home: $HOME when it is absolute, else the password database; empty when
// neither gives one.
std::string HomeDirectory();

// The directory that stands in for drive `letter`: TQ_DRIVE_<LETTER> when it is absolute, else
// $XDG_DATA_HOME/tarq/<letter>, else ~/.local/share/tarq/<letter>. Empty when there is none.
std::string DriveDirectory(char letter);
#endif

// True for "c:\..." and "c:/...", the paths MapWindowsPath moves into a drive directory.
bool IsDrivePath(std::string_view path);

// "c:\dir\file" -> DriveDirectory('c') + "/dir/file". A POSIX absolute path passes unchanged; a
// relative path only has its backslashes turned into slashes. Empty when the path cannot be
// mapped safely: empty text, a drive-relative path ("c:file"), a path relative to the current
// drive ("\file"), UNC and device paths ("\\server\share", "\\?\c:\"), or a ".." component.
// On Windows a drive path stays on its drive ("c:\dir\file", separators as backslashes), and a
// path starting with a slash is refused like one starting with a backslash.
std::string MapWindowsPath(std::string_view path);

// Whether a mapped path names a file from the root of the file system: "/..." here, a drive
// path on Windows.
bool IsAbsoluteLocalPath(std::string_view path);

// Creates the missing directories above `path` with mode 0700; existing ones are left as they
// are. True when the parent directory exists afterwards. On Windows new directories inherit
// the access rights of their parent.
bool CreateParentDirectories(const std::string& path);
