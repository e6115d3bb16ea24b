/*
 * Puts requests for new memory to the policy, then the allocator, and turns a refusal by either
 * into null or false.
 */
#include "rtp/AllocationGate.h"

#include <new>

std::atomic<AllocationGate::Policy*> AllocationGate::policy_{nullptr};

namespace rtp {

std::unique_ptr<uint8_t[]> TryAllocateBytes(size_t n) {
  if (!AllocationGate::Allows(n)) return nullptr;
  try {
    return std::make_unique_for_overwrite<uint8_t[]>(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool TryResize(std::vector<uint8_t>& bytes, size_t n) {
  if (n > bytes.capacity()) {
    if (!AllocationGate::Allows(n)) return false;
    try {
      bytes.reserve(n);
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }
  // The capacity suffices by now, so this neither allocates nor throws; added bytes are zero.
  bytes.resize(n);
  return true;
}

}  // namespace rtp
