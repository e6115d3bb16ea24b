#pragma once
// One received RTP packet: the bytes as they arrived, in a buffer that is reused through the
// read thread's pool, and the fixed header, parsed and checked once so that every consumer
// takes the payload from the stored offset and length.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/sock/Socket.h"

enum class RTPHeaderError : uint8_t {
  kNone = 0,
  kTooShort,          // fewer than 12 bytes
  kBadVersion,        // version is not 2
  kCsrcPastEnd,       // the CSRC list does not fit
  kExtensionPastEnd,  // the header extension (its 4-byte header or its body) does not fit
  kBadPadding,        // P set with a pad count of 0 or one that reaches into the header
};

// The fixed header and where the parts of the packet lie. Offsets count from the first byte.
struct RTPHeader {
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t csrcCount = 0;
  uint8_t payloadType = 0;
  uint16_t sequenceNumber = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t extensionProfile = 0;     // the 16 bits that name the extension's format
  uint32_t extensionLength = 0;      // bytes of the extension with its 4-byte header; 0 without X
  uint32_t extensionBodyOffset = 0;  // first byte after the extension's 4-byte header
  uint32_t extensionBodyLength = 0;
  uint32_t paddingLength = 0;
  uint32_t payloadOffset = 0;
  uint32_t payloadLength = 0;
};

// Pure: reads only bytes[0, size) and checks every count and length taken from them first.
// On an error `header` holds what was read before it.
RTPHeaderError ParseRTPHeader(std::span<const uint8_t> bytes, RTPHeader& header);
const char* RTPHeaderErrorText(RTPHeaderError error);

// Where a datagram came from: its address (IPv4 as IPv4-mapped IPv6) and port. Unknown for a
// packet of a stream connection, which has one peer.
struct RTPSender {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  bool known = false;
  bool operator==(const RTPSender&) const = default;
  // From an AF_INET or AF_INET6 socket address; unknown for anything else.
  static RTPSender FromSockaddr(const sockaddr* address, socklen_t length);
};

class RTPPacket {
 public:
  static constexpr int32_t kDefaultCapacity = 1500;
  // ReadFrom's result for a packet that arrived but does not parse: the caller drops it, counts
  // it and goes on reading (unlike a reader error, which ends the read loop).
  static constexpr int32_t kReadMalformed = -3;
  // ReadFrom's result for a packet that arrived but could not be kept, its buffer unable to grow
  // to it: the reader reports the stream's mode, and the caller drops and counts it and goes on.
  static constexpr int32_t kReadNoMemory = -4;

  explicit RTPPacket(int32_t capacity = kDefaultCapacity);
  virtual ~RTPPacket() = default;
  RTPPacket(const RTPPacket&) = delete;
  RTPPacket& operator=(const RTPPacket&) = delete;

  // Receives one packet: `reader.ReceivePacket(packet, capacity, mode)` fills the buffer (it may
  // grow it with EnsureCapacity) and reports the byte count and, in `mode`, the stream's media
  // mode. Returns that count; 0, -2 or another negative value as the reader did; kReadMalformed
  // when the count does not fit the buffer or the header does not parse; kReadNoMemory as the
  // reader gave it.
  template <class Reader>
  int32_t ReadFrom(Reader& reader, int32_t mediaMode) {
    int32_t mode = mediaMode;
    sender_ = {};  // a reader of datagrams sets it
    const int32_t result = reader.ReceivePacket(*this, capacity_, mode);
    return FinishRead(result, mode);
  }
  // The part of ReadFrom after the reader returned.
  int32_t FinishRead(int32_t result, int32_t reportedMode);

  // Parses data[0, length); logs the reason and returns false for a malformed packet, whose
  // header fields are then not to be used. Resets what the buffer wrote at delivery.
  bool ParseHeader();

