#include "cmd/zembrant/fleet/fleet_settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include <fmt/printf.h>

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/base/text.h"

namespace zembrant::fleet {
namespace {

// A bound in seconds (fractions allowed) or a count; the value in `out` is
// kept when the key is empty.
template <typename T>
base::Status readBound(const config::Store& store, cli::SettingId id, T& out) {
  std::string text = cli::ReadText(store, id);
  if (text.empty()) return base::Ok();
  errno = 0;
  char* end = nullptr;
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    double seconds = std::strtod(text.c_str(), &end);
    if (*end == '\0' && errno == 0 && seconds > 0 && seconds <= 1e9) {
      out = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
      if (out.count() > 0) return base::Ok();
    }
  } else {
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (*end == '\0' && errno == 0 && n > 0) {
      out = static_cast<T>(n);
      return base::Ok();
    }
  }
  return base::Fail(fmt::sprintf("invalid %s: %s", cli::SettingOf(id).key, base::Quote(text)));
}

base::Status readBounds(const config::Store& store, cloud::InventorySettings& settings) {
  for (base::Status status : {
           readBound(store, cli::SettingId::kGCPListingTimeout, settings.listing.deadline),
           readBound(store, cli::SettingId::kGCPRequestTimeout, settings.request_timeout),
           readBound(store, cli::SettingId::kGCPMaxInstances, settings.listing.max_instances),
           readBound(store, cli::SettingId::kGCPMaxListingBytes, settings.listing.max_bytes),
           readBound(store, cli::SettingId::kGCPMaxPages, settings.listing.max_pages),
           readBound(store, cli::SettingId::kTargetMaxSteps, settings.filter.steps),
           readBound(store, cli::SettingId::kTargetTimeout, settings.filter.time),
       }) {
    if (!status) return status;
  }
  return base::Ok();
}

}  // namespace

cloud::TLSSettings ReadTLSSettings(const config::Store& store) {
  return {
      .insecure = cli::ReadBool(store, cli::SettingId::kInsecure),
      .ca = cli::ReadText(store, cli::SettingId::kCA),
      .cert = cli::ReadText(store, cli::SettingId::kCert),
      .key = cli::ReadText(store, cli::SettingId::kKey),
  };
}

base::Result<cloud::InventorySettings> ReadInventorySettings(const config::Store& store, std::string home) {
  cloud::InventorySettings settings;
  // The project comes first: without one, nothing else matters.
  settings.project = cli::ReadText(store, cli::SettingId::kGCPProjectID);
  if (settings.project.empty()) {
    return base::Fail(fmt::sprintf("missing Google Cloud project ID, consider adding it to your config file: %s",
                                   store.FileInUse()));
  }
  if (base::Status bounds = readBounds(store, settings); !bounds) return base::Fail(bounds.error());
  if (std::string endpoint = cli::ReadText(store, cli::SettingId::kGCPEndpoint); !endpoint.empty()) {
    settings.endpoint = std::move(endpoint);
  }
  settings.home = std::move(home);
  return settings;
}

}  // namespace zembrant::fleet
