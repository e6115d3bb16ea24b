#pragma once
// One output file of tqplay, opened so that nobody else can choose what it writes to: output
// directories may be shared (/tmp), and a name planted there by another user must not make
// tqplay overwrite a file of its choice. The path is opened without following a symbolic link
// and without blocking on a FIFO; an existing file is taken only when it is a regular file of
// this user with one link, and only then emptied. Close-on-exec, so that no child inherits it.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace tqplay {

class OutputFile {
 public:
  // The file, created (mode 0666 less the umask) or emptied; none with `error` saying why.
  static std::unique_ptr<OutputFile> Create(const std::filesystem::path& path, std::string& error);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Buffered; seeking flushes. A failed write sets errno and fails the stream.
  std::ostream& Stream() { return stream_; }
  // Bytes before the write position, everything buffered included.
  uint64_t Position();
  // Cuts the file back to its first `size` bytes and writes on from there.
  bool Truncate(uint64_t size);
  // Flushes and closes; false (errno set) when a write or the close failed.
  bool Close();

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(int fd);
    bool Flush();
    void Reset() { fd_ = -1; }
    size_t Pending() const { return static_cast<size_t>(pptr() - pbase()); }

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

   private:
    bool WriteAll(const char* data, size_t size);
    int fd_;
    char data_[64 * 1024];
  };

  explicit OutputFile(int fd);

  int fd_;
  Buffer buffer_;
  std::ostream stream_;
};

}  // namespace tqplay
