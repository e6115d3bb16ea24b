#pragma once
// Turns the RTP packets of a Motion JPEG stream (RFC 2435) into complete baseline JPEG images,
// written straight into a buffer the caller supplies: the header built from the frame's first
// packet (JPEGHeader), then the scan data of every fragment, then an EOI when the sender left it
// out.
//
// A frame goes out only whole: its fragments must join up from offset 0 without a gap, in one
// run of sequence numbers and with the first packet's timestamp, type, Q and size, up to the
// packet with the marker bit. Anything else drops the frame, and the next one delivered is
// marked as a discontinuity: a JPEG with a hole does not decode. The quantization tables are
// those of the frame's first packet: from Q below 128, in band for Q 128 to 255, or for Q 128 to
// 254 without tables in the packet the ones that Q last brought (kept per Q value). Types 0 and
// 1 are read, and 64 and 65 with their restart interval. Nothing is allocated per packet.
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/JPEGHeader.h"
#include "rtp/RTPSupport.h"

class RTPPacket;

// The fields of an RTP/JPEG payload's headers, and where the scan data starts.
struct MJPEGPayloadHeader {
  uint8_t typeSpecific = 0;
  uint32_t fragmentOffset = 0;
  uint8_t type = 0;        // as sent: 0, 1, 64 or 65
  uint8_t q = 0;
  uint8_t width8 = 0;      // width / 8; 0 above 2040
  uint8_t height8 = 0;
  uint16_t restartInterval = 0;  // types 64 and 65
  uint16_t restartField = 0;     // F, L and the restart count
  bool quantHeader = false;      // a quantization table header (Q 128 and above, offset 0)
  uint8_t precision = 0;
  uint16_t quantLength = 0;
  std::span<const uint8_t> quantTables;  // quantLength bytes
  std::span<const uint8_t> scan;         // the rest of the payload, never empty
};

enum class MJPEGHeaderError : uint8_t {
  kNone = 0,
  kEmpty,            // no payload
  kTooShort,         // not even the 8-byte main header and one byte of scan data
  kUnsupportedType,  // a type other than 0, 1, 64 and 65
  kRestartHeader,    // the restart marker header does not fit
  kQuantHeader,      // the quantization table header does not fit
  kQuantPastEnd,     // its length runs past the payload
  kPrecision,        // 16-bit tables
  kQuantLength,      // a length other than 0, 64 (one table for all) or 128
  kNoScanData,       // nothing after the headers
};
const char* MJPEGHeaderErrorText(MJPEGHeaderError error);

// Pure: reads only `payload`, and checks every length against the bytes present.
MJPEGHeaderError ParseMJPEGPayloadHeader(std::span<const uint8_t> payload, MJPEGPayloadHeader& header);

struct MJPEGFrame {
  size_t size = 0;        // bytes in the buffer; kOversize: the bytes the whole image needed
  int64_t time = 0;       // presentation time of its packets
  uint32_t timestamp = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  bool discontinuity = false;  // data was lost (or a frame dropped) since the last delivered
};

struct MJPEGDepacketizerCounters {
  uint64_t packets = 0;         // given to Push
  uint64_t frames = 0;          // delivered
  uint64_t malformed = 0;       // payloads that did not parse
  uint64_t unsupported = 0;     // types and table precisions not read
  uint64_t lossEvents = 0;      // sequence gaps, offsets that do not join up, lost starts and ends
  uint64_t droppedFrames = 0;   // frames begun and not delivered (loss, no tables, no size)
  uint64_t oversizeFrames = 0;  // frames that did not fit the buffer
  uint64_t missingTables = 0;   // Q 128 to 254 without tables before any came for that Q
  uint64_t appendedEoi = 0;     // frames whose scan data ended without EOI
  uint64_t leftOutSegments = 0; // extension segments unusable or too large for the header
};

class MJPEGDepacketizer {
 public:
  enum class Result : uint8_t {
    kNeedMore,  // the packet was taken; no frame is complete
    kFrame,     // the packet completed a frame: GetFrame() describes it, in the buffer
    kOversize,  // the packet ended a frame too large for the buffer; it was dropped
  };

