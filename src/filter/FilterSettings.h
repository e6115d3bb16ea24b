#pragma once
// The filter's settings that sessions are created with: the defaults, and the values of the
// filter's class key in the registry.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/credui/Secret.h"
#include "rtp/MediaSrcSettings.h"

enum StreamType : int32_t { kStreamTypeUnknown = 0, kStreamTypeLive = 1, kStreamTypeRecording = 2 };

constexpr uint32_t kDefaultNetworkTimeoutMs = 15000;
// A time-out outside these bounds is either a busy loop or a wait that never ends.
constexpr uint32_t kMinNetworkTimeoutMs = 1000;
constexpr uint32_t kMaxNetworkTimeoutMs = 300000;

struct FilterSettings {
  uint32_t networkTimeoutMs = kDefaultNetworkTimeoutMs;
  std::string multicastInterface;  // empty or "default": the system's choice
  uint32_t popups = 3;
  bool enforceDigestAuth = false;
  bool internalAuth = false;
  std::string proxyName;
  std::string proxyUser;
  credui::Secret proxyPassword;
  bool useSystemProxy = true;
  int32_t streamType = kStreamTypeUnknown;
  bool streamTypeForced = false;
  std::string language = "eng";

  // What pin creation and the pins read (the properties write them before Load).
  int32_t maxVideoPins = -1;  // -1: no limit (compared as unsigned)
  int32_t maxAudioPins = -1;
  bool addDecoders = true;
  bool timeFormatNtp = false;  // "time_format" "ntp"
  uint32_t metadataCaptureFlags = 0;
  bool synchronizeUsingRtcp = true;
  int32_t rtpDelayMs = 0;       // render delay without an audio pin
  int32_t rtpDelayAudioMs = 0;  // with one
  // The reorder window's bounds and the loss policy of every media source made later.
  MediaSrcSettings media;
};

constexpr int32_t kMaxMetadataPins = 1;

uint32_t ClampNetworkTimeout(uint32_t ms);

// An IPv4 or IPv6 address, an interface name, or the system's choice (empty, "default").
bool IsMulticastInterfaceText(std::string_view text);

// Reads "net_timeout", "enforce_digest_auth" (a dword, not 0: Basic is refused) and
// "net_multicast_if" from HKEY_CLASSES_ROOT\CLSID\{filter}; what is unreadable keeps its default
// and costs an error line, as does a missing "net_timeout".
void ReadClassKeySettings(FilterSettings& settings, int32_t logContext);
