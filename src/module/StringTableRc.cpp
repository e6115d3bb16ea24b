// Writes the module's string tables as a resource script for the Windows build: one STRINGTABLE
// per language, each text as UTF-16 code units. Built and run on the build machine, from the same
// table sources the Linux build compiles in.
#include <cstdio>
#include <string>

#include "platform/com/WideString.h"
#include "resources/StringTables.h"

// The tables go into the script, not into a registry.
void RegisterStringTable(uint16_t, std::span<const StringResourceEntry>) {}

namespace {

// A wide string literal of the resource compiler: printable ASCII as it is ('"' doubled),
// everything else as \xHHHH, four digits, which the compiler never extends into what follows.
std::string Literal(std::string_view utf8) {
  std::string out = "L\"";
  char unit[8];
  auto escape = [&](unsigned value) {
    std::snprintf(unit, sizeof unit, "\\x%04x", value & 0xFFFF);
    out += unit;
  };
  for (wchar_t w : Utf8ToWide(utf8)) {
    const auto c = static_cast<char32_t>(w);
    if (c == '"') {
      out += "\"\"";
    } else if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else if (c >= 0x10000) {
      escape(0xD800 + ((c - 0x10000) >> 10));
      escape(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      escape(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.rc\n", argv[0]);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  std::fprintf(out, "// Written by the build from src/resources/StringTable_*.cpp; do not edit.\n");
  for (const StringResourceTable& table : ModuleStringTables()) {
    // A language id is its primary language in the low 10 bits and its sublanguage above them.
    std::fprintf(out, "\nLANGUAGE %u, %u\nSTRINGTABLE\nBEGIN\n", table.languageId & 0x3FFu,
                 static_cast<unsigned>(table.languageId) >> 10);
    for (const StringResourceEntry& entry : table.entries)
      std::fprintf(out, "  %u, %s\n", static_cast<unsigned>(entry.id), Literal(entry.text).c_str());
    std::fprintf(out, "END\n");
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
