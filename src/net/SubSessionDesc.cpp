/*
 * Maps a media mode to a static string.
 */
#include "net/SubSessionDesc.h"

const char* MediaModeName(int32_t mode) {
  switch (mode) {
    case kMediaModeVideo: return "VIDEO";
    case kMediaModeAudio: return "AUDIO";
    case kMediaModeMeta: return "META";
    case kMediaModeInterleaved: return "INTERLEAVED";
    // Cases match whole values, not bits: 3 (video plus audio) lands here.
    default: return "NONE";
  }
}
