#pragma once
// The spare RTP packets of one read thread, shared by every media source registered with it:
// the read thread takes them, the pin threads give them back once a frame is copied, so that
// steady-state reception allocates nothing.
//
// Packets of the standard size (a datagram of the usual MTU) are kept apart from larger ones,
// which are kept ordered by capacity: a stream of small packets takes a small one, a read that
// may bring a large datagram the largest, and a small packet read into a large one moves into a
// spare that fits it. The pool is bounded in packets and in the bytes they hold.
//
// Shared ownership (the thread and each attached source hold it), so that a pin thread giving a
// packet back while the session destroys the read thread never reaches a destroyed pool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rtp/RTPPacket.h"

class PacketPool {
 public:
  // A packet given back while the pool holds more than this is destroyed instead, so the pool
  // never holds more than kMaxKept + 1.
  static constexpr size_t kMaxKept = 100;
  // Nor is one kept that would take the capacity the pool holds past this.
  static constexpr int64_t kMaxKeptBytes = int64_t{4} << 20;
  // Packets up to this capacity are standard ones.
  static constexpr int32_t kStandardCapacity = RTPPacket::kDefaultCapacity;

  PacketPool();
  ~PacketPool();
  PacketPool(const PacketPool&) = delete;
  PacketPool& operator=(const PacketPool&) = delete;

  // A standard packet, the one given back most recently; else the largest; none when empty.
  std::unique_ptr<RTPPacket> Take();
  // For a read of up to `expected` bytes: a standard packet when they fit one, else the largest
  // spare; none when there is none of that kind.
  std::unique_ptr<RTPPacket> TakeForRead(int32_t expected);
  // The smallest spare that holds `length` bytes and at most twice as many (or a standard one);
  // none when no spare fits so.
  std::unique_ptr<RTPPacket> TakeFitting(int32_t length);
  void GiveBack(std::unique_ptr<RTPPacket> packet);
  size_t GetCount() const;
  // The capacity of the spare packets.
  int64_t GetBytes() const;
  // Destroys every spare packet.
  void Clear();

 private:
  // The capacity is kept beside the packet: the lock is never held while a packet another
  // thread wrote last comes into this one's cache.
  struct Spare {
    std::unique_ptr<RTPPacket> packet;
    int32_t capacity = 0;
  };
  std::unique_ptr<RTPPacket> TakeStandardLocked();
  std::unique_ptr<RTPPacket> TakeLargeLocked(size_t index);

  mutable std::mutex mutex_;
  // Both reserved once: taking and giving back never allocate.
  std::vector<Spare> standard_;  // the most recent at the back
  std::vector<Spare> large_;     // by capacity, the largest at the back
  int64_t bytes_ = 0;
};
