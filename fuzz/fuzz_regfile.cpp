// The .reg parser takes any bytes; what it returns must survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/registry/RegFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RegHive hive = ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string text = SerializeRegFile(hive);
  if (!(ParseRegFile(text) == hive)) __builtin_trap();
  return 0;
}