  explicit MJPEGDepacketizer(int32_t logContext = 0);

  // The picture size of the session description (0 when it gave none): used where the packets
  // give 0 (above 2040), and instead of the packets' multiple of 8 when it rounds up to that.
  void SetDescriptionSize(int32_t width, int32_t height);

  // The buffer the next frame is written into. A frame still open in the previous buffer is
  // lost, and the next one is marked.
  void BeginFrame(std::span<uint8_t> out);
  // Takes a parsed packet (payload, extension, sequence number, timestamp, marker, presentation
  // time and the buffer's discontinuity mark).
  Result Push(const RTPPacket& packet);
  const MJPEGFrame& GetFrame() const { return frame_; }

  // Drops the open frame and forgets the previous sequence number (a flush, a new segment);
  // the next frame is marked as a discontinuity. Keeps the cached tables.
  void Flush();

  // The JFIF densities of the APP0 segment the last delivered frame's header held; false when
  // it held none.
  bool GetPixelAspect(uint16_t& x, uint16_t& y) const;
  const MJPEGDepacketizerCounters& GetCounters() const { return counters_; }

 private:
  void StartFrame(const RTPPacket& packet, const MJPEGPayloadHeader& h);
  bool FrameTables(const MJPEGPayloadHeader& h, jpeg::QuantTables& tables);
  bool FrameSize(const MJPEGPayloadHeader& h, const jpeg::ExtensionSegments& e, uint16_t& width, uint16_t& height);
  // The open frame lost a part: it is dropped, and whatever else of it arrives with it.
  void Damage();
  void Append(std::span<const uint8_t> bytes);
  Result Finish();
  void CloseFrame();
  // A peer can trigger the log lines once per packet: each kind at most once a second.
  static bool Allow(rtp::LogRateLimit& limit);

  int32_t logContext_;
  int32_t descriptionWidth_ = 0;
  int32_t descriptionHeight_ = 0;
  std::span<uint8_t> out_;
  size_t size_ = 0;
  MJPEGFrame frame_;

  bool lost_ = true;       // data lost since the last delivered frame
  bool open_ = false;      // a frame began (with its first packet) and has not ended
  bool skipping_ = false;  // the open frame is dropped; the rest of it goes too
  bool oversize_ = false;  // the open frame does not fit; its bytes are only counted
  size_t needed_ = 0;      // bytes the open frame needs, header included
  uint16_t tail_ = 0;      // the last two bytes collected
  uint32_t expectedOffset_ = 0;
  uint32_t frameTs_ = 0;
  int64_t frameTime_ = 0;
  uint8_t frameType_ = 0;
  uint8_t frameQ_ = 0;
  uint8_t frameWidth8_ = 0;
  uint8_t frameHeight8_ = 0;
  uint16_t frameWidth_ = 0;
  uint16_t frameHeight_ = 0;
  uint32_t frameAspect_ = 0;  // x | y << 16 of the open frame's APP0; 0 for none
  uint32_t aspect_ = 0;       // the same of the last delivered frame
  bool havePrevious_ = false;
  uint16_t previousSeq_ = 0;

  // Tables from Q below 128 for the Q they were made for.
  int lastQ_ = -1;
  jpeg::QuantTables qTables_;
  // In-band tables of Q 128 to 254, which a sender need not repeat.
  std::array<jpeg::QuantTables, 127> cache_{};
  std::bitset<127> cached_;

  std::array<uint8_t, jpeg::kMaxHeader> header_{};

  bool loggedPrecision_ = false;
  bool loggedLeftOut_ = false;
  MJPEGDepacketizerCounters counters_;
  rtp::LogRateLimit lossLog_;       // fragments missing
  rtp::LogRateLimit startLog_;      // a frame's first fragment missing
  rtp::LogRateLimit frameLog_;      // whole frames missing
  rtp::LogRateLimit malformedLog_;  // payloads that do not parse
  rtp::LogRateLimit tablesLog_;     // frames without usable tables or size
};
