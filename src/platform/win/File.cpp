/*
 * Thin wrappers over POSIX calls on a plain descriptor, which the caller owns from a successful
 * create or open until FileClose. Both ways of opening set close-on-exec and refuse a symbolic
 * link as the last path component. The calls that may be interrupted by a signal are repeated on
 * EINTR, and failures come back as return values.
 */
#include "platform/win/File.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

FileResult FileCreatePrivate(const std::string& path, bool append, FileHandle* file) {
  const int access = append ? O_RDWR | O_APPEND : O_WRONLY;
  const int fd = open(path.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? FileResult::kExists : FileResult::kFailed;
  fchmod(fd, 0600);  // ours, just made: umask cannot widen it
  *file = fd;
  return FileResult::kOk;
}

FileResult FileOpenOwn(const std::string& path, FileHandle* file, const char** why) {
  // What lies at the path is known only after the open, so O_NONBLOCK keeps the open from waiting
  // on a special file and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = open(path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return FileResult::kGone;  // removed in between
    if (errno == ELOOP) {
      *why = "it is a symbolic link";
      return FileResult::kRefused;
    }
    if (errno == ENXIO) {
      *why = "it is not a regular file";
      return FileResult::kRefused;
    }
    return FileResult::kFailed;
  }
  struct stat st;
  // Checked on the descriptor rather than the path, so the file examined is the file handed out
  // even if the path is changed meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    close(fd);
    *why = "it is not a regular file of this user with a single link";
    return FileResult::kRefused;
  }
  // F_SETFL replaces the status flags as a whole: without naming O_APPEND again, FileAppend would
  // no longer write at the end.
  fcntl(fd, F_SETFL, O_APPEND);  // blocking again
  *file = fd;
  return FileResult::kOk;
}

bool FileClose(FileHandle file) { return file < 0 || close(file) == 0; }

bool FileWrite(FileHandle file, const void* data, size_t size) {
  auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    // A write may take only part: if 4 of 10 bytes go out, the next round sends the remaining 6.
    ssize_t n = ::write(file, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool FileAppend(FileHandle file, const FilePart* parts, size_t count) {
  std::vector<iovec> vector(count);
  for (size_t i = 0; i < count; ++i) vector[i] = {const_cast<void*>(parts[i].data), parts[i].size};
  // One call per line: with O_APPEND, lines of several processes never interleave.
  ssize_t n;
  while ((n = writev(file, vector.data(), static_cast<int>(count))) < 0 && errno == EINTR) {
  }
  return n >= 0;
}

ptrdiff_t FileReadAt(FileHandle file, void* buffer, size_t size, int64_t offset) {
  for (;;) {
    const ssize_t n = pread(file, buffer, size, offset);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int64_t FileSize(FileHandle file) {
  struct stat st;
  return fstat(file, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// No seek follows, since with O_APPEND the next write lands at the new end, offset 0.
bool FileTruncate(FileHandle file) { return ftruncate(file, 0) == 0; }

bool FileSync(FileHandle file) { return fsync(file) == 0; }

void FileLock(FileHandle file) {
  // The lock belongs to the open file, so two separate opens exclude each other even within one
  // process.
  while (flock(file, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void FileUnlock(FileHandle file) {
  while (flock(file, LOCK_UN) != 0 && errno == EINTR) {
  }
}

// rename replaces whatever is at `to`, a symbolic link included, without following it.
bool FileReplace(const std::string& from, const std::string& to) { return rename(from.c_str(), to.c_str()) == 0; }

void FileRemove(const std::string& path) { unlink(path.c_str()); }
