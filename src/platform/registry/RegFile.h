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
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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

// What a hive may hold. A file is read by one process at a time into memory, and any process of
// the user may be made to read it: the bounds keep that cheap. The depth is Windows' own.
struct RegLimits {
  size_t maxKeys = 100000;
  size_t maxDepth = 512;  // levels below the root: "HKEY_LOCAL_MACHINE\A" is 1 deep
};

enum class RegLimit { kNone, kTooManyKeys, kTooDeep };

// "more than 100000 keys", "a key more than 512 levels deep"; empty for kNone.
std::string RegLimitText(RegLimit limit, const RegLimits& limits);

// Levels below the root of `path`.
size_t RegPathDepth(std::string_view path);

// Keys in file order, indexed by path. Every key below a root has a node of its own, so a key
// exists exactly when it has a node; adding a key adds its missing ancestors first.
class RegHive {
 public:
  explicit RegHive(const RegLimits& limits = {}) : limits_(limits) {}

  const std::vector<RegKeyNode>& Keys() const { return keys_; }
  const RegLimits& Limits() const { return limits_; }

  RegKeyNode* Find(std::string_view path);
  const RegKeyNode* Find(std::string_view path) const;
  // Returns the existing node or the new one; `created` tells which. None, with `exceeded` set,
  // when the key or its missing ancestors would pass a limit; the hive is then unchanged.
  RegKeyNode* Add(std::string_view path, bool* created = nullptr, RegLimit* exceeded = nullptr);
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

  // The same keys and values in the same order (the limits are not compared).
  bool operator==(const RegHive& other) const { return keys_ == other.keys_; }

 private:
  // Case-insensitive (ASCII) hashing, so that lookups take the path as it is spelt.
  struct FoldHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const;
  };
  struct FoldEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return RegNameEquals(a, b); }
  };
  using Index = std::unordered_map<std::string, size_t, FoldHash, FoldEqual>;

  // The positions of the direct children of `parent` (a key or a root), in file order.
  const std::vector<size_t>* ChildrenOf(std::string_view parent) const;
  size_t Append(std::string_view path);
  void Reindex();

  std::vector<RegKeyNode> keys_;
  Index index_;                             // path -> position in keys_
  std::vector<std::vector<size_t>> kids_;   // per key, its children's positions
  std::vector<std::pair<std::string, std::vector<size_t>>> roots_;  // per root, its children
  RegLimits limits_;
};

// True when `path` is storable: components split by '\' are non-empty and no character ends a
// line.
bool RegIsValidPath(std::string_view path);

// Where a file passed a limit: the limit and the line of the header that passed it.
struct RegParseError {
  RegLimit limit = RegLimit::kNone;
  size_t line = 0;
};

// A file that passes a limit gives an empty hive, and `error` (may be null) says where.
RegHive ParseRegFile(std::string_view text, const RegLimits& limits = {}, RegParseError* error = nullptr);
// Always starts with "REGEDIT4". REG_SZ that a quoted string cannot carry (CR, LF, inner NUL,
// no terminator) is written as hex(1).
std::string SerializeRegFile(const RegHive& hive);
