/*
 * Translates between levels and their names, labels and colours through one table indexed by the
 * level's number.
 */
#include "pkg/common/log/level.h"

namespace zembrant::log {

namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view label;
  int colour;
};

// The order must match the numbers of Level, since ParseLevel turns an index back into a level:
// "warn" at index 2 becomes kWarn.
constexpr LevelInfo kLevels[] = {
    {"debug", "DEBUG", 37}, {"info", "INFO", 34},   {"warn", "WARN", 33},
    {"error", "ERROR", 31}, {"fatal", "FATAL", 31},
};

const LevelInfo* infoOf(Level level) {
  int n = static_cast<int>(level);
  // Keeps the index inside the table; kInvalid is -1 and gets null, which callers turn into empty
  // text or 0.
  if (n < 0 || n >= static_cast<int>(std::size(kLevels))) return nullptr;
  return &kLevels[n];
}

}  // namespace

base::Result<Level> ParseLevel(std::string_view name) {
  if (name == "warning") return Level::kWarn;
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    if (kLevels[i].name == name) return static_cast<Level>(i);
  }
  return base::Fail("invalid level");
}

std::string_view LevelName(Level level) {
  const LevelInfo* info = infoOf(level);
  return info ? info->name : std::string_view();
}

std::string_view LevelLabel(Level level) {
  const LevelInfo* info = infoOf(level);
  return info ? info->label : std::string_view();
}

int LevelColour(Level level) {
  const LevelInfo* info = infoOf(level);
  return info ? info->colour : 0;
}

}  // namespace zembrant::log
