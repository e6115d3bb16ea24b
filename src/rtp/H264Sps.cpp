/*
 * Gets the picture size, cropping, sample aspect ratio, profile and level from an H.264 sequence
 * parameter set. ParseH264VideoHeader finds the first such set in a length-prefixed configuration,
 * ParseH264Sps strips its header and emulation prevention bytes, Parse reads the fields, and
 * FillVideoHeader copies the results out. The fields have no fixed positions, so even unneeded
 * ones must be read in stream order, or everything after them is misread.
 */
#include "rtp/H264Sps.h"

#include <vector>

#include "log/Log.h"
#include "net/SessionManager.h"
#include "rtp/BitReader.h"

namespace {

constexpr char kParseLabel[] = "H264HeaderParser::Parse";
constexpr uint8_t kNalSps = 7;
// PicWidthInMbs and FrameHeightInMbs are at most Sqrt(MaxFS * 8) of the highest level
// (MaxFS 139264): keeps every size product far inside 32 bits.
constexpr uint64_t kMaxMbsPerSide = 1055;

// Profiles whose sets carry chroma format, bit depths and scaling matrices.
bool HasChromaInfo(int32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

struct Ratio {
  uint16_t w, h;
};
// Sample aspect ratios of aspect_ratio_idc 1 to 16.
constexpr Ratio kAspect[] = {{1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                             {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33},
                             {160, 99}, {4, 3},  {3, 2},   {2, 1}};

// The values are not needed, only the position after the list.
void SkipScalingList(BitReader& br, int size) {
  // A next of 0 means the list has no more deltas in the stream, so the remaining rounds read
  // nothing. That is why the values must be tracked at all.
  int32_t last = 8, next = 8;
  for (int j = 0; j < size && !br.Failed(); ++j) {
    if (next != 0) {
      const int64_t delta = br.ReadSE();
      // Adding 256 keeps the result in 0 to 255: last 8 with delta -10 gives 254, and delta -8
      // gives 0. The 64-bit delta keeps the sum from overflowing.
      next = static_cast<int32_t>(((last + delta) % 256 + 256) % 256);
    }
    if (next != 0) last = next;
  }
}

// Fills sps as it reads, so after an error it holds a partial result. Fields absent from the
// stream keep the values they came in with, so pass a fresh H264Sps. A failed read gives 0, which
// can pass for a real value, hence the truncation checks before values are relied on.
H264SpsError Parse(BitReader& br, H264Sps& sps) {
  auto truncated = [&] { return br.Failed(); };
  sps.profileIdc = static_cast<int32_t>(br.ReadBits(8));
  sps.constraintFlags = static_cast<uint8_t>(br.ReadBits(8));
  sps.levelIdc = static_cast<int32_t>(br.ReadBits(8));
  sps.spsId = br.ReadUE();
  if (truncated()) return H264SpsError::kTruncated;
  if (sps.spsId > 31) return H264SpsError::kOutOfRange;

  // Other profiles do not have these fields in the stream. Their chromaFormatIdc stays as it came
  // in, and the crop units below depend on it.
  if (HasChromaInfo(sps.profileIdc)) {
    sps.chromaFormatIdc = br.ReadUE();
    if (sps.chromaFormatIdc > 3) return br.Failed() ? H264SpsError::kTruncated : H264SpsError::kOutOfRange;
    if (sps.chromaFormatIdc == 3) sps.separateColourPlane = br.ReadBit() != 0;
    const uint32_t lumaMinus8 = br.ReadUE();
    const uint32_t chromaMinus8 = br.ReadUE();
    if (truncated()) return H264SpsError::kTruncated;
    if (lumaMinus8 > 6 || chromaMinus8 > 6) return H264SpsError::kOutOfRange;
    sps.bitDepthLuma = lumaMinus8 + 8;
    sps.bitDepthChroma = chromaMinus8 + 8;
    br.SkipBits(1);  // qpprime_y_zero_transform_bypass_flag
    sps.scalingMatrixPresent = br.ReadBit() != 0;
    if (sps.scalingMatrixPresent) {
      // The first six lists are 4x4 with 16 entries, the others 8x8 with 64; each has its own
      // presence bit.
      const int lists = sps.chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists && !br.Failed(); ++i) {
        if (br.ReadBit()) SkipScalingList(br, i < 6 ? 16 : 64);
      }
    }
    if (truncated()) return H264SpsError::kTruncated;
  }

  const uint32_t log2MaxFrameNumMinus4 = br.ReadUE();
  sps.picOrderCntType = br.ReadUE();
  if (truncated()) return H264SpsError::kTruncated;
  if (log2MaxFrameNumMinus4 > 12 || sps.picOrderCntType > 2) return H264SpsError::kOutOfRange;
  sps.log2MaxFrameNum = log2MaxFrameNumMinus4 + 4;
  if (sps.picOrderCntType == 0) {
    const uint32_t log2MaxPocLsbMinus4 = br.ReadUE();
    if (truncated()) return H264SpsError::kTruncated;
    if (log2MaxPocLsbMinus4 > 12) return H264SpsError::kOutOfRange;
  } else if (sps.picOrderCntType == 1) {
    br.SkipBits(1);  // delta_pic_order_always_zero_flag
    br.ReadSE();     // offset_for_non_ref_pic
    br.ReadSE();     // offset_for_top_to_bottom_field
    const uint32_t cycle = br.ReadUE();
    if (truncated()) return H264SpsError::kTruncated;
    // Bounds the loop below, whose offsets are read just to get past them.
    if (cycle > 255) return H264SpsError::kOutOfRange;
    for (uint32_t i = 0; i < cycle && !br.Failed(); ++i) br.ReadSE();
  }

  sps.maxNumRefFrames = br.ReadUE();
  br.SkipBits(1);  // gaps_in_frame_num_value_allowed_flag
  // Widened to 64 bits because ReadUE can give 2^32 - 2, and doubling such a height would wrap
  // before the range check.
  const uint64_t widthInMbs = uint64_t{br.ReadUE()} + 1;
  const uint64_t heightInMapUnits = uint64_t{br.ReadUE()} + 1;
  sps.frameMbsOnly = br.ReadBit() != 0;
  if (truncated()) return H264SpsError::kTruncated;
  // Without frame_mbs_only_flag a map unit covers two macroblock rows: 34 units are 68 rows, or
  // 1088 lines.
  const uint64_t heightInMbs = heightInMapUnits * (sps.frameMbsOnly ? 1 : 2);
  if (widthInMbs > kMaxMbsPerSide || heightInMbs > kMaxMbsPerSide) return H264SpsError::kOutOfRange;
  sps.widthInMbs = static_cast<uint32_t>(widthInMbs);
  sps.heightInMapUnits = static_cast<uint32_t>(heightInMapUnits);
  sps.codedWidth = static_cast<int32_t>(widthInMbs * 16);
  sps.codedHeight = static_cast<int32_t>(heightInMbs * 16);
  if (!sps.frameMbsOnly) br.SkipBits(1);  // mb_adaptive_frame_field_flag
  br.SkipBits(1);                         // direct_8x8_inference_flag

  if (br.ReadBit()) {  // frame_cropping_flag
    // Declarators are evaluated left to right, so the four reads follow the stream order.
    const uint64_t left = br.ReadUE(), right = br.ReadUE(), top = br.ReadUE(), bottom = br.ReadUE();
    if (truncated()) return H264SpsError::kTruncated;
    // Crop units follow the chroma subsampling (ChromaArrayType 0 with separate planes).
    const uint32_t chromaArrayType = sps.separateColourPlane ? 0 : sps.chromaFormatIdc;
    const uint64_t subWidth = chromaArrayType == 1 || chromaArrayType == 2 ? 2 : 1;
    const uint64_t subHeight = chromaArrayType == 1 ? 2 : 1;
    // For 4:2:0 frames both units are 2, so a bottom value of 4 crops 8 lines and 1088 becomes
    // 1080. With field coding unitY is 4, and a value of 2 does the same.
    const uint64_t unitX = subWidth;
    const uint64_t unitY = subHeight * (sps.frameMbsOnly ? 1 : 2);
    // At least one crop unit of picture stays.
    if (unitX * (left + right) >= static_cast<uint64_t>(sps.codedWidth) ||
        unitY * (top + bottom) >= static_cast<uint64_t>(sps.codedHeight)) {
      return H264SpsError::kOutOfRange;
    }
    sps.cropLeft = static_cast<int32_t>(unitX * left);
    sps.cropRight = static_cast<int32_t>(unitX * right);
    sps.cropTop = static_cast<int32_t>(unitY * top);
    sps.cropBottom = static_cast<int32_t>(unitY * bottom);
  }

  // The aspect flag exists only when the VUI does, so the short circuit below also keeps the
  // reader in step.
  sps.vuiPresent = br.ReadBit() != 0;
  if (sps.vuiPresent && br.ReadBit()) {  // aspect_ratio_info_present_flag
    sps.aspectRatioIdc = static_cast<int32_t>(br.ReadBits(8));
    if (sps.aspectRatioIdc == 255) {  // Extended_SAR
      const uint32_t w = br.ReadBits(16), h = br.ReadBits(16);
      // A ratio with a zero side is ignored, and the one already in sps stays.
      if (w != 0 && h != 0) {
        sps.sarWidth = static_cast<uint16_t>(w);
        sps.sarHeight = static_cast<uint16_t>(h);
      }
    } else if (sps.aspectRatioIdc >= 1 && sps.aspectRatioIdc <= 16) {
      // The table starts at code 1, so code 14 reads entry 13, which is 4:3. Code 0 and codes 17
      // to 254 leave the ratio as it was.
      sps.sarWidth = kAspect[sps.aspectRatioIdc - 1].w;
      sps.sarHeight = kAspect[sps.aspectRatioIdc - 1].h;
    }
  }
  return truncated() ? H264SpsError::kTruncated : H264SpsError::kNone;
}

}  // namespace

const char* H264SpsErrorText(H264SpsError error) {
  switch (error) {
    case H264SpsError::kNone:
      return "no error";
    case H264SpsError::kNotSps:
      return "not a sequence parameter set";
    case H264SpsError::kTruncated:
      return "sequence parameter set truncated";
    case H264SpsError::kOutOfRange:
      return "sequence parameter set value out of range";
  }
  // Reached just for a value outside the enumeration.
  return "unknown error";
}

// Drops a 3 that follows two zero bytes: 00 00 03 01 becomes 00 00 01. The output is never longer
// than the input, so out needs room for in.size() bytes.
size_t RemoveEmulationPrevention(std::span<const uint8_t> in, uint8_t* out) {
  size_t n = 0;
  int zeros = 0;
  for (const uint8_t b : in) {
    if (zeros >= 2 && b == 3) {
      // The count starts afresh, so in 00 00 03 00 00 03 both 3s go.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

H264SpsError ParseH264Sps(std::span<const uint8_t> nal, H264Sps& sps) {
  if (nal.empty() || (nal[0] & 0x1F) != kNalSps) return H264SpsError::kNotSps;
  std::vector<uint8_t> rbsp(nal.size() - 1);
  rbsp.resize(RemoveEmulationPrevention(nal.subspan(1), rbsp.data()));
  // The reader only views rbsp, which must stay alive and unresized until Parse returns.
  BitReader br(rbsp);
  return Parse(br, sps);
}

// Width and height are the coded size, and each crop is the sum of both sides: 1088 lines with
// headerValue4 at 8 show 1080. Members not set here are left alone.
void FillVideoHeader(const H264Sps& sps, VideoHeader& out) {
  out.width = sps.codedWidth;
  out.height = sps.codedHeight;
  out.headerValue3 = sps.cropLeft + sps.cropRight;
  out.headerValue4 = sps.cropTop + sps.cropBottom;
  out.aspectWidth = sps.sarWidth;
  out.aspectHeight = sps.sarHeight;
  out.profile = sps.profileIdc;
  out.level = sps.levelIdc;
}

// The first sequence parameter set decides: if it fails to parse, later ones are not tried.
// Whenever the result is false, out is unchanged.
bool ParseH264VideoHeader(std::span<const uint8_t> config, VideoHeader& out) {
  size_t at = 0;
  while (config.size() - at >= 2) {
    const size_t length = size_t{config[at]} << 8 | config[at + 1];
    at += 2;
    if (length > config.size() - at) break;
    const std::span<const uint8_t> set = config.subspan(at, length);
    // Must come before the continue below, or a set of another type would be examined forever.
    at += length;
    if (set.empty() || (set[0] & 0x1F) != kNalSps) continue;
    H264Sps sps;
    const H264SpsError error = ParseH264Sps(set, sps);
    if (error != H264SpsError::kNone) {
      TQLOG_ERROR(0, kParseLabel, "%s", H264SpsErrorText(error));
      return false;
    }
    if (sps.aspectRatioIdc == 0) TQLOG_ERROR(0, kParseLabel, "Aspect Ratio unspecified!");
    FillVideoHeader(sps, out);
    return true;
  }
  return false;
}
