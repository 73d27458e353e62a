#include "cmd/zembrant/cli/settings.h"

#include <cassert>
#include <memory>
#include <vector>

#include "cmd/zembrant/cli/home_directory.h"
#include "pkg/common/log/level.h"
#include "pkg/zembrant/cloud/compute_endpoint.h"

namespace zembrant::cli {
namespace {

using enum SettingId;
using enum FlagScope;

// Flags first, in the order they have always been defined (help and
// completion sort them by name), then the keys without a flag.
constexpr Setting kSettings[] = {
    {.id = kConfig, .flag = "config", .shorthand = 'c', .default_text = ".zembrant/config.toml",
     .below_home = true, .help = "config file", .scope = kEveryCommand, .completion = ValueCompletion::kFiles},
    {.id = kLogLevel, .key = "logging.loglevel", .flag = "loglevel", .shorthand = 'l', .default_text = "info",
     .help = "Log level", .scope = kEveryCommand, .completion = ValueCompletion::kLogLevels},
    {.id = kJSON, .key = "logging.json", .flag = "json", .shorthand = 'j', .is_bool = true, .default_text = "false",
     .help = "Output logs in JSON format", .scope = kEveryCommand},
    {.id = kTarget, .flag = "target", .shorthand = 't',
     .help = "Fetch instances that match the target selection criteria", .scope = kEveryCommand},
    {.id = kInsecure, .key = "tls.insecure", .flag = "insecure", .is_bool = true, .default_text = "false",
     .help = "Skip server certificate verification", .scope = kEveryCommand},
    {.id = kCA, .key = "tls.ca", .flag = "ca", .default_text = "ca.crt", .help = "Path to the CA cert",
     .scope = kEveryCommand, .completion = ValueCompletion::kFiles},
    {.id = kCert, .key = "tls.cert", .flag = "cert", .default_text = "cert.crt", .help = "Path to the client cert",
     .scope = kEveryCommand, .completion = ValueCompletion::kFiles},
    {.id = kKey, .key = "tls.key", .flag = "key", .default_text = "key.key", .help = "Path to the client key",
     .scope = kEveryCommand, .completion = ValueCompletion::kFiles},
    {.id = kUsePrivateIP, .key = "portal.use-private-ip", .flag = "use-private-ip", .is_bool = true,
     .default_text = "false", .help = "Connect to private IPs instead of public ones", .scope = kEveryCommand},
    {.id = kMaxHosts, .key = "fleet.max-hosts", .flag = "max-hosts", .is_int = true, .default_text = "0",
     .help = "Most hosts the target may select; more is an error (0: no limit)", .scope = kFleetCommands},
    {.id = kSummary, .key = "fleet.summary", .flag = "summary", .is_bool = true, .default_text = "false",
     .help = "Log a summary of the hosts' outcomes at the end", .scope = kFleetCommands},
    {.id = kStrict, .key = "fleet.strict", .flag = "strict", .is_bool = true, .default_text = "false",
     .help = "Exit with status 1 when the command fails, 2 when a host fails", .scope = kFleetCommands},
    {.id = kShell, .key = "fleet.shell", .flag = "shell", .is_bool = true, .default_text = "false",
     .help = "Send the command text as one argument of sh -c (sh must be on the agent's allow-list)",
     .scope = kRunCommand},
    {.id = kParallel, .key = "fleet.parallel", .flag = "parallel", .is_int = true, .default_text = "1000",
     .help = "Most hosts contacted at once, 1 to 1000", .scope = kFleetCommands},
    {.id = kBatch, .key = "fleet.batch", .flag = "batch",
     .help = "Contact the hosts in waves of N or P% of them, taken in the order of their names",
     .scope = kFleetCommands},
    {.id = kBatchWait, .key = "fleet.batch-wait", .flag = "batch-wait",
     .help = "Pause between two waves of --batch, e.g. 30s", .scope = kFleetCommands},
    {.id = kMaxFailures, .key = "fleet.max-failures", .flag = "max-failures",
     .help = "Contact no further host once more than N or P% of the hosts have failed", .scope = kFleetCommands},
    {.id = kTimeout, .key = "fleet.timeout", .flag = "timeout", .default_text = "10s",
     .help = "Deadline of each host's call once connected, e.g. 90s", .scope = kFleetCommands},
    {.id = kGroup, .key = "fleet.group", .flag = "group", .is_bool = true, .default_text = "false",
     .help = "Log one block per distinct outcome at the end instead of a line per host",
     .scope = kFleetCommands},
    {.id = kOutputDir, .key = "fleet.output-dir", .flag = "output-dir",
     .help = "Also write each host's answer to a file named after the host in this directory",
     .scope = kFleetCommands, .completion = ValueCompletion::kFiles},
    // Keys without a flag. gcp.endpoint is how tests and emulators stand in
    // for the Compute Engine API; the bounds are for very large projects.
    {.id = kGCPEndpoint, .key = "gcp.endpoint", .default_text = cloud::kDefaultComputeEndpoint,
     .help = "The Compute Engine API endpoint"},
    {.id = kGCPProjectID, .key = "gcp.projectid", .help = "The Google Cloud project whose instances are listed"},
    {.id = kGCPListingTimeout, .key = "gcp.listing-timeout", .help = "Most seconds the whole listing may take"},
    {.id = kGCPRequestTimeout, .key = "gcp.request-timeout", .help = "Most seconds one listing request may take"},
    {.id = kGCPMaxInstances, .key = "gcp.max-instances", .help = "Most instances the listing may keep"},
    {.id = kGCPMaxListingBytes, .key = "gcp.max-listing-bytes",
     .help = "Most bytes the kept instances may hold, estimated"},
    {.id = kGCPMaxPages, .key = "gcp.max-pages", .help = "Most pages the listing may read"},
    {.id = kTargetMaxSteps, .key = "target.max-steps", .help = "Most steps the target may take over all instances"},
    {.id = kTargetTimeout, .key = "target.timeout", .help = "Most seconds the target may take over all instances"},
};

constexpr bool inIdOrder() {
  for (size_t i = 0; i < std::size(kSettings); ++i) {
    if (static_cast<size_t>(kSettings[i].id) != i) return false;
  }
  return true;
}
static_assert(inIdOrder(), "SettingOf indexes the table by id");

std::vector<std::string> levelNames() {
  std::vector<std::string> levels;
  for (log::Level level : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn, log::Level::kError,
                           log::Level::kFatal}) {
    levels.emplace_back(log::LevelName(level));
  }
  return levels;
}

std::vector<command::Command*> fleetCommands(command::Command& root) {
  std::vector<command::Command*> out;
  if (command::Command* run = root.FindChild("run")) out.push_back(run);
  if (command::Command* service = root.FindChild("service")) {
    for (const auto& sub : service->Commands()) {
      if (!sub->IsGroup()) out.push_back(sub.get());
    }
  }
  return out;
}

std::shared_ptr<command::Flag> defineFlag(const Setting& setting, std::string_view home,
                                          command::Command& root) {
  std::string default_text(setting.default_text);
  if (setting.below_home) default_text = JoinPath({home, setting.default_text});
  command::FlagType type = setting.is_bool  ? command::FlagType::kBool
                           : setting.is_int ? command::FlagType::kInt
                                            : command::FlagType::kText;
  auto flag = std::make_shared<command::Flag>(std::string(setting.flag), setting.shorthand, type,
                                              std::move(default_text), std::string(setting.help));
  if (setting.completion == ValueCompletion::kFiles) flag->SetCompletesFiles(true);
  if (setting.completion == ValueCompletion::kLogLevels) flag->SetValueChoices(levelNames());
  if (setting.scope == kEveryCommand) {
    assert(root.PersistentFlags().Lookup(setting.flag) == nullptr);
    root.PersistentFlags().AddShared(flag);
  } else if (setting.scope == kRunCommand) {
    if (command::Command* run = root.FindChild("run")) run->Flags().AddShared(flag);
  } else {
    for (command::Command* cmd : fleetCommands(root)) cmd->Flags().AddShared(flag);
  }
  return flag;
}

}  // namespace

