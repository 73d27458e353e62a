#pragma once

#include <span>
#include <string>
#include <string_view>

#include "pkg/common/command/command.h"
#include "pkg/common/config/store.h"

namespace zembrant::cli {

// Every setting of the tool. Handlers name a setting by its id; its key,
// flag and default are written only in the table (settings.cc).
enum class SettingId {
  kConfig,
  kLogLevel,
  kJSON,
  kTarget,
  kInsecure,
  kCA,
  kCert,
  kKey,
  kUsePrivateIP,
  kMaxHosts,
  kSummary,
  kStrict,
  kShell,
  kParallel,
  kBatch,
  kBatchWait,
  kMaxFailures,
  kTimeout,
  kGroup,
  kOutputDir,
  kGCPEndpoint,
  kGCPProjectID,
  kGCPListingTimeout,
  kGCPRequestTimeout,
  kGCPMaxInstances,
  kGCPMaxListingBytes,
  kGCPMaxPages,
  kTargetMaxSteps,
  kTargetTimeout,
};

// Which commands carry a setting's flag.
enum class FlagScope {
  kNone,           // a key without a flag (environment or file only)
  kEveryCommand,   // a persistent flag of the root
  kFleetCommands,  // one record shared by `run` and every `service` subcommand
  kRunCommand,     // `run` alone
};

enum class ValueCompletion { kNone, kFiles, kLogLevels };

struct Setting {
  SettingId id = {};
  // The configuration key; empty for a flag the store does not know
  // (--config names the file itself, --target is read from its command).
  std::string_view key = {};
  std::string_view flag = {};  // the long flag name; empty with FlagScope::kNone
  char shorthand = '\0';
  bool is_bool = false;
  bool is_int = false;  // a whole-number flag
  // The flag's default, or the key's default when it has no flag. Empty
  // for a key without either: the library's own figure applies.
  std::string_view default_text = {};
  // The default is this path below the home directory.
  bool below_home = false;
  std::string_view help = {};
  FlagScope scope = FlagScope::kNone;
  ValueCompletion completion = ValueCompletion::kNone;

  // The environment variable of the key (GCP.PROJECTID), by the store's rule.
  std::string environment() const { return config::EnvironmentName(key); }
};

// The table, in the order the flags are defined.
std::span<const Setting> Settings();
const Setting& SettingOf(SettingId id);

// Defines the table's flags on the command tree below `root` (whose `run`
// and `service` commands must already exist) and makes every key known to
// `store`: bound to its flag, given its default, or declared. `home` is the
// home directory that defaults below it are joined to. Done once.
void DefineSettings(command::Command& root, std::string_view home, config::Store& store);

// A key's value from `store`, by the store's precedence.
std::string ReadText(const config::Store& store, SettingId id);
bool ReadBool(const config::Store& store, SettingId id);
// The boolean keys this tool added (fleet.*) take only boolean values; the
// other boolean keys read any other text as false. The first key of the
// table whose value is not a boolean, as an error naming it, its source and
// the value.
bool ChecksBoolValue(const Setting& setting);
base::Status CheckToolBooleans(const config::Store& store);
// A flag-only setting's value as `cmd` sees it; empty when `cmd` lacks it.
std::string FlagText(command::Command& cmd, SettingId id);

}  // namespace zembrant::cli
