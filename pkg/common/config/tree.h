#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "pkg/common/config/value.h"

// Helpers the readers share to build a tree with lower-cased keys.
namespace zembrant::config {

// What a reader does when a table gets a key it already has (after
// lower-casing): two tables are always merged; otherwise the value is a
// duplicate, rejected by formats that forbid duplicates and replaced by the
// later one in line-oriented formats.
enum class Duplicates { kReject, kLastWins };

// Inserts `value` into `table` under the lower-cased `key`.
base::Status InsertKey(Value& table, std::string_view key, Value value, Duplicates duplicates);

// Sets the value at the path `segments` (each lower-cased) below `root`,
// making tables on the way; a plain value in the way is replaced by a
// table (the later line wins). Fails when the path is deeper than kMaxDepth.
base::Status SetPath(Value& root, const std::vector<std::string>& segments, Value value);

std::vector<std::string> SplitDots(std::string_view key);

}  // namespace zembrant::config
