#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zembrant::fleet {

// A number of hosts given either as a count ("20") or as a share of the
// selected hosts ("10%").
struct HostShare {
  uint64_t count = 0;
  bool percent = false;

  // The number of hosts it means out of `hosts`: the count, or the share
  // rounded down.
  uint64_t Of(uint64_t hosts) const;
};

// "N" (a whole number) or "P%" (a whole number of per cent, at most 100).
// None for anything else, a sign included.
std::optional<HostShare> ParseHostShare(std::string_view text);

// A duration as operators write it: one or more numbers, each with its unit
// ("ms", "s", "m" or "h"), such as "30s", "1.5m" or "1h30m"; "0" alone is
// zero. None for anything else or for more than kLongestDuration.
std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text);

inline constexpr std::chrono::hours kLongestDuration{24};

}  // namespace zembrant::fleet
