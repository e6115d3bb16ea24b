/*
 * Walks an MPEG-4 Visual configuration from the sequence start code to the picture size of the
 * video object layer and records what it reads in vol_. Run alternates between two views of the
 * same bytes: fields come from the bit reader bits_, while NextStartCode searches data_ by bytes
 * and then moves bits_ to the place it found. ParseQuietly resets all of this state before each
 * Run, so a parser can be used again. Parse adds the log line, and ParseMPEG4VideoHeader copies
 * the size and aspect ratio out.
 */
#include "rtp/MPEG4HeaderParser.h"

#include "log/Log.h"
#include "net/SessionManager.h"

namespace {

constexpr char kLabel[] = "MPEG4HeaderParser::Parse";

constexpr uint8_t kVisualObjectSequence = 0xB0;
constexpr uint8_t kUserData = 0xB2;
constexpr uint8_t kVisualObject = 0xB5;
constexpr uint8_t kVideoObjectLast = 0x1F;
constexpr uint8_t kVideoObjectLayerFirst = 0x20;
constexpr uint8_t kVideoObjectLayerLast = 0x2F;
constexpr uint32_t kVisualObjectTypeVideo = 1;
constexpr uint32_t kAspectExtended = 15;
constexpr int kVbvParameterBits = 79;

struct Ratio {
  uint16_t w, h;
};
// Pixel aspect ratios of aspect_ratio_info 1 to 5.
constexpr Ratio kAspect[] = {{1, 1}, {12, 11}, {10, 11}, {16, 11}, {40, 33}};

// Bits needed for value (at least 1).
uint8_t BitsFor(uint32_t value) {
  // Counts up until the shift clears value: 29 gives 5, and both 0 and 1 give 1. The bound of 32
  // keeps the shift below the width of the type, where it would be undefined.
  uint8_t n = 1;
  while (n < 32 && (value >> n) != 0) ++n;
  return n;
}

}  // namespace

const char* MPEG4VolErrorText(MPEG4VolError error) {
  // There is no default case, so a compiler that checks enum switches can point out a new error
  // without a text.
  switch (error) {
    case MPEG4VolError::kNone:
      return "no error";
    case MPEG4VolError::kNoVisualObjectSequence:
      return "Could not find Visual Object Sequence Header";
    case MPEG4VolError::kNoVisualObject:
      return "Could not find Visual Object Start Code";
    case MPEG4VolError::kVisualObjectType:
      return "Could not handle current Visual Object Type";
    case MPEG4VolError::kNoVideoObject:
      return "Could not find Video Object Start Code";
    case MPEG4VolError::kNoVideoObjectLayer:
      return "Could not find Video Object Layer Start Code";
    case MPEG4VolError::kTruncated:
      return "Video Object Layer header truncated";
    case MPEG4VolError::kOutOfRange:
      return "Video Object Layer header value out of range";
  }
  return "unknown error";
}

// Leaves the reader just behind the code byte, at the header's first field. With 41 bits read, (41
// + 7) / 8 starts the search at byte 6, past the partly read byte 5. A false result may come with
// code already overwritten, so callers test the result first.
bool MPEG4HeaderParser::NextStartCode(uint8_t& code) {
  // The position only moves forward, to whole bytes; the reader keeps the bounds.
  size_t at = (bits_.BitPosition() + 7) / 8;
  const size_t size = data_.size();
  for (;;) {
    while (at + 4 <= size && !(data_[at] == 0 && data_[at + 1] == 0 && data_[at + 2] == 1)) ++at;
    // A prefix at the very end without its code byte does not count as a start code.
    if (at + 4 > size) return false;
    code = data_[at + 3];
    at += 4;
    if (code != kUserData) break;
  }
  // For a start code at byte 5 with the reader at bit 40, at is now 9 and 72 - 40 = 32 bits are
  // skipped.
  bits_.SkipBits(at * 8 - bits_.BitPosition());
  return !bits_.Failed();
}

