#pragma once
// Turns the RTP packets of an MPEG-4 Visual elementary stream (RFC 3016) into frames: the
// payloads of one video object plane (VOP), with any headers sent before it (visual object
// sequence, visual object, video object layer, group of VOPs, user data), up to the packet with
// the marker bit, written straight into a buffer the caller supplies.
//
// A frame is whole or it is not delivered. Sequence numbers are tracked: a frame that lost a
// packet, or whose first packet is missing, is dropped, and so is a frame that does not fit the
// buffer; the next frame delivered is then marked as a discontinuity. A frame whose marker never
// came ends where the next one starts (a new timestamp, or a start code at the head of a packet
// once the frame holds a VOP): delivered when none of its packets is missing, else dropped.
//
// A frame is a key frame when its first VOP is an I-VOP, or, holding no VOP, when it starts with
// a visual object sequence, visual object, video object, video object layer or group of VOPs
// header. Output starts at the first key frame. Nothing is allocated per packet.
#include <cstddef>
#include <cstdint>
#include <span>

class RTPPacket;

struct MPEG4Frame {
  size_t size = 0;         // bytes written into the buffer
  int64_t time = 0;        // presentation time of its first packet, 100-ns units
  uint32_t timestamp = 0;  // RTP timestamp
  bool syncPoint = false;  // a key frame
  bool discontinuity = false;  // data was lost (or dropped) since the frame delivered last
};

struct MPEG4DepacketizerCounters {
  uint64_t packets = 0;        // given to Push
  uint64_t frames = 0;         // delivered
  uint64_t beforeStart = 0;    // frames dropped before the first key frame
  uint64_t lossEvents = 0;     // sequence gaps and discontinuities marked by the buffer
  uint64_t droppedFrames = 0;  // frames dropped: a packet missing, the head missing, or abandoned
  uint64_t oversizeFrames = 0;  // frames dropped because they did not fit the buffer
  uint64_t emptyPackets = 0;   // packets without payload
};

class MPEG4Depacketizer {
 public:
  enum class Result : uint8_t {
    kNeedMore,     // the packet was taken; the frame goes on
    kFrame,        // the packet was taken and completed the frame
    kFrameBefore,  // the frame was complete before this packet, which was not taken: push it
                   // again after the next BeginFrame
  };

  explicit MPEG4Depacketizer(int32_t logContext = 0);

  // Gives the buffer the next frame is written into. A frame still open in the previous buffer
  // is lost and marked so.
  void BeginFrame(std::span<uint8_t> out);
  // Takes a parsed packet (payload, sequence number, timestamp, marker, presentation time and
  // the buffer's discontinuity mark). After kFrame and kFrameBefore, GetFrame() describes the
  // frame in the buffer of the last BeginFrame.
  Result Push(const RTPPacket& packet);
  const MPEG4Frame& GetFrame() const { return frame_; }

  // Drops the open frame and forgets the previous sequence number, as after a flush or a new
  // play segment; the next frame is marked as a discontinuity. Keeps the started state.
  void Flush();

  bool IsStarted() const { return started_; }
  // A frame is being collected (or skipped to its end).
  bool IsFrameOpen() const { return open_; }
  const MPEG4DepacketizerCounters& GetCounters() const { return counters_; }
  // The size of the frame that did not fit last, and the buffer it did not fit.
  size_t LastOversizeNeeded() const { return oversizeNeeded_; }
  size_t LastOversizeCapacity() const { return oversizeCapacity_; }

 private:
  // Follows the start codes of the open frame's bytes until its first VOP's coding type is known.
  void Scan(const uint8_t* bytes, size_t size);
  void Open(uint32_t ts, int64_t time, bool head, uint8_t headCode);
  void Close();
  // The open frame is dropped: its remaining packets are skipped.
  void Damage();
  Result Complete(Result result);
  // The open frame ended: delivered (result) when whole and after the start, else dropped.
  Result End(Result result);
  void LogLoss();

  int32_t logContext_;
  std::span<uint8_t> out_;
  size_t size_ = 0;
  MPEG4Frame frame_;

  bool started_ = false;
  bool lost_ = true;       // data lost since the last delivered frame; the first frame is marked
  bool open_ = false;      // a frame is being collected (or skipped) for frameTs_
  bool skipping_ = false;  // the open frame is dropped; its remaining packets go too
  bool oversize_ = false;  // it is dropped because it does not fit
  size_t needed_ = 0;      // bytes of the open frame, also those not written
  uint32_t frameTs_ = 0;
  int64_t frameTime_ = 0;
  uint8_t headCode_ = 0;   // the start code value the frame begins with
  bool head_ = false;      // the frame begins with a start code
  // Start-code scan of the open frame.
  uint8_t zeros_ = 0;        // zero bytes just seen (up to 2)
  bool afterPrefix_ = false;  // 00 00 01 just seen: the next byte is a start code value
  bool wantVopType_ = false;  // 00 00 01 B6 just seen: the next byte holds the coding type
  bool hasVop_ = false;
  bool vopTypeKnown_ = false;
  uint8_t vopType_ = 0;      // vop_coding_type of the first VOP: 0 I, 1 P, 2 B, 3 S
  bool havePrevious_ = false;
  uint16_t previousSeq_ = 0;
  size_t oversizeNeeded_ = 0;
  size_t oversizeCapacity_ = 0;
  MPEG4DepacketizerCounters counters_;
};
