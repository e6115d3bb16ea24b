#pragma once
// Windows-style paths such as "c:\log.log" live in one local directory per drive letter.
#include <string>
#include <string_view>

// The effective user's home: $HOME when it is absolute, else the password database; empty when
// neither gives one.
std::string HomeDirectory();

// The directory that stands in for drive `letter`: TQ_DRIVE_<LETTER> when it is absolute, else
// $XDG_DATA_HOME/tarq/<letter>, else ~/.local/share/tarq/<letter>. Empty when there is none.
std::string DriveDirectory(char letter);

// True for "c:\..." and "c:/...", the paths MapWindowsPath moves into a drive directory.
bool IsDrivePath(std::string_view path);

// "c:\dir\file" -> DriveDirectory('c') + "/dir/file". A POSIX absolute path passes unchanged; a
// relative path only has its backslashes turned into slashes. Empty when the path cannot be
// mapped safely: empty text, a drive-relative path ("c:file"), a path relative to the current
// drive ("\file"), UNC and device paths ("\\server\share", "\\?\c:\"), or a ".." component.
std::string MapWindowsPath(std::string_view path);

// Creates the missing directories above `path` with mode 0700; existing ones are left as they
// are. True when the parent directory exists afterwards.
bool CreateParentDirectories(const std::string& path);
