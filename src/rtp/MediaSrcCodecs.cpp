// The codec sources built into the system: a codec source registers here with one case,
//   case kCodecH264: return MakeMediaSrc<RTPSrcH264Video>;
// and is then made for every stream whose payload selects its codec number.
#include "rtp/MediaSrcFactory.h"
#include "rtp/RTPSrcH264Video.h"
#include "rtp/RTPSrcMJPEGVideo.h"
#include "rtp/RTPSrcMPEG4Video.h"

MediaSrcCreator BuiltInMediaSrcCreator(int32_t codec) {
  switch (codec) {
    case kCodecH264:
      return MakeMediaSrc<RTPSrcH264Video>;
    case kCodecMPEG4:
      return MakeMediaSrc<RTPSrcMPEG4Video>;
    case kCodecMJPEG:
      return MakeMediaSrc<RTPSrcMJPEGVideo>;
    default:
      return {};
  }
}
