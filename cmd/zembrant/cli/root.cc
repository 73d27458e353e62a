#include "cmd/zembrant/cli/root.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/zembrant/cli/build_info.h"
#include "cmd/zembrant/cli/exit_status.h"
#include "cmd/zembrant/cli/fleet_options.h"
#include "cmd/zembrant/cli/home_directory.h"
#include "cmd/zembrant/cli/stop_gate.h"
#include "pkg/common/config/store.h"
#include "pkg/common/log/log.h"

namespace zembrant::cli {
namespace {

bool writes_completion = false;
command::Command* process_root = nullptr;
const command::Flag* config_flag = nullptr;
const command::Flag* loglevel_flag = nullptr;

// The process arguments after the program name. glibc hands every
// initialization function argc, argv and envp, so Execute needs no
// parameters and main does nothing but call it.
std::vector<std::string>& processArgs() {
  static std::vector<std::string> args;
  return args;
}

void captureArgs(int argc, char** argv, char**) {
  for (int i = 1; i < argc; ++i) processArgs().emplace_back(argv[i]);
}

[[gnu::used, gnu::section(".init_array")]] void (*const kCaptureArgs)(int, char**, char**) = captureArgs;

std::string versionText() {
  return std::string(BuildVersion()) + ", commit: " + std::string(BuildCommit()) + ", date: " +
         std::string(BuildDate());
}

void definePersistentFlags(command::FlagSet& flags, const std::string& home) {
  command::Flag& config = flags.AddText("config", 'c', JoinPath({home, ".zembrant", "config.toml"}), "config file");
  config.SetCompletesFiles(true);
  config_flag = &config;
  std::vector<std::string> levels;
  for (log::Level level : {log::Level::kDebug, log::Level::kInfo, log::Level::kWarn, log::Level::kError,
                           log::Level::kFatal}) {
    levels.emplace_back(log::LevelName(level));
  }
  command::Flag& loglevel = flags.AddText("loglevel", 'l', "info", "Log level");
  loglevel.SetValueChoices(std::move(levels));
  loglevel_flag = &loglevel;
  flags.AddBool("json", 'j', false, "Output logs in JSON format");
  flags.AddText("target", 't', "", "Fetch instances that match the target selection criteria");
  flags.AddBool("insecure", '\0', false, "Skip server certificate verification");
  flags.AddText("ca", '\0', "ca.crt", "Path to the CA cert").SetCompletesFiles(true);
  flags.AddText("cert", '\0', "cert.crt", "Path to the client cert").SetCompletesFiles(true);
  flags.AddText("key", '\0', "key.key", "Path to the client key").SetCompletesFiles(true);
  flags.AddBool("use-private-ip", '\0', false, "Connect to private IPs instead of public ones");
}

// Configuration keys that read their flag: key, long flag name.
constexpr std::pair<const char*, const char*> kBoundKeys[] = {
    {"logging.loglevel", "loglevel"}, {"logging.json", "json"},     {"tls.insecure", "insecure"},
    {"tls.ca", "ca"},                 {"tls.cert", "cert"},         {"tls.key", "key"},
    {"portal.use-private-ip", "use-private-ip"},
};

void bindKeys(command::FlagSet& flags) {
  for (const auto& [key, name] : kBoundKeys) {
    const command::Flag* flag = flags.Lookup(name);
    config::Default().Bind(key, config::FlagBinding{
                                    .changed = [flag] { return flag->changed(); },
                                    .value = [flag] { return flag->value_text(); },
                                    .is_bool = flag->is_bool(),
                                });
  }
  // Keys without a flag. gcp.endpoint is how tests and emulators stand in
  // for the Compute Engine API (environment GCP.ENDPOINT or the file).
  config::Default().SetDefault("gcp.endpoint", "https://compute.googleapis.com/");
  config::Default().Declare("gcp.projectid");
}

}  // namespace

int LogOutputFd() { return writes_completion ? 2 : 1; }

std::string ConfigFlagValue() { return config_flag ? config_flag->value_text() : ""; }

std::string LogLevelCluster() {
  return loglevel_flag != nullptr && loglevel_flag->changed() ? loglevel_flag->cluster() : "";
}

void Execute() {
  // A reader that goes away (a pager, a closed connection) must turn into a
  // failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  HandleInterrupts();

  // Never destroyed: the configuration store reads the flags through their
  // records until the process ends.
  process_root = new command::Command(command::CommandDefinition{
      .use = "zembrant",
      .short_description = "Control your compute fleet at scale",
      .usage_template = command::UsageTemplate::kRoot,
      .version = versionText(),
  });
  command::Command& root = *process_root;
  // The library never prints errors or usage after a failure; they are
  // logged below instead.
  root.AddStartupHook(initConfig);
  root.AddCommand(NewRunCommand());
  root.AddCommand(NewServiceCommand());
  root.AddCommand(NewListCommand());

  auto home = HomeDirectory();
  if (!home) log::Default().Fatal(home.error().Text());

  definePersistentFlags(root.PersistentFlags(), *home);
  bindKeys(root.PersistentFlags());
  AddFleetFlags(root);

  const std::vector<std::string>& args = processArgs();
  writes_completion = command::WritesCompletionScript(root, args);
  base::Status status = root.Execute(args);
  if (!status) log::Default().Error(status.error().Text());
  int code = StopExitStatus();
  if (code == 0) code = ExitStatus(!status);
  if (code != 0) std::exit(code);
}

}  // namespace zembrant::cli
