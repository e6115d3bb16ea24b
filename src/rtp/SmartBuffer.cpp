/*
 * Keeps the bytes in one CoTaskMem block that grows by half its capacity. Append and SetSize go
 * through Reserve before they touch size_, so a failed growth leaves block and size as they were.
 */
#include "rtp/SmartBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/com/TaskMem.h"
#include "rtp/AllocationGate.h"

SmartBuffer::~SmartBuffer() { CoTaskMemFree(data_); }

SmartBuffer::SmartBuffer(SmartBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      limit_(other.limit_) {}

SmartBuffer& SmartBuffer::operator=(SmartBuffer&& other) noexcept {
  if (this != &other) {
    CoTaskMemFree(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    limit_ = other.limit_;
  }
  return *this;
}

void SmartBuffer::Reserve(size_t needed) {
  if (needed <= capacity_) return;
  if (needed > limit_) throw AllocException(needed);
  const size_t grown = capacity_ > SIZE_MAX - capacity_ / 2 ? SIZE_MAX : capacity_ + capacity_ / 2;
  // Capacity 100 with 101 needed grows to 150, unless the limit is lower.
  size_t capacity = std::min(std::max(needed, grown), limit_);
  void* block = AllocationGate::Allows(capacity) ? CoTaskMemRealloc(data_, capacity) : nullptr;
  if (!block && capacity > needed) {
    // The geometric step is a saving, not a need: exactly what is asked may still be had.
    capacity = needed;
    block = AllocationGate::Allows(capacity) ? CoTaskMemRealloc(data_, capacity) : nullptr;
  }
  if (!block) throw AllocException(needed);
  data_ = static_cast<uint8_t*>(block);
  capacity_ = capacity;
}

// The bytes must not lie in this buffer: Reserve may move the block before they are copied.
void SmartBuffer::Append(const uint8_t* bytes, size_t n) {
  if (n == 0) return;
  // Without this test size_ + n could wrap to a small number that Reserve would accept.
  if (n > SIZE_MAX - size_) throw AllocException(SIZE_MAX);
  Reserve(size_ + n);
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
}

void SmartBuffer::SetSize(size_t n) {
  Reserve(n);
  size_ = n;
}

void SmartBuffer::Release() {
  CoTaskMemFree(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}
