#pragma once
// What the filter's settings give every media source it makes: the bounds of the reorder window
// and the loss policy.
#include <cstdint>
#include <optional>
#include <string_view>

#include "rtp/ReorderWindow.h"

// What a source does with a unit (picture, audio frame) that lost data, and with the units that
// depend on it.
enum class LossPolicy : uint8_t {
  // Delivered with what arrived of it (what the codec allows to be cut, cut), marked as a
  // discontinuity, so that the decoder conceals the rest.
  kConceal = 0,
  // Dropped, with every unit after it up to the next whole key unit: every unit delivered
  // decodes without error.
  kSkipToKey = 1,
};

// "conceal", "skip_to_key".
const char* LossPolicyName(LossPolicy policy);
// The policy of a name; nullopt for any other text (the comparison is case-sensitive).
std::optional<LossPolicy> LossPolicyFromName(std::string_view name);

struct MediaSrcSettings {
  uint32_t reorderMinMs = ReorderWindow::kDefaultMinMs;
  uint32_t reorderMaxMs = ReorderWindow::kDefaultMaxMs;
  LossPolicy lossPolicy = LossPolicy::kConceal;
};
