#include <string>

#include <fmt/printf.h>

#include "cmd/zembrant/cli/list.h"
#include "pkg/common/config/store.h"
#include "pkg/common/log/log.h"
#include "pkg/zembrant/cloud/filter.h"
#include "pkg/zembrant/cloud/google_client.h"

namespace zembrant::cli {
namespace {

struct Listing {
  std::vector<cloud::Instance> selected;
  size_t listed = 0;
};

// The listing of the fleet commands, step by step and with their messages
// and errors, keeping the size of the whole list as well: the same
// project, endpoint and credentials, "Fetching instance list", the filter,
// "no instances found".
base::Result<Listing> listInstances(std::string_view target) {
  config::Store& settings = config::Default();
  std::string project = settings.ReadText("gcp.projectid");
  if (project.empty()) {
    return base::Fail(fmt::sprintf("missing Google Cloud project ID, consider adding it to your config file: %s",
                                   settings.FileInUse()));
  }
  cloud::GCPClientOptions options;
  options.endpoint = settings.ReadText("gcp.endpoint");
  if (options.endpoint.empty()) options.endpoint = std::string(cloud::kDefaultComputeEndpoint);
  auto client = cloud::NewGCPClient(std::move(options));
  if (!client) return base::Fail(client.error());

  log::Default().Info("Fetching instance list");
  auto all = client->GetInstances(project);
  if (!all) return base::Fail(all.error());

  Listing listing;
  listing.listed = all->size();
  auto selected = cloud::filter(std::move(*all), target);
  if (!selected) return base::Fail(base::Error::Wrap("could not filter instance list", selected.error()));
  if (selected->empty()) return base::Fail("no instances found");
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
  const bool use_private = config::Default().ReadBool("portal.use-private-ip");
  std::string target;
  if (const command::Flag* flag = cmd.LookupFlag("target")) target = flag->value_text();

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

}  // namespace zembrant::cli
