/*
 * Picks the writer for a pin by its media type and holds the fallback that copies samples
 * unchanged.
 */
#include "StreamWriter.h"

#include "AnnexBWriter.h"
#include "M4vWriter.h"
#include "MJPEGWriter.h"

namespace tqplay {

bool RawWriter::Write(std::ostream& out, std::span<const uint8_t> data) {
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // A stream that has failed stays failed, so an earlier error also gives false here.
  return static_cast<bool>(out);
}

// The two H264 subtypes are distinct GUIDs, so both are tested.
WriterChoice MakeWriter(const AM_MEDIA_TYPE& mt) {
  // AAC in ADTS, G.711 as .wav and metadata (.xml) join here as their pins arrive.
  if (mt.majortype == MEDIATYPE_Video && (mt.subtype == MEDIASUBTYPE_H264 || mt.subtype == MEDIASUBTYPE_h264)) {
    return {"h264", "H264", std::make_unique<AnnexBWriter>(mt)};
  }
  if (mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_DX50) {
    return {"m4v", "MPEG-4", std::make_unique<M4vWriter>(mt)};
  }
  if (mt.majortype == MEDIATYPE_Video && mt.subtype == MEDIASUBTYPE_MJPG) {
    return {"mjpeg", "MJPEG", std::make_unique<MJPEGWriter>()};
  }
  return {"bin", "raw", std::make_unique<RawWriter>()};
}

}  // namespace tqplay
