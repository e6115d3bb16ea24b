#include "session/Request.h"

#include <cstdio>

namespace {
uint64_t Word(HRESULT hr) { return static_cast<uint32_t>(hr); }
}  // namespace

Request::Request(int32_t code, int32_t priority)
    : CommandItem(kRequestKind, priority), code(code), result_(Word(E_ABORT)) {
  // The requester owns it through its reference, never the queue.
  autoDelete = false;
}

ULONG Request::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

ULONG Request::Release() {
  const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

HRESULT Request::Result() const {
  return static_cast<HRESULT>(static_cast<uint32_t>(result_.load(std::memory_order_acquire)));
}

void Request::SetResult(HRESULT hr) {
  uint64_t cur = result_.load(std::memory_order_acquire);
  while (!(cur & kAbandonedBit) &&
         !result_.compare_exchange_weak(cur, Word(hr), std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

void Request::Abandon() { result_.store(kAbandonedBit | Word(E_ABORT), std::memory_order_release); }

bool Request::IsAbandoned() const { return (result_.load(std::memory_order_acquire) & kAbandonedBit) != 0; }

const char* Request::Describe(char* buffer, size_t size) const {
  if (buffer && size > 0) {
    snprintf(buffer, size, "Request %d with priority %d. Result: %d", code, priority, static_cast<int>(Result()));
  }
  return buffer;
}