MPEG4VolError MPEG4HeaderParser::Run() {
  BitReader& br = bits_;
  // The sequence header is not searched for: it has to be the first four bytes.
  if (br.ReadBits(32) != (0x00000100u | kVisualObjectSequence)) {
    return br.Failed() ? MPEG4VolError::kTruncated : MPEG4VolError::kNoVisualObjectSequence;
  }
  vol_.profileAndLevel = static_cast<uint8_t>(br.ReadBits(8));
  if (br.Failed()) return MPEG4VolError::kTruncated;

  uint8_t code = 0;
  if (!NextStartCode(code) || code != kVisualObject) return MPEG4VolError::kNoVisualObject;
  if (br.ReadBit()) {  // is_visual_object_identifier
    vol_.visualObjectVerid = static_cast<uint8_t>(br.ReadBits(4));
    br.SkipBits(3);  // visual_object_priority
  }
  const uint32_t type = br.ReadBits(4);
  // Checked before the type is judged, so that a configuration that ends here is reported as
  // truncated and not as a foreign object type.
  if (br.Failed()) return MPEG4VolError::kTruncated;
  if (type != kVisualObjectTypeVideo) return MPEG4VolError::kVisualObjectType;
  if (br.ReadBit()) {  // video_signal_type
    br.SkipBits(3 + 1);             // video_format, video_range
    if (br.ReadBit()) br.SkipBits(24);  // colour_description
  }
  if (br.Failed()) return MPEG4VolError::kTruncated;

  if (!NextStartCode(code) || code > kVideoObjectLast) return MPEG4VolError::kNoVideoObject;
  if (!NextStartCode(code) || code < kVideoObjectLayerFirst || code > kVideoObjectLayerLast) {
    return MPEG4VolError::kNoVideoObjectLayer;
  }

  br.SkipBits(1);  // random_accessible_vol
  vol_.videoObjectTypeIndication = static_cast<uint8_t>(br.ReadBits(8));
  vol_.layerVerid = vol_.visualObjectVerid;
  if (br.ReadBit()) {  // is_object_layer_identifier
    vol_.layerVerid = static_cast<uint8_t>(br.ReadBits(4));
    br.SkipBits(3);  // video_object_layer_priority
  }
  vol_.aspectRatioInfo = static_cast<uint8_t>(br.ReadBits(4));
  // Both bytes are consumed even if one is 0; otherwise the fields behind them would be read from
  // the wrong place.
  if (vol_.aspectRatioInfo == kAspectExtended) {
    const uint32_t w = br.ReadBits(8), h = br.ReadBits(8);
    if (w != 0 && h != 0) {
      vol_.aspectWidth = static_cast<uint16_t>(w);
      vol_.aspectHeight = static_cast<uint16_t>(h);
    }
  } else if (vol_.aspectRatioInfo >= 1 && vol_.aspectRatioInfo <= 5) {
    // The table starts at aspect_ratio_info 1, so 2 picks kAspect[1], which is 12:11.
    vol_.aspectWidth = kAspect[vol_.aspectRatioInfo - 1].w;
    vol_.aspectHeight = kAspect[vol_.aspectRatioInfo - 1].h;
  }
  if (br.ReadBit()) {  // vol_control_parameters
    br.SkipBits(2 + 1);  // chroma_format, low_delay
    if (br.ReadBit()) br.SkipBits(kVbvParameterBits);
  }
  vol_.shape = static_cast<uint8_t>(br.ReadBits(2));
  if (vol_.shape == kShapeGrayscale && vol_.layerVerid != 1) br.SkipBits(4);  // video_object_layer_shape_extension
  br.SkipBits(1);  // marker
  const uint32_t resolution = br.ReadBits(16);
  br.SkipBits(1);  // marker
  vol_.fixedVopRate = br.ReadBit() != 0;
  if (br.Failed()) return MPEG4VolError::kTruncated;
  // A resolution of 0 has to leave here: resolution - 1 below would wrap to the largest 32-bit
  // value.
  if (resolution == 0) return MPEG4VolError::kOutOfRange;
  vol_.timeIncrementResolution = static_cast<uint16_t>(resolution);
  // A resolution of 30 allows increments 0 to 29, and BitsFor(29) is 5. The next field is read
  // with this width, so a wrong count would shift the picture size.
  vol_.timeIncrementBits = BitsFor(resolution - 1);
  if (vol_.fixedVopRate) vol_.fixedVopTimeIncrement = br.ReadBits(vol_.timeIncrementBits);
  if (br.Failed()) return MPEG4VolError::kTruncated;
  // Other shapes end as a success with a size of 0 by 0.
  if (vol_.shape != kShapeRectangular) return MPEG4VolError::kNone;

  br.SkipBits(1);  // marker
  const int32_t width = static_cast<int32_t>(br.ReadBits(13));
  br.SkipBits(1);
  const int32_t height = static_cast<int32_t>(br.ReadBits(13));
  br.SkipBits(1);
  if (br.Failed()) return MPEG4VolError::kTruncated;
  // Stored only once both values are known to have been read, so there is no width without a
  // height.
  vol_.width = width;
  vol_.height = height;
  return MPEG4VolError::kNone;
}

MPEG4VolError MPEG4HeaderParser::ParseQuietly(std::span<const uint8_t> config) {
  vol_ = MPEG4Vol{};
  data_ = config;
  bits_.SetData(config);
  error_ = Run();
  if (error_ != MPEG4VolError::kNone) {
    // A failed parse gives no size: the size is read last, and nothing half-read is kept.
    vol_.width = 0;
    vol_.height = 0;
  }
  return error_;
}

bool MPEG4HeaderParser::Parse(std::span<const uint8_t> config) {
  if (ParseQuietly(config) != MPEG4VolError::kNone) {
    TQLOG_ERROR(0, kLabel, "%s", MPEG4VolErrorText(error_));
    return false;
  }
  // The parse still succeeds, with the 1:1 that MPEG4Vol starts with.
  if (vol_.aspectRatioInfo == 0) TQLOG_ERROR(0, kLabel, "Invalid aspect_rate_info!");
  return true;
}

bool ParseMPEG4VideoHeader(std::span<const uint8_t> config, VideoHeader& out) {
  MPEG4HeaderParser parser;
  // On failure out keeps its former contents.
  if (!parser.Parse(config)) return false;
  const MPEG4Vol& vol = parser.Vol();
  out = VideoHeader{};
  out.width = vol.width;
  out.height = vol.height;
  out.aspectWidth = vol.aspectWidth;
  out.aspectHeight = vol.aspectHeight;
  return true;
}
