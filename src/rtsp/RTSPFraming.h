#pragma once
// Splitting the byte stream of an RTSP control connection into items: responses, requests from
// the server, "$" frames of interleaved RTP/RTCP, and bytes to skip. Pure: the caller owns the
// bytes and the I/O.
#include <cstddef>
#include <cstdint>
#include <span>

namespace rtsp {

struct FramingLimits {
  size_t maxLineBytes = 8 * 1024;      // request line of a server request
  size_t maxHeaderBytes = 64 * 1024;   // start line and headers, blank line included
  size_t maxBodyBytes = 4 * 1024 * 1024;
};

enum class ItemKind { kNeedMore, kResponse, kRequest, kFrame, kSkip, kError };
enum class FramingError { kNone, kHeaderTooLarge, kBodyTooLarge, kBadContentLength };

struct ScanResult {
  ItemKind kind = ItemKind::kNeedMore;
  // kResponse, kRequest: the whole message, body included. kFrame: the four header bytes.
  // kSkip: the bytes to drop; may be more than are buffered (the rest is still to come).
  size_t length = 0;
  size_t headerLength = 0;  // messages: up to and including the blank line
  uint8_t channel = 0;      // kFrame
  uint16_t frameLength = 0;
  FramingError error = FramingError::kNone;
  // kNeedMore: hand back as `resume` once more bytes follow the same head; saves rescanning.
  size_t resumeAt = 0;
};

// Classifies the item at the head of `bytes`. `echoLength` is the length of the last RTCP
// packet this session sent: a server echoing it (0x81 0xC9 0x00 0x07, unframed) is passed over
// when 4 < echoLength <= 65535.
ScanResult ScanMessage(std::span<const uint8_t> bytes, const FramingLimits& limits, int32_t echoLength = 0,
                       size_t resume = 0);

const char* FramingErrorText(FramingError error);

}  // namespace rtsp