  // Grows the buffer to at least n bytes (contents not kept); returns the capacity, which stays
  // below n (and the buffer as it was) when memory for n bytes cannot be had.
  int32_t EnsureCapacity(int32_t n);
  // What readers copy a packet in with: grows the buffer to n, copies n bytes and sets the
  // length. False, with nothing copied and a line in the log (at most one a second), when the
  // buffer cannot grow to n.
  bool Assign(const uint8_t* bytes, int32_t n);
  // Gives back memory of a packet that grew for one large datagram: a buffer above n bytes is
  // replaced by one of n bytes (contents not kept), so pooled packets stay sized by packet.
  void ShrinkCapacity(int32_t n);
  // Makes this packet a copy of `other` (its bytes and what was parsed or written of it), for
  // moving a small packet out of a large buffer. False, and nothing changed, when this buffer
  // cannot hold other's length.
  bool CopyFrom(const RTPPacket& other);

  uint8_t* GetData() { return data_.get(); }
  const uint8_t* GetData() const { return data_.get(); }
  int32_t GetCapacity() const { return capacity_; }
  int32_t GetLength() const { return length_; }
  // False (and nothing changed) unless 0 <= n <= capacity.
  bool SetLength(int32_t n);
  std::span<const uint8_t> GetBytes() const { return {data_.get(), static_cast<size_t>(length_)}; }

  // Valid after a successful ParseHeader.
  const RTPHeader& GetHeader() const { return header_; }
  RTPHeaderError GetHeaderError() const { return error_; }
  uint16_t GetSequenceNumber() const { return header_.sequenceNumber; }
  uint32_t GetTimestamp() const { return header_.timestamp; }
  bool GetMarker() const { return header_.marker; }
  uint8_t GetPayloadType() const { return header_.payloadType; }
  uint32_t GetSsrc() const { return header_.ssrc; }
  int32_t GetExtensionLength() const { return static_cast<int32_t>(header_.extensionLength); }
  std::span<const uint8_t> GetPayload() const {
    return {data_.get() + header_.payloadOffset, header_.payloadLength};
  }
  std::span<const uint8_t> GetExtensionBody() const {
    return {data_.get() + header_.extensionBodyOffset, header_.extensionBodyLength};
  }

  // The malformed-packet log lines are limited to one a second per process; tests start afresh.
  static void ResetLogRateLimitForTest();

  // Receive time in ms of the monotonic clock.
  void MarkReceived();
  void SetReceiveTimeMs(int64_t ms) { receiveTimeMs_ = ms; }
  int64_t GetReceiveTimeMs() const { return receiveTimeMs_; }
  // Milliseconds since MarkReceived.
  uint32_t GetAgeMs() const;

  // Set by the reader for a datagram; unknown otherwise.
  const RTPSender& GetSender() const { return sender_; }
  void SetSender(const RTPSender& sender) { sender_ = sender; }

  int32_t GetMediaMode() const { return mediaMode_; }
  void SetMediaMode(int32_t mode) { mediaMode_ = mode; }

  // Written by RTPBuffer: the 64-bit extended sequence number it ordered the packet by, the
  // presentation time in 100-ns units, and whether data was lost or the time line rebased
  // just before this packet.
  int64_t GetExtendedSequence() const { return extendedSequence_; }
  void SetExtendedSequence(int64_t e) { extendedSequence_ = e; }
  int64_t GetPresentationTime() const { return presentationTime_; }
  void SetPresentationTime(int64_t t) { presentationTime_ = t; }
  bool GetDiscontinuity() const { return discontinuity_; }
  void SetDiscontinuity(bool d) { discontinuity_ = d; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
  RTPHeader header_;
  RTPHeaderError error_ = RTPHeaderError::kTooShort;
  int32_t mediaMode_ = 0;
  RTPSender sender_;
  int64_t receiveTimeMs_ = 0;
  int64_t extendedSequence_ = 0;
  int64_t presentationTime_ = 0;
  bool discontinuity_ = false;
};
