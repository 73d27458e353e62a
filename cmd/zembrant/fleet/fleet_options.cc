#include "cmd/zembrant/fleet/fleet_options.h"

#include <charconv>
#include <string>

#include <fmt/format.h>

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/base/text.h"

namespace zembrant::fleet {
namespace {

base::Error invalid(cli::SettingId id, const std::string& text, std::string_view wanted) {
  return base::Error(fmt::format("invalid --{} {}: {}", cli::SettingOf(id).flag, base::Quote(text), wanted));
}

// A share of the hosts; none when the key is empty. `least` is the smallest
// count or per cent allowed.
base::Status readShare(const config::Store& store, cli::SettingId id, uint64_t least, std::optional<HostShare>& out) {
  std::string text = cli::ReadText(store, id);
  if (text.empty()) return base::Ok();
  out = ParseHostShare(text);
  if (!out || out->count < least) {
    return std::unexpected(invalid(id, text,
                                   fmt::format("want a number of hosts from {0} up, or a share of them from {0}% to "
                                               "100%, such as \"20\" or \"10%\"",
                                               least)));
  }
  return base::Ok();
}

base::Status readDuration(const config::Store& store, cli::SettingId id, bool zero_allowed,
                          std::chrono::milliseconds& out) {
  std::string text = cli::ReadText(store, id);
  if (text.empty()) return base::Ok();
  auto duration = ParseDuration(text);
  if (!duration || (!zero_allowed && duration->count() == 0)) {
    return std::unexpected(invalid(
        id, text,
        fmt::format("want a duration {} and at most 24h, such as \"30s\", \"2m\" or \"1h30m\"",
                    zero_allowed ? "from 0" : "above 0")));
  }
  out = *duration;
  return base::Ok();
}

}  // namespace

base::Result<FleetOptions> ReadFleetOptions(const config::Store& store) {
  FleetOptions options;
  std::string max_hosts = cli::ReadText(store, cli::SettingId::kMaxHosts);
  if (!max_hosts.empty()) {
    const char* end = max_hosts.data() + max_hosts.size();
    auto [at, error] = std::from_chars(max_hosts.data(), end, options.max_hosts);
    if (error != std::errc() || at != end) {
      return base::Fail("invalid --max-hosts " + base::Quote(max_hosts) + ": not a whole number of hosts");
    }
  }
  options.summary = cli::ReadBool(store, cli::SettingId::kSummary);

  if (std::string parallel = cli::ReadText(store, cli::SettingId::kParallel); !parallel.empty()) {
    const char* end = parallel.data() + parallel.size();
    auto [at, error] = std::from_chars(parallel.data(), end, options.parallel);
    if (error != std::errc() || at != end || options.parallel < 1 || options.parallel > kMostParallel) {
      return std::unexpected(invalid(cli::SettingId::kParallel, parallel, "want a number of hosts from 1 to 1000"));
    }
  }
  for (base::Status status : {
           readShare(store, cli::SettingId::kBatch, 1, options.batch),
           readDuration(store, cli::SettingId::kBatchWait, true, options.batch_wait),
           readShare(store, cli::SettingId::kMaxFailures, 0, options.max_failures),
           readDuration(store, cli::SettingId::kTimeout, false, options.timeout),
       }) {
    if (!status) return std::unexpected(status.error());
  }
  options.group = cli::ReadBool(store, cli::SettingId::kGroup);
  options.output_dir = cli::ReadText(store, cli::SettingId::kOutputDir);
  return options;
}

}  // namespace zembrant::fleet
