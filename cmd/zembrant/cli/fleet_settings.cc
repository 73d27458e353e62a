#include "cmd/zembrant/cli/fleet_settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include <fmt/printf.h>

#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/base/text.h"

namespace zembrant::cli {
namespace {

// A bound in seconds (fractions allowed) or a count; the value in `out` is
// kept when the key is empty.
template <typename T>
base::Status readBound(const config::Store& store, SettingId id, T& out) {
  std::string text = ReadText(store, id);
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
  return base::Fail(fmt::sprintf("invalid %s: %s", SettingOf(id).key, base::Quote(text)));
}

base::Status readBounds(const config::Store& store, cloud::InventorySettings& settings) {
  for (base::Status status : {
           readBound(store, SettingId::kGCPListingTimeout, settings.listing.deadline),
           readBound(store, SettingId::kGCPRequestTimeout, settings.request_timeout),
           readBound(store, SettingId::kGCPMaxInstances, settings.listing.max_instances),
           readBound(store, SettingId::kGCPMaxListingBytes, settings.listing.max_bytes),
           readBound(store, SettingId::kGCPMaxPages, settings.listing.max_pages),
           readBound(store, SettingId::kTargetMaxSteps, settings.filter.steps),
           readBound(store, SettingId::kTargetTimeout, settings.filter.time),
       }) {
    if (!status) return status;
  }
  return base::Ok();
}

}  // namespace

cloud::TLSSettings ReadTLSSettings(const config::Store& store) {
  return {
      .insecure = ReadBool(store, SettingId::kInsecure),
      .ca = ReadText(store, SettingId::kCA),
      .cert = ReadText(store, SettingId::kCert),
      .key = ReadText(store, SettingId::kKey),
  };
}

base::Result<cloud::InventorySettings> ReadInventorySettings(const config::Store& store, std::string home) {
  cloud::InventorySettings settings;
  // The project comes first: without one, nothing else matters.
  settings.project = ReadText(store, SettingId::kGCPProjectID);
  if (settings.project.empty()) {
    return base::Fail(fmt::sprintf("missing Google Cloud project ID, consider adding it to your config file: %s",
                                   store.FileInUse()));
  }
  if (base::Status bounds = readBounds(store, settings); !bounds) return base::Fail(bounds.error());
  if (std::string endpoint = ReadText(store, SettingId::kGCPEndpoint); !endpoint.empty()) {
    settings.endpoint = std::move(endpoint);
  }
  settings.home = std::move(home);
  return settings;
}

}  // namespace zembrant::cli
