#include "cmd/zembrant/fleet/host_groups.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace zembrant::fleet {
namespace {

// Numbers longer than this are left as part of the name.
constexpr size_t kMostDigits = 18;

struct NumberedName {
  std::string prefix;
  size_t width = 0;  // of a zero-padded number; 0 for one without padding
  uint64_t number = 0;
};

std::optional<NumberedName> splitNumber(const std::string& name) {
  size_t start = name.size();
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  size_t digits = name.size() - start;
  if (digits == 0 || digits > kMostDigits) return std::nullopt;
  NumberedName out;
  out.prefix = name.substr(0, start);
  if (digits > 1 && name[start] == '0') out.width = digits;
  std::from_chars(name.data() + start, name.data() + name.size(), out.number);
  return out;
}

std::string rangesOf(const std::string& prefix, size_t width, std::vector<uint64_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  auto shown = [width](uint64_t n) { return fmt::format("{:0{}}", n, width); };
  if (numbers.size() == 1) return prefix + shown(numbers[0]);
  std::string runs;
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) ++j;
    if (!runs.empty()) runs += ',';
    runs += shown(numbers[i]);
    if (j > i) runs += "-" + shown(numbers[j]);
    i = j + 1;
  }
  return prefix + "[" + runs + "]";
}

}  // namespace

std::string FoldHostNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::optional<NumberedName>> split;
  split.reserve(names.size());
  // A number without a leading zero reads the same as a padded one of its
  // width ("10" beside "09"), so it joins that run where there is one.
  std::set<std::pair<std::string, size_t>> padded;
  for (const std::string& name : names) {
    split.push_back(splitNumber(name));
    if (split.back() && split.back()->width > 0) padded.emplace(split.back()->prefix, split.back()->width);
  }
  // Each folded part by the first name it holds, so the parts keep the
  // names' order.
  std::vector<std::pair<std::string, std::string>> parts;
  std::map<std::pair<std::string, size_t>, std::pair<std::string, std::vector<uint64_t>>> numbered;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!split[i]) {
      parts.emplace_back(names[i], names[i]);
      continue;
    }
    NumberedName& n = *split[i];
    size_t digits = names[i].size() - n.prefix.size();
    if (n.width == 0 && padded.contains({n.prefix, digits})) n.width = digits;
    auto& [first, numbers] = numbered[{n.prefix, n.width}];
    if (numbers.empty()) first = names[i];
    numbers.push_back(n.number);
  }
  for (auto& [key, entry] : numbered) {
    parts.emplace_back(entry.first, rangesOf(key.first, key.second, std::move(entry.second)));
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& [first, text] : parts) {
    if (!out.empty()) out += ',';
    out += text;
  }
  return out;
}

void HostGroups::Add(const HostOutcome& outcome) {
  Key key = outcome.ok ? Key{true, outcome.state_number, outcome.state, outcome.message}
                       : Key{false, 0, "", outcome.error};
  std::lock_guard lock(mu_);
  hosts_[std::move(key)].push_back(outcome.host);
}

void HostGroups::Log(const log::Entry& logger, bool json) const {
  std::lock_guard lock(mu_);
  // Most hosts first, then by the first host name: the same order every run.
  std::vector<std::pair<const Key*, std::vector<std::string>>> order;
  for (const auto& [key, hosts] : hosts_) {
    order.emplace_back(&key, hosts);
    std::sort(order.back().second.begin(), order.back().second.end());
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second.size() != b.second.size()) return a.second.size() > b.second.size();
    return a.second.front() < b.second.front();
  });
  for (auto& [key, hosts] : order) {
    const auto& [ok, state_number, state, text] = *key;
    log::Fields fields;
    if (ok) fields.insert_or_assign("state", log::Value::Enum(state_number, state));
    std::string message;
    if (json) {
      fields.insert_or_assign("count", log::Value::Number(static_cast<int64_t>(hosts.size())));
      message = text;
      fields.insert_or_assign("hosts", log::Value::List(std::move(hosts)));
    } else {
      const size_t count = hosts.size();
      message = fmt::format("{} {}: {}", count, count == 1 ? "host" : "hosts", FoldHostNames(std::move(hosts)));
      if (!text.empty()) message += "\n" + text;
    }
    log::Entry entry = logger.WithFields(std::move(fields));
    if (ok) {
      entry.Info(message);
    } else {
      entry.Error(message);
    }
  }
}

}  // namespace zembrant::fleet
