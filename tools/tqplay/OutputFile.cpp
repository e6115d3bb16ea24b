/*
 * Opens a file for writing, checks the open descriptor before emptying the file, and puts a 64 KiB
 * stream buffer in front of it. Bytes collect in the buffer until it fills or a sync, seek,
 * Truncate or Close flushes it. The descriptor is held twice, by the file and by its buffer, and
 * Close retires both.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tqplay {

std::unique_ptr<OutputFile> OutputFile::Create(const std::filesystem::path& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    if (errno == ELOOP) {
      error = "it is a symbolic link: refused";
    } else if (errno == ENXIO) {
      // Only a FIFO without a reader ends here; one with a reader opens and fails the regular-file
      // check below.
      error = "it is a FIFO: refused";
    } else {
      error = std::strerror(errno);
    }
    return nullptr;
  }
  struct stat st {};
  std::string why;
  // The checks look at the descriptor, not the path, so renaming the path meanwhile changes
  // nothing. The open has no O_TRUNC, so a refused file keeps its contents.
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file: refused";
  } else if (st.st_uid != ::geteuid()) {
    why = "it belongs to another user (uid " + std::to_string(st.st_uid) + "): refused";
  } else if (st.st_nlink != 1) {
    why = "it has " + std::to_string(st.st_nlink) + " links: refused";
  } else if (::fcntl(fd, F_SETFL, 0) != 0 || ::ftruncate(fd, 0) != 0) {
    why = std::strerror(errno);
  }
  if (!why.empty()) {
    ::close(fd);
    error = why;
    return nullptr;
  }
  return std::unique_ptr<OutputFile>(new OutputFile(fd));
}

OutputFile::OutputFile(int fd) : fd_(fd), buffer_(fd), stream_(&buffer_) {}

OutputFile::~OutputFile() { Close(); }

uint64_t OutputFile::Position() {
  const off_t at = fd_ < 0 ? -1 : ::lseek(fd_, 0, SEEK_CUR);
  // With 65536 bytes in the file and 100 pending, the position is 65636.
  return at < 0 ? 0 : static_cast<uint64_t>(at) + buffer_.Pending();
}

bool OutputFile::Truncate(uint64_t size) {
  if (fd_ < 0 || !buffer_.Flush()) return false;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return false;
  return ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) >= 0;
}

bool OutputFile::Close() {
  if (fd_ < 0) return true;
  // The stream state counts too: a failed flush drops its bytes, so a later one can succeed with
  // nothing pending.
  bool ok = buffer_.Flush() && static_cast<bool>(stream_);
  const int saved = errno;
  // A late write through the stream now gets EBADF instead of reaching a reused descriptor number.
  buffer_.Reset();
  if (::close(fd_) != 0) {
    ok = false;
  } else if (!ok) {
    errno = saved;
  }
  fd_ = -1;
  return ok;
}

OutputFile::Buffer::Buffer(int fd) : fd_(fd) { setp(data_, data_ + sizeof data_); }

bool OutputFile::Buffer::WriteAll(const char* data, size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, and callers build their message from it.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OutputFile::Buffer::Flush() {
  const size_t pending = static_cast<size_t>(pptr() - pbase());
  const bool ok = WriteAll(pbase(), pending);
  // Emptied even after a failure: the bytes are dropped, not retried.
  setp(data_, data_ + sizeof data_);
  return ok;
}

OutputFile::Buffer::int_type OutputFile::Buffer::overflow(int_type c) {
  // Flushing first makes room for c; with eof there is nothing to store.
  if (!Flush()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize OutputFile::Buffer::xsputn(const char* s, std::streamsize n) {
  // A frame larger than the buffer goes to the file in one write, not copied through it.
  if (n >= static_cast<std::streamsize>(sizeof data_)) {
    if (!Flush() || !WriteAll(s, static_cast<size_t>(n))) return 0;
    return n;
  }
  return std::streambuf::xsputn(s, n);
}

int OutputFile::Buffer::sync() { return Flush() ? 0 : -1; }

OutputFile::Buffer::pos_type OutputFile::Buffer::seekoff(off_type off, std::ios_base::seekdir dir,
                                                         std::ios_base::openmode) {
  // Pending bytes belong at the old offset, so they go out before it moves.
  if (!Flush()) return pos_type(off_type(-1));
  const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
  const off_t at = ::lseek(fd_, static_cast<off_t>(off), whence);
  return at < 0 ? pos_type(off_type(-1)) : pos_type(static_cast<off_type>(at));
}

OutputFile::Buffer::pos_type OutputFile::Buffer::seekpos(pos_type pos, std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

}  // namespace tqplay
