/*
 * Turns fleet options into one HostPlan per host, and those plans into the JSON inventory that the
 * emulator loads. ParseIndexList produces index sets of the kind FleetOptions holds, PlanFleet
 * derives each host from its index and the options, and InventoryJSON renders the result. No state
 * is kept between calls, so equal options give equal plans.
 */
#include "tools/fleet-sim/fleet_plan.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/common/base/text.h"

namespace zembrant::fleetsim {

std::string FormatIPv4(uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

base::Result<std::set<int>> ParseIndexList(std::string_view text, int hosts) {
  std::set<int> out;
  auto number = [&](std::string_view word) -> base::Result<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    // from_chars stops at the first character that is not part of a number, so the end check is
    // what refuses "3x". Overflow shows up in ec. In "1--2" the second half is "-2", which parses
    // and is then caught by v < 0.
    if (word.empty() || ec != std::errc() || end != word.data() + word.size() || v < 0 || v >= hosts) {
      return base::Fail(fmt::format("host index {} is not between 0 and {}", base::Quote(word), hosts - 1));
    }
    return v;
  };
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t dash = item.find('-');
    // Without a dash, dash is npos and substr takes the whole item. For "-1" the part before the
    // dash is empty, which number refuses.
    auto first = number(item.substr(0, dash));
    if (!first) return base::Fail(first.error());
    int last = *first;
    if (dash != std::string_view::npos) {
      auto end = number(item.substr(dash + 1));
      if (!end) return base::Fail(end.error());
      if (*end < *first) return base::Fail(fmt::format("empty host range {}", base::Quote(item)));
      last = *end;
    }
    for (int i = *first; i <= last; ++i) out.insert(i);
  }
  return out;
}

base::Result<std::vector<HostPlan>> PlanFleet(const FleetOptions& options) {
  if (options.hosts < 1 || options.hosts > kMostHosts) {
    return base::Fail(fmt::format("the fleet holds between 1 and {} hosts", kMostHosts));
  }
  std::vector<HostPlan> plan(static_cast<size_t>(options.hosts));
  for (int i = 0; i < options.hosts; ++i) {
    HostPlan& host = plan[static_cast<size_t>(i)];
    host.index = i;
    host.name = fmt::format("host-{:05d}", i);
    host.public_address = options.without_public.contains(i) ? "" : FormatIPv4(kPublicBase + uint32_t(i));
    host.private_address = FormatIPv4(kPrivateBase + uint32_t(i));
    for (const auto& [key, values] : options.cycled_labels) {
      if (!values.empty()) host.labels[key] = values[static_cast<size_t>(i) % values.size()];
    }
    // Fixed labels are written after the cycled ones, so a key present in both ends up with the
    // fixed value.
    for (const auto& [key, value] : options.labels) host.labels[key] = value;
    // Later checks overwrite earlier ones. A host listed as both slow and failing becomes
    // kFailing, and a scripted entry beats every set.
    if (options.slow.contains(i)) host.behaviour = Behaviour::kSlow;
    if (options.failing.contains(i)) host.behaviour = Behaviour::kFailing;
    if (options.silent.contains(i)) host.behaviour = Behaviour::kSilent;
    if (options.refusing.contains(i)) host.behaviour = Behaviour::kRefusing;
    if (options.dropping.contains(i)) host.behaviour = Behaviour::kDropping;
    if (options.stalling.contains(i)) host.behaviour = Behaviour::kStalling;
    if (auto it = options.scripted.find(i); it != options.scripted.end()) {
      host.behaviour = Behaviour::kScripted;
      host.agent = it->second;
    }
  }
  return plan;
}

std::string InventoryJSON(const std::vector<HostPlan>& plan) {
  static const char* const kZones[] = {"us-central1-a", "us-central1-b", "europe-west1-d"};
  nlohmann::json all = nlohmann::json::array();
  for (const HostPlan& host : plan) {
    // The zone follows from the index: host 4 gets kZones[1], us-central1-b.
    std::string zone = kZones[host.index % 3];
    nlohmann::json nic = {{"name", "nic0"}, {"networkIP", host.private_address}};
    // A host without a public address gets no accessConfigs key at all, not an empty list.
    if (!host.public_address.empty()) {
      nic["accessConfigs"] = nlohmann::json::array(
          {{{"name", "External NAT"}, {"type", "ONE_TO_ONE_NAT"}, {"natIP", host.public_address}}});
    }
    nlohmann::json instance = {
        {"kind", "compute#instance"},
        {"id", std::to_string(1000000 + host.index)},
        {"name", host.name},
        {"zone", zone},
        {"status", "RUNNING"},
        {"networkInterfaces", nlohmann::json::array({nic})},
        {"labels", host.labels},
    };
    all.push_back(std::move(instance));
  }
  return all.dump(1);
}

}  // namespace zembrant::fleetsim
