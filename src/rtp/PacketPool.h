#pragma once
// The spare RTP packets of one read thread, shared by every media source registered with it:
// the read thread takes them, the pin threads give them back once a frame is copied, so that
// steady-state reception allocates nothing.
//
// Shared ownership (the thread and each attached source hold it), so that a pin thread giving a
// packet back while the session destroys the read thread never reaches a destroyed pool.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "rtp/RTPPacket.h"

class PacketPool {
 public:
  // A packet given back while the pool holds more than this is destroyed instead, so the pool
  // never holds more than kMaxKept + 1.
  static constexpr size_t kMaxKept = 100;

  PacketPool();
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // The packet given back most recently, or none when the pool is empty.
  std::unique_ptr<RTPPacket> Take();
  void GiveBack(std::unique_ptr<RTPPacket> packet);
  size_t GetCount() const;
  // Destroys every spare packet.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<RTPPacket>> spare_;  // reserved once: taking and giving back never allocate
};
