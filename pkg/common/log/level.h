#pragma once

#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::log {

// Severity of a log call; a higher number is more severe. kInvalid only comes
// back from ParseLevel together with its error; it is never the level of a
// logger or of a record.
enum class Level : int { kInvalid = -1, kDebug = 0, kInfo = 1, kWarn = 2, kError = 3, kFatal = 4 };

// Exact, case-sensitive lookup: "debug", "info", "warn" or "warning", "error",
// "fatal". Anything else fails with "invalid level" (the level is then kInvalid).
base::Result<Level> ParseLevel(std::string_view name);

// "debug" .. "fatal"; empty for kInvalid.
std::string_view LevelName(Level level);
// "DEBUG" .. "FATAL", as the text form shows it; empty for kInvalid.
std::string_view LevelLabel(Level level);
// ANSI foreground colour of the text form (37, 34, 33, 31, 31); 0 for kInvalid.
int LevelColour(Level level);

}  // namespace zembrant::log
