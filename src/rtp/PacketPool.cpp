/*
 * Recycles RTP packets between threads under one mutex. GiveBack files a packet by its capacity,
 * and the Take functions hand it out again with ownership. bytes_ is the sum of the capacities in
 * both vectors, so each insertion or removal has to adjust it. The functions ending in Locked rely
 * on the caller holding mutex_.
 */
#include "rtp/PacketPool.h"

#include <algorithm>
#include <utility>

PacketPool::PacketPool() {
  // GiveBack compares the count before it adds, so with 100 packets held one more still goes in;
  // the extra slot keeps that from reallocating.
  standard_.reserve(kMaxKept + 1);
  large_.reserve(kMaxKept + 1);
}

PacketPool::~PacketPool() = default;

std::unique_ptr<RTPPacket> PacketPool::TakeStandardLocked() {
  if (standard_.empty()) return nullptr;
  Spare spare = std::move(standard_.back());
  standard_.pop_back();
  bytes_ -= spare.capacity;
  return std::move(spare.packet);
}

std::unique_ptr<RTPPacket> PacketPool::TakeLargeLocked(size_t index) {
  Spare spare = std::move(large_[index]);
  // Erasing keeps the order by capacity that the binary searches need; taking the last one moves
  // nothing.
  large_.erase(large_.begin() + static_cast<ptrdiff_t>(index));
  bytes_ -= spare.capacity;
  return std::move(spare.packet);
}

std::unique_ptr<RTPPacket> PacketPool::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (!standard_.empty()) return TakeStandardLocked();
  if (!large_.empty()) return TakeLargeLocked(large_.size() - 1);
  return nullptr;
}

std::unique_ptr<RTPPacket> PacketPool::TakeForRead(int32_t expected) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Gives null when no standard packet is spare, even if larger ones are.
  if (expected <= kStandardCapacity) return TakeStandardLocked();
  if (large_.empty()) return nullptr;
  return TakeLargeLocked(large_.size() - 1);
}

std::unique_ptr<RTPPacket> PacketPool::TakeFitting(int32_t length) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (length <= kStandardCapacity) {
    // Only the packet at the back is considered. Its capacity is checked because a standard packet
    // may hold less than kStandardCapacity.
    if (!standard_.empty() && standard_.back().capacity >= length) return TakeStandardLocked();
    return nullptr;
  }
  const auto at = std::lower_bound(large_.begin(), large_.end(), length,
                                   [](const Spare& s, int32_t n) { return s.capacity < n; });
  // For a length of 10000 a spare of 20000 is accepted and one of 20002 refused. The search found
  // the smallest that fits, so the ones after it would be no better.
  if (at == large_.end() || at->capacity / 2 > length) return nullptr;
  return TakeLargeLocked(static_cast<size_t>(at - large_.begin()));
}

void PacketPool::GiveBack(std::unique_ptr<RTPPacket> packet) {
  if (!packet) return;
  const int32_t capacity = packet->GetCapacity();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (standard_.size() + large_.size() <= kMaxKept && bytes_ + capacity <= kMaxKeptBytes) {
      bytes_ += capacity;
      if (capacity <= kStandardCapacity) {
        standard_.push_back({std::move(packet), capacity});
      } else {
        // After those of the same capacity: a stream of one size appends.
        const auto at = std::upper_bound(large_.begin(), large_.end(), capacity,
                                         [](int32_t n, const Spare& s) { return n < s.capacity; });
        large_.insert(at, {std::move(packet), capacity});
      }
      return;
    }
  }
  // Destroyed outside the lock: freeing memory is no work for the other threads to wait on.
  packet.reset();
}

size_t PacketPool::GetCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return standard_.size() + large_.size();
}

int64_t PacketPool::GetBytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return bytes_;
}

void PacketPool::Clear() {
  // The swaps leave the pool with reserved empty vectors; the packets go outside the lock.
  std::vector<Spare> standard, large;
  standard.reserve(kMaxKept + 1);
  large.reserve(kMaxKept + 1);
  // Declared after the two local vectors and so destroyed before them: the mutex is free again
  // when the packets are deleted.
  std::lock_guard<std::mutex> hold(mutex_);
  standard.swap(standard_);
  large.swap(large_);
  bytes_ = 0;
}
