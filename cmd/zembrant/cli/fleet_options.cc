#include "cmd/zembrant/cli/fleet_options.h"

#include <charconv>
#include <string>

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/base/text.h"

namespace zembrant::cli {

base::Result<FleetOptions> ReadFleetOptions(const config::Store& store) {
  FleetOptions options;
  std::string max_hosts = ReadText(store, SettingId::kMaxHosts);
  if (!max_hosts.empty()) {
    const char* end = max_hosts.data() + max_hosts.size();
    auto [at, error] = std::from_chars(max_hosts.data(), end, options.max_hosts);
    if (error != std::errc() || at != end) {
      return base::Fail("invalid --max-hosts " + base::Quote(max_hosts) + ": not a whole number of hosts");
    }
  }
  options.summary = ReadBool(store, SettingId::kSummary);
  return options;
}

}  // namespace zembrant::cli
