#pragma once
// Fault injection for the receive path: while it lives, requests through the AllocationGate of
// at least minBytes are refused (the next `count` of them, or all), as when memory runs out.
// Small requests still go through, so packets of the ordinary size can be made.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "rtp/AllocationGate.h"

namespace rtptest {

class FailingAllocations : public AllocationGate::Policy {
 public:
  explicit FailingAllocations(size_t minBytes, uint64_t count = UINT64_MAX) : minBytes_(minBytes), left_(count) {
    AllocationGate::Install(this);
  }
  // Uninstall only once no thread allocates any more.
  ~FailingAllocations() { AllocationGate::Install(nullptr); }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  bool Allows(size_t bytes) override {
    if (bytes < minBytes_) return true;
    uint64_t left = left_.load();
    while (left > 0) {
      if (left_.compare_exchange_weak(left, left - 1)) {
        refused_.fetch_add(1);
        return false;
      }
    }
    return true;
  }
  uint64_t Refused() const { return refused_.load(); }

 private:
  const size_t minBytes_;
  std::atomic<uint64_t> left_;
  std::atomic<uint64_t> refused_{0};
};

}  // namespace rtptest
