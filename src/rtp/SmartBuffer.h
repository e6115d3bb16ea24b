#pragma once
// A growable byte buffer in task memory, for the sources that collect a frame across calls
// (Motion JPEG, AAC, metadata). It is bounded: growing past its limit fails like running out of
// memory, with AllocException, so a peer that never ends a frame cannot exhaust memory. Every
// growth asks the AllocationGate first.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

class SmartBuffer {
 public:
  class AllocException : public std::exception {
   public:
    explicit AllocException(size_t requested) : requested_(requested) {}
    const char* what() const noexcept override { return "SmartBuffer: allocation failed or limit reached"; }
    // The size the buffer would have needed.
    size_t Requested() const { return requested_; }

   private:
    size_t requested_;
  };

  static constexpr size_t kNoLimit = SIZE_MAX;

  explicit SmartBuffer(size_t limit = kNoLimit) : limit_(limit) {}
  ~SmartBuffer();
  SmartBuffer(SmartBuffer&& other) noexcept;
  SmartBuffer& operator=(SmartBuffer&& other) noexcept;
  SmartBuffer(const SmartBuffer&) = delete;
  SmartBuffer& operator=(const SmartBuffer&) = delete;

  // Throw AllocException when the block cannot grow (the buffer is then unchanged). Growth is
  // geometric, so many small appends stay linear.
  void Append(const uint8_t* bytes, size_t n);
  void Append(std::span<const uint8_t> bytes) { Append(bytes.data(), bytes.size()); }
  void Append(uint8_t byte) { Append(&byte, 1); }
  // Larger: grows (the new bytes are unspecified). 0 keeps the block.
  void SetSize(size_t n);
  // Frees the block; size and capacity 0.
  void Release();

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }
  size_t Capacity() const { return capacity_; }
  std::span<const uint8_t> Bytes() const { return {data_, size_}; }
  size_t Limit() const { return limit_; }
  // A limit below the present size takes effect at the next growth.
  void SetLimit(size_t limit) { limit_ = limit; }

 private:
  void Reserve(size_t needed);

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t limit_;
};
