#include "cmd/zembrant/fleet/fleet_values.h"

#include <charconv>
#include <cmath>

namespace zembrant::fleet {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> wholeNumber(std::string_view text) {
  if (text.empty() || !isDigit(text[0])) return std::nullopt;
  uint64_t n = 0;
  auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || at != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

uint64_t HostShare::Of(uint64_t hosts) const {
  if (!percent) return count;
  // count is at most 100, so the product cannot overflow for any list that
  // fits in memory.
  return hosts / 100 * count + hosts % 100 * count / 100;
}

std::optional<HostShare> ParseHostShare(std::string_view text) {
  HostShare share;
  if (text.ends_with('%')) {
    share.percent = true;
    text.remove_suffix(1);
  }
  auto n = wholeNumber(text);
  if (!n || (share.percent && *n > 100)) return std::nullopt;
  share.count = *n;
  return share;
}

std::optional<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  if (text == "0") return std::chrono::milliseconds(0);
  if (text.empty()) return std::nullopt;
  double total_ms = 0;
  while (!text.empty()) {
    size_t digits = 0;
    while (digits < text.size() && (isDigit(text[digits]) || text[digits] == '.')) ++digits;
    std::string_view number = text.substr(0, digits);
    if (number.empty() || number.front() == '.' || number.back() == '.' ||
        number.find('.') != number.rfind('.')) {
      return std::nullopt;
    }
    double value = 0;
    auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || at != number.data() + number.size()) return std::nullopt;
    text.remove_prefix(digits);
    double unit_ms = 0;
    if (text.starts_with("ms")) {
      unit_ms = 1, text.remove_prefix(2);
    } else if (text.starts_with("s")) {
      unit_ms = 1000, text.remove_prefix(1);
    } else if (text.starts_with("m")) {
      unit_ms = 60'000, text.remove_prefix(1);
    } else if (text.starts_with("h")) {
      unit_ms = 3'600'000, text.remove_prefix(1);
    } else {
      return std::nullopt;
    }
    total_ms += value * unit_ms;
    if (total_ms > static_cast<double>(std::chrono::milliseconds(kLongestDuration).count())) return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(total_ms)));
}

}  // namespace zembrant::fleet
