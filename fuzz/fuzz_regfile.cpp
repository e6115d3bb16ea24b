// The .reg parser takes any bytes; what it returns must survive being written and read again,
// keep within the limits it was given, and keep its index in step with its keys, also after
// keys are added and trees removed. The first bytes choose small limits, so that the bounds are
// reached; the rest is the file.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/RegFile.h"

namespace {

void CheckIndex(const RegHive& hive) {
  if (hive.Keys().size() > hive.Limits().maxKeys) __builtin_trap();
  size_t children = 0;
  for (const RegKeyNode& key : hive.Keys()) {
    if (hive.Find(key.path) != &key) __builtin_trap();
    if (RegPathDepth(key.path) > hive.Limits().maxDepth) __builtin_trap();
    const size_t sep = key.path.rfind('\\');
    if (sep == std::string::npos) continue;
    // Every key is among its parent's children, and its parent exists unless it is a root.
    const std::string parent = key.path.substr(0, sep);
    if (parent.find('\\') != std::string::npos && hive.Find(parent) == nullptr) __builtin_trap();
    bool listed = false;
    for (const std::string& name : hive.Children(parent)) listed = listed || RegNameEquals(name, key.path.substr(sep + 1));
    if (!listed || !hive.HasChildren(parent)) __builtin_trap();
    ++children;
  }
  (void)children;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  RegLimits limits;
  limits.maxKeys = in.ConsumeIntegralInRange<size_t>(1, 64);
  limits.maxDepth = in.ConsumeIntegralInRange<size_t>(1, 8);
  const std::string edit = in.ConsumeRandomLengthString(64);
  const std::string text = in.ConsumeRemainingBytesAsString();

  RegParseError error;
  RegHive hive = ParseRegFile(text, limits, &error);
  if (error.limit != RegLimit::kNone && !hive.Keys().empty()) __builtin_trap();
  CheckIndex(hive);
  const std::string written = SerializeRegFile(hive);
  RegParseError again;
  if (!(ParseRegFile(written, limits, &again) == hive) || again.limit != RegLimit::kNone) __builtin_trap();

  // Edits: each line of `edit` adds a key (or, with a leading '-', removes its tree).
  size_t at = 0;
  while (at < edit.size()) {
    size_t end = edit.find('\n', at);
    if (end == std::string::npos) end = edit.size();
    std::string_view line(edit.data() + at, end - at);
    at = end + 1;
    const bool remove = !line.empty() && line.front() == '-';
    if (remove) line.remove_prefix(1);
    if (!RegIsValidPath(line)) continue;
    if (remove) {
      hive.RemoveTree(line, false);
      if (hive.Find(line) != nullptr || hive.HasChildren(line)) __builtin_trap();
    } else {
      const size_t before = hive.Keys().size();
      RegLimit exceeded = RegLimit::kNone;
      RegKeyNode* key = hive.Add(line, nullptr, &exceeded);
      if ((key == nullptr) != (exceeded != RegLimit::kNone)) __builtin_trap();
      if (key == nullptr && hive.Keys().size() != before) __builtin_trap();
      if (key != nullptr && hive.Find(line) != key) __builtin_trap();
    }
    CheckIndex(hive);
  }
  return 0;
}
