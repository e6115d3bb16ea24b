#include "platform/credui/Secret.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "platform/com/WideString.h"

namespace credui {

namespace {

size_t PageRounded(size_t bytes) {
#ifdef _WIN32
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const size_t page = info.dwPageSize;
#else
  const long sysPage = sysconf(_SC_PAGESIZE);
  const size_t page = sysPage > 0 ? static_cast<size_t>(sysPage) : 4096;
#endif
  if (bytes == 0) bytes = 1;
  return (bytes + page - 1) / page * page;
}

}  // namespace

void WipeMemory(void* memory, size_t bytes) {
  if (!memory || bytes == 0) return;
#ifdef _WIN32
  SecureZeroMemory(memory, bytes);
#else
  explicit_bzero(memory, bytes);
#endif
}

void* AllocateSecretMemory(size_t bytes) {
  const size_t size = PageRounded(bytes);
#ifdef _WIN32
  void* p = VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
  return p;
#else
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // A kernel without it still gets wiped pages, only not kept out of a dump.
  (void)madvise(p, size, MADV_DONTDUMP);
  return p;
#endif
}

void FreeSecretMemory(void* memory, size_t bytes) {
  if (!memory) return;
  const size_t size = PageRounded(bytes);
  WipeMemory(memory, size);
#ifdef _WIN32
  VirtualFree(memory, 0, MEM_RELEASE);
#else
  munmap(memory, size);
#endif
}

struct Secret::Storage {
  char* data = nullptr;
  size_t capacity = 0;  // room, the terminating zero not counted
  size_t length = 0;
  explicit Storage(size_t room) : data(static_cast<char*>(AllocateSecretMemory(room + 1))), capacity(room) {}
  ~Storage() { FreeSecretMemory(data, capacity + 1); }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
};

Secret::Secret(std::string_view text)
    : Secret(Make(text.size(), [text](char* out, size_t) {
        std::memcpy(out, text.data(), text.size());
        return text.size();
      })) {}

Secret Secret::Make(size_t capacity, const std::function<size_t(char* out, size_t capacity)>& fill) {
  auto storage = std::make_shared<Storage>(capacity);
  size_t written = fill ? fill(storage->data, capacity) : 0;
  if (written > capacity) written = capacity;
  storage->length = written;
  storage->data[written] = '\0';
  Secret secret;
  secret.storage_ = std::move(storage);
  return secret;
}

std::string_view Secret::View() const {
  return storage_ ? std::string_view(storage_->data, storage_->length) : std::string_view();
}

const char* Secret::c_str() const { return storage_ ? storage_->data : ""; }

Secret SecretFromWide(std::wstring_view text) {
  // One character (a surrogate pair where wchar_t is 16 bits) at a time: each piece's UTF-8 is a
  // few bytes in a short string, wiped at once, and never the whole text anywhere else.
  auto forEach = [text](auto&& take) {
    for (size_t i = 0; i < text.size();) {
      size_t n = 1;
      if constexpr (sizeof(wchar_t) == 2) {
        const auto c = static_cast<uint16_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
          const auto low = static_cast<uint16_t>(text[i + 1]);
          if (low >= 0xDC00 && low <= 0xDFFF) n = 2;
        }
      }
      std::string piece = WideToUtf8(text.substr(i, n));
      take(std::string_view(piece));
      WipeMemory(piece.data(), piece.size());
      i += n;
    }
  };
  size_t size = 0;
  forEach([&size](std::string_view piece) { size += piece.size(); });
  return Secret::Make(size, [&forEach](char* out, size_t room) {
    size_t at = 0;
    forEach([&](std::string_view piece) {
      if (at + piece.size() > room) return;
      std::memcpy(out + at, piece.data(), piece.size());
      at += piece.size();
    });
    return at;
  });
}

}  // namespace credui
