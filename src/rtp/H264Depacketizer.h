#pragma once
// Turns the RTP packets of an H.264 stream (single NAL units, STAP-A and FU-A) into access
// units in the Annex B byte stream format, written straight into a buffer the caller supplies.
//
// Output starts at the first IDR slice; the latest sequence and picture parameter sets (from
// the session description or in band, the latest winning) lead the first access unit
// delivered, so sets sent just before that picture are not lost. An access unit ends at the
// RTP marker bit or when the timestamp changes. An access unit that lost packets (or holds a
// malformed or unsupported one) keeps what arrived of it: its whole NAL units, and a slice
// that lost its tail (an FU-A cut short) up to the loss; a broken NAL unit of another kind, and
// fragments whose start was lost, are left out. Such a unit is marked damaged, and dropped only
// when no slice is left. What to do with damaged units is the media source's loss policy. An
// access unit that outgrows the buffer is dropped at once: the rest of its packets are skipped
// as they come, and the next access unit delivered is marked as a discontinuity.
// Nothing is allocated per packet.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class RTPPacket;

struct H264AccessUnit {
  size_t size = 0;         // bytes written into the buffer
  int64_t time = 0;        // presentation time of its packets, 100-ns units
  uint32_t timestamp = 0;  // RTP timestamp
  bool syncPoint = false;  // holds an IDR picture
  bool damaged = false;    // part of it was lost: a slice cut short or left out
  bool discontinuity = false;  // data was lost since the previous access unit, or in this one
};

struct H264DepacketizerCounters {
  uint64_t packets = 0;          // given to Push
  uint64_t units = 0;            // access units completed
  uint64_t beforeStart = 0;      // packets dropped before the first IDR picture
  uint64_t lossEvents = 0;       // sequence gaps, orphaned and cut-short fragments
  uint64_t malformed = 0;        // empty, short or inconsistent payloads
  uint64_t unsupported = 0;      // STAP-B, MTAP and FU-B packets
  uint64_t damagedUnits = 0;     // access units delivered with a part missing
  uint64_t cutNals = 0;          // slices that lost their tail, kept up to the loss
  uint64_t droppedUnits = 0;     // access units dropped: no slice of them left, or abandoned
  uint64_t oversizeUnits = 0;    // access units dropped as they outgrew the buffer
};

class H264Depacketizer {
 public:
  enum class Result : uint8_t {
    kNeedMore,    // the packet was taken; the access unit goes on
    kUnit,        // the packet was taken and completed the access unit
    kUnitBefore,  // the access unit was complete before this packet, which was not taken:
                  // push it again after the next BeginUnit
  };

  // startCodeLength: 3 (00 00 01) or 4 (00 00 00 01) bytes before each NAL unit.
  explicit H264Depacketizer(int32_t logContext = 0, int startCodeLength = 3);

  // The decoder configuration of the session description: 16-bit big-endian length and
  // parameter set, repeated. Sets whose length runs past the end are ignored.
  void SetSdpConfig(std::span<const uint8_t> config);

  // Gives the buffer the next access unit is written into. An access unit still open in the
  // previous buffer is lost and marked so.
  void BeginUnit(std::span<uint8_t> out);
  // Takes a parsed packet (payload, sequence number, timestamp, marker, presentation time and
  // the buffer's discontinuity mark). After kUnit and kUnitBefore, GetUnit() describes the
  // access unit in the buffer of the last BeginUnit.
  Result Push(const RTPPacket& packet);
  const H264AccessUnit& GetUnit() const { return unit_; }

  // Drops the open access unit and forgets the previous sequence number, as after a flush or a
  // new play segment; the next access unit is marked as a discontinuity. Keeps the parameter
  // sets and the started state.
  void Flush();

  // 00 00 01 SPS 00 00 01 PPS of the latest parameter sets. False (size 0) when there are none
  // or they do not fit.
  bool WriteConfig(std::span<uint8_t> out, size_t& size) const;
  // The latest parameter sets, NAL header included; empty when none was seen.
  std::span<const uint8_t> GetSps() const { return sps_; }
  std::span<const uint8_t> GetPps() const { return pps_; }
  // Counts changes of the stored parameter sets, so a holder re-reads the picture size only then.
  uint32_t GetParameterSetGeneration() const { return generation_; }

  bool IsStarted() const { return started_; }
  const H264DepacketizerCounters& GetCounters() const { return counters_; }

 private:
  bool AcceptNal(const uint8_t* nal, size_t size, uint32_t ts, int64_t time);
  // Writes one NAL unit (or the start of a fragmented one) into the access unit; false when it
  // was not written (before the first IDR, skipped, or dropped).
  bool StartNal(uint8_t header, const uint8_t* body, size_t bodySize, uint32_t ts, int64_t time);
  bool AppendNal(uint8_t header, const uint8_t* body, size_t bodySize);
  bool Append(const uint8_t* bytes, size_t size);
  void StoreParameterSet(uint8_t type, const uint8_t* nal, size_t size);
  // Packets of the open access unit are missing here: it is damaged, and an open fragmented
  // NAL unit ends at the loss (a slice is kept up to it, anything else left out). Between
  // access units, the next one is marked instead.
  void Lose();
  void CutFragment();
  // The previous buffer was given up with the access unit in it: the rest of it is skipped.
  void Abandon();
  void CloseUnit();
  // The open access unit is complete: kept (result) unless it is damaged with no slice left.
  bool Deliverable() const { return !damaged_ || keptSlices_ > 0; }
  void DropUnit();
  Result Complete(Result result);
  void LogLoss();
  void LogMalformed(const char* what);

  int32_t logContext_;
  int startCodeLength_;
  std::span<uint8_t> out_;
  size_t size_ = 0;
  H264AccessUnit unit_;

  bool started_ = false;
  bool lost_ = false;      // data lost since the last delivered access unit
  bool open_ = false;      // an access unit is being collected (or skipped) for unitTs_
  bool skipping_ = false;  // the open access unit was abandoned; its remaining packets go too
  bool afterGap_ = false;  // packets were lost just before the next access unit
  bool fragment_ = false;  // an FU-A NAL unit is open
  bool dropFragments_ = false;  // fragments of a NAL unit cut short or without its start go
  bool damaged_ = false;   // the open access unit lost a part
  bool key_ = false;
  bool slice_ = false;  // the open access unit holds a slice
  bool nalIsSlice_ = false;  // the NAL unit written last is a slice
  bool unitSets_ = false;    // the open access unit holds parameter sets
  uint32_t keptSlices_ = 0;
  size_t nalStart_ = 0;      // where the NAL unit written last begins
  bool prependSets_ = false;  // the first access unit delivered starts with the stored parameter sets
  uint32_t unitTs_ = 0;
  int64_t unitTime_ = 0;
  bool havePrevious_ = false;
  uint16_t previousSeq_ = 0;
  bool gapCharged_ = false;  // the gap before this packet damaged the access unit before it
  uint16_t gapChargedSeq_ = 0;
  bool loggedUnsupported_ = false;

  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  uint32_t generation_ = 0;
  H264DepacketizerCounters counters_;
};
