#include "rtp/PacketPool.h"

#include <utility>

PacketPool::PacketPool() { spare_.reserve(kMaxKept + 1); }

PacketPool::~PacketPool() = default;

std::unique_ptr<RTPPacket> PacketPool::Take() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (spare_.empty()) return nullptr;
  std::unique_ptr<RTPPacket> packet = std::move(spare_.back());
  spare_.pop_back();
  return packet;
}

void PacketPool::GiveBack(std::unique_ptr<RTPPacket> packet) {
  if (!packet) return;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (spare_.size() <= kMaxKept) {
      spare_.push_back(std::move(packet));
      return;
    }
  }
  // Destroyed outside the lock: freeing memory is no work for the other threads to wait on.
  packet.reset();
}

size_t PacketPool::GetCount() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return spare_.size();
}

void PacketPool::Clear() {
  // The swap leaves the pool with the reserved empty vector; the packets go outside the lock.
  std::vector<std::unique_ptr<RTPPacket>> doomed;
  doomed.reserve(kMaxKept + 1);
  std::lock_guard<std::mutex> hold(mutex_);
  doomed.swap(spare_);
}
