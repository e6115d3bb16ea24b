#pragma once
// The in-memory form of one REGEDIT4 file, and its parser and writer. Pure: no I/O.
//
//   REGEDIT4
//
//   [HKEY_LOCAL_MACHINE\SOFTWARE\Tarq Communications]
//   @="default value"
//   "text"="C:\\dir \"quoted\""
//   "path"=hex(2):25,00
//   "count"=dword:0000000a
//
// Lines that do not parse are skipped; values under a header that does not parse are skipped
// with it. Deletion lines ("[-key]", "name"=-) are import commands, not state, and are skipped.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/Types.h"

struct RegValue {
  std::string name;  // empty: the default value
  DWORD type = 0;
  std::vector<uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

struct RegKeyNode {
  std::string path;  // full path from the root, "HKEY_LOCAL_MACHINE\SOFTWARE"
  std::vector<RegValue> values;
  bool operator==(const RegKeyNode&) const = default;
};

// Case-insensitive (ASCII) comparison of key and value names.
bool RegNameEquals(std::string_view a, std::string_view b);

// Keys in file order. Every key below a root has a node of its own, so a key exists exactly when
// it has a node; adding a key adds its missing ancestors first.
class RegHive {
 public:
  const std::vector<RegKeyNode>& Keys() const { return keys_; }

  RegKeyNode* Find(std::string_view path);
  const RegKeyNode* Find(std::string_view path) const;
  // Returns the existing node or the new one; `created` tells which.
  RegKeyNode& Add(std::string_view path, bool* created = nullptr);
  // Whether `path` has keys below it.
  bool HasChildren(std::string_view path) const;
  // The direct children's last path components, first spelling, in file order.
  std::vector<std::string> Children(std::string_view path) const;
  // Removes the keys below `path`, and `path` itself unless keepSelf (whose values are cleared).
  void RemoveTree(std::string_view path, bool keepSelf);

  static RegValue* FindValue(RegKeyNode& key, std::string_view name);
  static const RegValue* FindValue(const RegKeyNode& key, std::string_view name);
  // Replaces the type and data of an existing value (keeping its spelling) or appends one.
  static void SetValue(RegKeyNode& key, std::string_view name, DWORD type,
                       std::vector<uint8_t> data);
  static bool RemoveValue(RegKeyNode& key, std::string_view name);

  bool operator==(const RegHive&) const = default;

 private:
  std::vector<RegKeyNode> keys_;
};

// True when `path` is storable: components split by '\' are non-empty and no character ends a
// line.
bool RegIsValidPath(std::string_view path);

RegHive ParseRegFile(std::string_view text);
// Always starts with "REGEDIT4". REG_SZ that a quoted string cannot carry (CR, LF, inner NUL,
// no terminator) is written as hex(1).
std::string SerializeRegFile(const RegHive& hive);
