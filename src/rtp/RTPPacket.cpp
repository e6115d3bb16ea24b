/*
 * Turns the bytes a reader delivered into a checked RTP packet. FinishRead takes the reader's
 * result, sets the length and runs ParseHeader, which has ParseRTPHeader turn the header's counts
 * into offsets that fit the bytes given; consumers slice the buffer by them. Growing or shrinking
 * swaps in a new buffer and sets the length to 0, so the packet must be filled again. All packets
 * share the log limits.
 */
#include "rtp/RTPPacket.h"

#include <cstring>
#include <limits>

#include "log/Log.h"
#include "rtp/AllocationGate.h"
#include "rtp/RTPSupport.h"

namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Malformed packets come at the peer's rate; one line a second is enough to see them.
rtp::LogRateLimit g_reasonLimit;
// The failure line has its own limit because a bad packet logs its reason first, and under a
// shared limit that line would use up this one's turn.
rtp::LogRateLimit g_failedLimit;
rtp::LogRateLimit g_noMemoryLimit;

void LogMalformed(rtp::LogRateLimit& limit, const char* text) {
  uint64_t suppressed = 0;
  if (!limit.Allow(suppressed)) return;
  if (suppressed == 0) {
    TQLOG_ERROR(0, "", "%s", text);
  } else {
    TQLOG_ERROR(0, "", "%s (%llu similar lines suppressed)", text, static_cast<unsigned long long>(suppressed));
  }
}

}  // namespace

RTPHeaderError ParseRTPHeader(std::span<const uint8_t> bytes, RTPHeader& header) {
  // A reused packet still holds its previous header; clearing it keeps an old extension or padding
  // length out of a packet that has none.
  header = RTPHeader{};
  const size_t size = bytes.size();
  if (size < 12) return RTPHeaderError::kTooShort;
  const uint8_t* p = bytes.data();
  if ((p[0] >> 6) != 2) return RTPHeaderError::kBadVersion;
  header.padding = (p[0] & 0x20) != 0;
  header.extension = (p[0] & 0x10) != 0;
  header.csrcCount = p[0] & 0x0F;
  header.marker = (p[1] & 0x80) != 0;
  header.payloadType = p[1] & 0x7F;
  header.sequenceNumber = Be16(p + 2);
  header.timestamp = Be32(p + 4);
  header.ssrc = Be32(p + 8);

  // Each CSRC takes 4 bytes, so a count of 2 puts the offset at 20 and the largest count, 15, at
  // 72.
  size_t offset = 12 + 4 * size_t{header.csrcCount};
  if (offset > size) return RTPHeaderError::kCsrcPastEnd;
  if (header.extension) {
    // The test above leaves offset at or below size, so this unsigned subtraction cannot wrap.
    if (size - offset < 4) return RTPHeaderError::kExtensionPastEnd;
    header.extensionProfile = Be16(p + offset);
    // The length field counts 32-bit words after the 4-byte extension header: 3 means a 12-byte
    // body and an extensionLength of 16, and 0 is a valid empty body.
    const size_t body = 4 * size_t{Be16(p + offset + 2)};
    if (size - offset - 4 < body) return RTPHeaderError::kExtensionPastEnd;
    header.extensionLength = static_cast<uint32_t>(4 + body);
    header.extensionBodyOffset = static_cast<uint32_t>(offset + 4);
    header.extensionBodyLength = static_cast<uint32_t>(body);
    offset += 4 + body;
  }
  size_t end = size;
  if (header.padding) {
    // The last byte is the pad count and counts itself, so 0 is invalid. With size 172, offset 12
    // and a count of 4 the payload is 156 bytes. When the header fills the packet this is a header
    // byte, but size - offset is then 0 and the two tests reject whatever it holds.
    const size_t pad = p[size - 1];
    if (pad == 0 || pad > size - offset) return RTPHeaderError::kBadPadding;
    header.paddingLength = static_cast<uint32_t>(pad);
    end -= pad;
  }
  header.payloadOffset = static_cast<uint32_t>(offset);
  header.payloadLength = static_cast<uint32_t>(end - offset);
  return RTPHeaderError::kNone;
}

const char* RTPHeaderErrorText(RTPHeaderError error) {
  switch (error) {
    case RTPHeaderError::kNone:
      return "RTP header valid";
    case RTPHeaderError::kTooShort:
      return "RTP packet size too small";
    case RTPHeaderError::kBadVersion:
      return "RTP version number is not 2";
    case RTPHeaderError::kCsrcPastEnd:
      return "RTP CSRC list runs past the end of the packet";
    case RTPHeaderError::kExtensionPastEnd:
      return "RTP header extension runs past the end of the packet";
    case RTPHeaderError::kBadPadding:
      return "RTP padding length is invalid";
  }
  return "RTP header invalid";
}

RTPPacket::RTPPacket(int32_t capacity) { EnsureCapacity(capacity); }

