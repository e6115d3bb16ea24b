#pragma once
// The fuzz targets' allocation cap, through the AllocationGate: a request above maxRequest, or
// beyond the budget of one input, is refused, and the input picks further requests to refuse
// (bit k of failMask refuses the k-th), so that the paths a buffer takes when it cannot grow
// are fuzzed with the rest. Fuzz targets run one input at a time on one thread.
#include <cstddef>
#include <cstdint>

#include "rtp/AllocationGate.h"

class AllocationCap : public AllocationGate::Policy {
 public:
  static constexpr size_t kMaxRequest = 4u << 20;
  static constexpr size_t kBudget = 64u << 20;

  explicit AllocationCap(uint64_t failMask, size_t maxRequest = kMaxRequest, size_t budget = kBudget)
      : failMask_(failMask), maxRequest_(maxRequest), left_(budget) {
    AllocationGate::Install(this);
  }
  ~AllocationCap() { AllocationGate::Install(nullptr); }
  AllocationCap(const AllocationCap&) = delete;
  AllocationCap& operator=(const AllocationCap&) = delete;

  // The next n requests are refused, whatever their size.
  void RefuseNext(uint32_t n) { refuseNext_ = n; }

  bool Allows(size_t bytes) override {
    const uint64_t k = requests_++;
    if (refuseNext_ > 0) {
      --refuseNext_;
      return false;
    }
    if (k < 64 && ((failMask_ >> k) & 1) != 0) return false;
    if (bytes > maxRequest_ || bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

 private:
  const uint64_t failMask_;
  const size_t maxRequest_;
  size_t left_;
  uint64_t requests_ = 0;
  uint32_t refuseNext_ = 0;
};
