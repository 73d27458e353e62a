#include <string>

#include "cmd/zembrant/fleet/fleet_settings.h"
#include "cmd/zembrant/cli/home_directory.h"
#include "cmd/zembrant/fleet/list.h"
#include "cmd/zembrant/cli/settings.h"
#include "pkg/common/config/store.h"
#include "pkg/common/log/log.h"
#include "pkg/zembrant/cloud/filter.h"
#include "pkg/zembrant/cloud/get_instances.h"

namespace zembrant::fleet {
namespace {

struct Listing {
  std::vector<cloud::Instance> selected;
  size_t listed = 0;
};

// The listing of the fleet commands, step by step and with their messages
// and errors, keeping the size of the whole list as well: the same
// project, endpoint, bounds and credentials, "Fetching instance list", the
// filter. A selection of none is an answer here (its count line says
// selected=0), not the fleet commands' "no instances found", unless the
// target failed on every instance.
base::Result<Listing> listInstances(std::string_view target) {
  auto settings = ReadInventorySettings(config::Default(), cli::CredentialsHomeDirectory());
  if (!settings) return base::Fail(std::move(settings.error()));
  auto all = cloud::ListInventory(*settings);
  if (!all) return base::Fail(all.error());

  Listing listing;
  listing.listed = all->size();
  cloud::TargetFailures failures;
  auto selected = cloud::filter(std::move(*all), target, settings->filter, &failures);
  if (!selected) return base::Fail(base::Error::Wrap("could not filter instance list", selected.error()));
  // A target that failed on every instance selected nothing because it is
  // broken, not because nothing matched: that is the fleet commands' error.
  if (selected->empty() && failures.evaluated > 0 && failures.failed == failures.evaluated) {
    return base::Fail(cloud::NoInstancesFound(failures));
  }
  listing.selected = std::move(*selected);
  return listing;
}

// "k=v" pairs in ascending byte order of the keys, joined by commas.
std::string labelText(const std::map<std::string, std::string>& labels) {
  std::string text;
  for (const auto& [key, value] : labels) {
    if (!text.empty()) text += ',';
    text += key + "=" + value;
  }
  return text;
}

}  // namespace

// Shows the instances a fleet command with the same target would contact,
// and where, without contacting any of them.
base::Status ListInstances(command::Command& cmd, const std::vector<std::string>&) {
  const bool use_private = cli::ReadBool(config::Default(), cli::SettingId::kUsePrivateIP);
  const std::string target = cli::FlagText(cmd, cli::SettingId::kTarget);

  auto listing = listInstances(target);
  if (!listing) return base::Fail(std::move(listing.error()));
  for (const cloud::Instance& instance : listing->selected) {
    log::Default()
        .WithFields({
            {"host", instance.Name},
            {"address", instance.GetAddress(use_private)},
            {"public", instance.PublicAddress},
            {"private", instance.PrivateAddress},
            {"labels", labelText(instance.Labels)},
        })
        .Info("Instance");
  }
  log::Default()
      .WithFields({{"selected", std::to_string(listing->selected.size())},
                   {"listed", std::to_string(listing->listed)}})
      .Info("Instances selected");
  return base::Ok();
}

}  // namespace zembrant::fleet
