#pragma once
// The decoder configuration of an MPEG-4 Visual stream ("config=" of the session description:
// visual object sequence, visual object and video object layer headers), read as far as the
// picture size: the layer's pixel aspect ratio, shape, time base and size. Every field is read
// through a bounded BitReader, so a truncated or hostile configuration fails cleanly; user data
// between the headers is skipped up to the next start code.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/BitReader.h"

struct VideoHeader;

enum class MPEG4VolError : uint8_t {
  kNone = 0,
  kNoVisualObjectSequence,  // does not start with a visual object sequence start code
  kNoVisualObject,          // no visual object start code after it
  kVisualObjectType,        // a visual object that is not video
  kNoVideoObject,           // no video object start code
  kNoVideoObjectLayer,      // no video object layer start code
  kTruncated,               // ends before the fields that are read
  kOutOfRange,              // a value the standard forbids (a time resolution of 0)
};
// The log line of an error: "Could not find Visual Object Sequence Header", ...
const char* MPEG4VolErrorText(MPEG4VolError error);

// video_object_layer_shape
enum MPEG4Shape : uint8_t { kShapeRectangular = 0, kShapeBinary = 1, kShapeBinaryOnly = 2, kShapeGrayscale = 3 };

struct MPEG4Vol {
  uint8_t profileAndLevel = 0;  // profile_and_level_indication of the sequence
  uint8_t visualObjectVerid = 1;
  uint8_t videoObjectTypeIndication = 0;
  uint8_t layerVerid = 1;  // video_object_layer_verid, else the visual object's
  uint8_t aspectRatioInfo = 0;
  // Pixel aspect ratio; 1:1 for aspect_ratio_info 0, reserved values and a 0 in the extended pair.
  uint16_t aspectWidth = 1;
  uint16_t aspectHeight = 1;
  uint8_t shape = kShapeRectangular;
  uint16_t timeIncrementResolution = 0;
  uint8_t timeIncrementBits = 0;  // bits of vop_time_increment: those of resolution - 1, at least 1
  bool fixedVopRate = false;
  uint32_t fixedVopTimeIncrement = 0;
  // Only for a rectangular layer; 0 otherwise.
  int32_t width = 0;
  int32_t height = 0;
};

class MPEG4HeaderParser {
 public:
  // Returns false and logs the reason ("Could not find ..." at the error marker) when the
  // configuration does not hold a video object layer header. aspect_ratio_info 0 logs
  // "Invalid aspect_rate_info!" and gives 1:1.
  bool Parse(std::span<const uint8_t> config);
  // The same without a log line.
  MPEG4VolError ParseQuietly(std::span<const uint8_t> config);

  const MPEG4Vol& Vol() const { return vol_; }
  MPEG4VolError Error() const { return error_; }
  // Bits read by the last parse: never more than the configuration holds.
  size_t BitsRead() const { return bits_.BitPosition(); }

 private:
  MPEG4VolError Run();
  // After a header, at a byte boundary: skips user data (00 00 01 B2 ...) up to the next start
  // code, and reads that start code's value; false when there is none.
  bool NextStartCode(uint8_t& code);

  std::span<const uint8_t> data_;
  BitReader bits_;
  MPEG4Vol vol_;
  MPEG4VolError error_ = MPEG4VolError::kNone;
};

// The session description's picture-size hook: width and height of a rectangular layer and the
// pixel aspect ratio (profile, level and the two header values stay 0).
bool ParseMPEG4VideoHeader(std::span<const uint8_t> config, VideoHeader& out);
