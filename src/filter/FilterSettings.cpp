/*
 * Overlays the defaults held in a FilterSettings with values from the filter's class key under
 * HKEY_CLASSES_ROOT. ReadClassKeySettings opens the key once and takes three values in turn; one
 * that cannot be read leaves its field alone. The two helpers hold the rules for a value: a
 * time-out is clamped into its bounds, while the interface text is only judged and never altered.
 */
#include "filter/FilterSettings.h"

#include <algorithm>
#include <cstring>

#include "filter/Guids.h"
#include "log/Log.h"
#include "log/RegKey.h"
#include "platform/sock/Socket.h"

namespace {
constexpr const char* kLabel = "CTarqRtpInFilter Constructor";
constexpr size_t kInterfaceChars = 255;
}  // namespace

uint32_t ClampNetworkTimeout(uint32_t ms) { return std::clamp(ms, kMinNetworkTimeoutMs, kMaxNetworkTimeoutMs); }

bool IsMulticastInterfaceText(std::string_view text) {
  if (text.empty() || text == "default") return true;
  return IsIpAddressText(std::string(text)) || IsNetworkInterfaceName(text);
}

// Failures reach the log only, as nothing is returned. The interface has to stay the last value
// read, because its branches leave the function early.
void ReadClassKeySettings(FilterSettings& settings, int32_t logContext) {
  const std::string path = "CLSID\\" + GuidToString(CLSID_TarqRtpInFilter);
  const RegKeyRead key = RegKeyRead(HKEY_CLASSES_ROOT).OpenSubKey(path.c_str());
  if (!key.IsOpen()) {
    TQLOG_ERROR(logContext, kLabel, "The CLSID for the RTP filter was not readable in the Registry");
    return;
  }

  DWORD timeout = settings.networkTimeoutMs;
  if (key.ReadDWORD("net_timeout", &timeout) != ERROR_SUCCESS) {
    TQLOG_ERROR(logContext, kLabel, "The Network timeout could not be set.");
  } else {
    // Out of range is corrected, not refused: 500 is stored as 1000 and 400000 as 300000, and the
    // comparison below logs the change.
    settings.networkTimeoutMs = ClampNetworkTimeout(timeout);
    if (settings.networkTimeoutMs != timeout) {
      TQLOG_ERROR(logContext, kLabel, "Network timeout %u ms out of range, using %u ms", static_cast<unsigned>(timeout),
                  static_cast<unsigned>(settings.networkTimeoutMs));
    }
  }

  // A host that must never send a password readable on the way refuses Basic for every session.
  DWORD enforce = 0;
  const LONG digest = key.ReadDWORD("enforce_digest_auth", &enforce);
  if (digest == ERROR_SUCCESS) {
    settings.enforceDigestAuth = enforce != 0;
    TQLOG_INFO(logContext, kLabel, "EnforceDigestAuth = %d", settings.enforceDigestAuth ? 1 : 0);
  } else if (digest != ERROR_FILE_NOT_FOUND) {
    TQLOG_ERROR(logContext, kLabel, "The value enforce_digest_auth could not be read (a dword is wanted)");
  }

  char text[kInterfaceChars + 1] = {};
  const LONG read = key.ReadString("net_multicast_if", text, sizeof text);
  // An absent value is an ordinary case and logs nothing, unlike a value that exists but cannot be
  // read.
  if (read == ERROR_FILE_NOT_FOUND) return;
  if (read != ERROR_SUCCESS) {
    TQLOG_ERROR(logContext, kLabel,
                "The Multicast Interface could not be read from the RTP filter               CLSID in the Registry.");
    return;
  }
  if (text[0] == '\0') return;
  // Kept even when unusable: multicast then fails to open instead of joining on another network.
  if (!IsMulticastInterfaceText(text)) {
    // Four output characters for each input character, plus the terminator.
    char safe[kInterfaceChars * 4 + 1];
    TQLOG_ERROR(logContext, kLabel, "The Multicast Interface %s is neither an address nor an interface name",
                LogSafe(text, safe, sizeof safe, kInterfaceChars));
  }
  settings.multicastInterface = text;
}
