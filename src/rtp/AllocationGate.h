#pragma once
// The receive path's buffers (packet buffers, growable frame buffers, the control connection's
// read-ahead and frame buffers) grow through these calls, which fail softly: a null result or
// false, never an exception, so that the caller drops what it could not hold instead of
// copying past its buffer.
//
// A test or fuzz program may install a policy that refuses some requests (the next N, or those
// above a size), to show that a buffer that cannot grow drops its data. Nothing is installed
// in a normal run; the check is one atomic load, and buffers grow rarely (never per packet in
// steady state).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class AllocationGate {
 public:
  class Policy {
   public:
    // True lets a request of `bytes` go to the allocator. Called on any thread.
    virtual bool Allows(size_t bytes) = 0;

   protected:
    ~Policy() = default;
  };

  // Null: every request goes to the allocator. The policy must outlive every allocation made
  // while it is installed (uninstall after the threads that allocate have stopped).
  static void Install(Policy* policy) { policy_.store(policy, std::memory_order_release); }
  static bool Allows(size_t bytes) {
    Policy* policy = policy_.load(std::memory_order_acquire);
    return policy == nullptr || policy->Allows(bytes);
  }

 private:
  static std::atomic<Policy*> policy_;
};

namespace rtp {

// n uninitialised bytes; null when the gate refuses or memory runs out.
std::unique_ptr<uint8_t[]> TryAllocateBytes(size_t n);
// Resizes to n; false (the vector unchanged) when that needs more capacity and none is had.
bool TryResize(std::vector<uint8_t>& bytes, size_t n);

}  // namespace rtp
