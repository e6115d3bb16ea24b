/*
 * Translates loss policies to and from their setting names; LossPolicyName answers "conceal" for
 * anything but kSkipToKey.
 */
#include "rtp/MediaSrcSettings.h"

const char* LossPolicyName(LossPolicy policy) { return policy == LossPolicy::kSkipToKey ? "skip_to_key" : "conceal"; }

std::optional<LossPolicy> LossPolicyFromName(std::string_view name) {
  if (name == "conceal") return LossPolicy::kConceal;
  if (name == "skip_to_key") return LossPolicy::kSkipToKey;
  return std::nullopt;
}