std::span<const Setting> Settings() { return kSettings; }

const Setting& SettingOf(SettingId id) { return kSettings[static_cast<size_t>(id)]; }

void DefineSettings(command::Command& root, std::string_view home, config::Store& store) {
  for (const Setting& setting : kSettings) {
    std::shared_ptr<command::Flag> flag;
    if (setting.scope != kNone) flag = defineFlag(setting, home, root);
    if (setting.key.empty()) continue;
    std::string key(setting.key);
    if (flag) {
      store.Bind(key, config::FlagBinding{
                          .changed = [flag] { return flag->changed(); },
                          .value = [flag] { return flag->value_text(); },
                          .is_bool = setting.is_bool,
                      });
    } else if (!setting.default_text.empty()) {
      store.SetDefault(key, std::string(setting.default_text));
    } else {
      store.Declare(key);
    }
  }
}

std::string ReadText(const config::Store& store, SettingId id) { return store.ReadText(SettingOf(id).key); }

bool ReadBool(const config::Store& store, SettingId id) { return store.ReadBool(SettingOf(id).key); }

bool ChecksBoolValue(const Setting& setting) { return setting.is_bool && setting.key.starts_with("fleet."); }

base::Status CheckToolBooleans(const config::Store& store) {
  for (const Setting& setting : kSettings) {
    if (!ChecksBoolValue(setting)) continue;
    auto value = store.ReadCheckedBool(setting.key);
    if (!value) return base::Fail(std::move(value.error()));
  }
  return base::Ok();
}

std::string FlagText(command::Command& cmd, SettingId id) {
  const command::Flag* flag = cmd.LookupFlag(SettingOf(id).flag);
  return flag != nullptr ? flag->value_text() : "";
}

}  // namespace zembrant::cli
