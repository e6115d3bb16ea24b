#pragma once
// One media stream of a session description: what the media sources, the multicast reader and
// the session read about it. A plain record; copies are deep (config is a vector).
#include <cstdint>
#include <string>
#include <vector>

// Media modes (bit flags, so that sets of streams form masks).
constexpr int32_t kMediaModeVideo = 1;
constexpr int32_t kMediaModeAudio = 2;
constexpr int32_t kMediaModeMeta = 4;
constexpr int32_t kMediaModeInterleaved = 15;
// "VIDEO", "AUDIO", "META", "INTERLEAVED", else "NONE".
const char* MediaModeName(int32_t mode);

// Values of SubSessionDesc::payloadFormat. G.726 records carry their rate in kbit/s (16, 24, 32
// or 40) and G.711 mu-law carries 0.
constexpr uint32_t kPayloadFormatUnknown = 0xFFFFFFFFu;
constexpr uint32_t kPayloadFormatG711 = 0;
constexpr uint32_t kPayloadFormatAAC = 255;
constexpr uint32_t kPayloadFormatMPEG4 = 960;
constexpr uint32_t kPayloadFormatH264 = 961;
constexpr uint32_t kPayloadFormatMetadata = 980;
constexpr uint32_t kPayloadFormatMJPEG = 26;  // "JPEG" under a dynamic payload type

constexpr uint32_t kPayloadTypeNone = 0xFFFFFFFFu;
constexpr uint32_t kDefaultClockRate = 90000;

struct SubSessionDesc {
  std::string restartUrl;  // stream-restart address; MPEG-4 video of SDP-file sessions only
  std::string userName;    // credentials for restartUrl
  std::string password;
  std::string connectionAddress;  // c= address (media level, else session level); SDP files only
  std::string multicastInterface;
  uint32_t port = 0;
  uint32_t payloadType = kPayloadTypeNone;  // the first format of the m= line
  double rangeStart = 0.0;                  // the session's range, seconds
  double rangeEnd = -1.0;                   // -1 when open
  int32_t width = 0;                        // 0 when unknown
  int32_t height = 0;
  int32_t headerValue3 = 0;  // further values of the video header parser
  int32_t headerValue4 = 0;
  uint16_t aspectWidth = 1;
  uint16_t aspectHeight = 1;
  float frameRate = 0.0f;
  int32_t bitrate = 0;
  int32_t sampleRate = 0;
  std::string transform;
  uint32_t payloadFormat = kPayloadFormatUnknown;
  uint32_t clockRate = kDefaultClockRate;
  uint8_t forceGos = 0;  // MPEG-4 video and payload type 0 audio
  uint8_t connectFlag = 0;
  int32_t mediaMode = 0;
  std::string control;  // media-level a=control, as written
  // The payload's name for messages: the rtpmap's encoding name (upper case, letters, digits
  // and ".+-" only), else the name of a static payload type, else "RTP/AVP <type>".
  std::string encoding;
  int32_t profile = 0;  // H.264 profile_idc and level_idc; 0 for other formats
  int32_t level = 0;
  // Decoder configuration from a=fmtp. H.264: a 16-bit big-endian length and the bytes of the
  // first parameter set, then the same for the second (length 0 when there is none). MPEG-4 and
  // AAC: the bytes of the hexadecimal config. Its size is the configLength of other layers.
  std::vector<uint8_t> config;

  uint32_t ConfigLength() const { return static_cast<uint32_t>(config.size()); }
};