int32_t RTPPacket::EnsureCapacity(int32_t n) {
  // capacity_ is never negative, so a negative n also returns here, before the cast to size_t. A
  // buffer already large enough keeps its bytes and length.
  if (n <= capacity_) return capacity_;
  // The old buffer stays when the new one cannot be had; the caller sees a capacity below n.
  if (auto grown = rtp::TryAllocateBytes(static_cast<size_t>(n))) {
    data_ = std::move(grown);
    capacity_ = n;
    length_ = 0;
  }
  return capacity_;
}

bool RTPPacket::Assign(const uint8_t* bytes, int32_t n) {
  if (n < 0) return false;
  if (EnsureCapacity(n) < n) {
    uint64_t suppressed = 0;
    if (g_noMemoryLimit.Allow(suppressed)) {
      TQLOG_ERROR(0, "", "RTP packet of %d bytes dropped: its buffer of %d bytes could not grow (%llu more)",
                  static_cast<int>(n), static_cast<int>(capacity_), static_cast<unsigned long long>(suppressed));
    }
    return false;
  }
  // For n of 0 either pointer may be null, which memcpy does not allow even for zero bytes.
  if (n > 0) std::memcpy(data_.get(), bytes, static_cast<size_t>(n));
  length_ = n;
  return true;
}

void RTPPacket::ShrinkCapacity(int32_t n) {
  if (n < 0 || capacity_ <= n) return;
  // Keeping the larger buffer when the smaller cannot be had is harmless.
  if (auto smaller = rtp::TryAllocateBytes(static_cast<size_t>(n))) {
    data_ = std::move(smaller);
    capacity_ = n;
    length_ = 0;
  }
}

bool RTPPacket::CopyFrom(const RTPPacket& other) {
  // Tested before the first write, so a refusal changes nothing. The copied header_ needs no
  // adjusting, since its offsets count from the first byte.
  if (other.length_ > capacity_) return false;
  if (other.length_ > 0) std::memcpy(data_.get(), other.data_.get(), static_cast<size_t>(other.length_));
  length_ = other.length_;
  header_ = other.header_;
  error_ = other.error_;
  mediaMode_ = other.mediaMode_;
  sender_ = other.sender_;
  receiveTimeMs_ = other.receiveTimeMs_;
  extendedSequence_ = other.extendedSequence_;
  presentationTime_ = other.presentationTime_;
  discontinuity_ = other.discontinuity_;
  return true;
}

bool RTPPacket::SetLength(int32_t n) {
  if (n < 0 || n > capacity_) return false;
  length_ = n;
  return true;
}

bool RTPPacket::ParseHeader() {
  extendedSequence_ = 0;
  presentationTime_ = 0;
  discontinuity_ = false;
  error_ = ParseRTPHeader(GetBytes(), header_);
  if (error_ == RTPHeaderError::kNone) return true;
  LogMalformed(g_reasonLimit, RTPHeaderErrorText(error_));
  return false;
}

int32_t RTPPacket::FinishRead(int32_t result, int32_t reportedMode) {
  if (result == kReadNoMemory) {
    // The mode is stored even for a dropped packet, because RTPReadThread::Process uses it to find
    // the source that counts the loss.
    mediaMode_ = reportedMode;
    length_ = 0;
    return result;
  }
  if (result < 1) return result;
  MarkReceived();
  mediaMode_ = reportedMode;
  // capacity_ is read again here because the reader may have grown the buffer, so a count above
  // the capacity first offered can still be right.
  if (result > capacity_) {
    // A reader that reports more than it could have written; nothing past the buffer is read.
    length_ = 0;
    error_ = RTPHeaderError::kTooShort;
    LogMalformed(g_failedLimit, "RTP packet length exceeds its buffer");
    return kReadMalformed;
  }
  length_ = result;
  if (!ParseHeader()) {
    LogMalformed(g_failedLimit, "Parsing RTP header failed");
    return kReadMalformed;
  }
  return result;
}

void RTPPacket::ResetLogRateLimitForTest() {
  g_reasonLimit.Reset();
  g_failedLimit.Reset();
  g_noMemoryLimit.Reset();
}

void RTPPacket::MarkReceived() { receiveTimeMs_ = rtp::NowMs(); }

RTPSender RTPSender::FromSockaddr(const sockaddr* address, socklen_t length) {
  RTPSender sender;
  if (address == nullptr) return sender;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    // Bytes 0 to 9 are already zero, which with these two makes the IPv4-mapped form. The address
    // stays in network order; only the port is converted.
    sender.address[10] = 0xFF;
    sender.address[11] = 0xFF;
    std::memcpy(sender.address.data() + 12, &v4->sin_addr, 4);
    sender.port = ntohs(v4->sin_port);
    sender.known = true;
  } else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(sender.address.data(), &v6->sin6_addr, 16);
    sender.port = ntohs(v6->sin6_port);
    sender.known = true;
  }
  return sender;
}

uint32_t RTPPacket::GetAgeMs() const {
  const int64_t age = rtp::NowMs() - receiveTimeMs_;
  // A receive time ahead of the clock gives 0, and an age beyond 32 bits stays at the maximum,
  // where a bare cast would turn 4294967296 into 0.
  if (age <= 0) return 0;
  if (age > int64_t{std::numeric_limits<uint32_t>::max()}) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(age);
}
