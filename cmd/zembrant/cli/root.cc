#include "cmd/zembrant/cli/root.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/zembrant/cli/build_info.h"
#include "cmd/zembrant/cli/exit_status.h"
#include "cmd/zembrant/cli/home_directory.h"
#include "cmd/zembrant/cli/settings.h"
#include "cmd/zembrant/cli/stop_gate.h"
#include "cmd/zembrant/cli/strict_scan.h"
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

}  // namespace

const std::vector<std::string>& ProcessArgs() { return processArgs(); }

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

  DefineSettings(root, *home, config::Default());
  config_flag = root.PersistentFlags().Lookup(SettingOf(SettingId::kConfig).flag);
  loglevel_flag = root.PersistentFlags().Lookup(SettingOf(SettingId::kLogLevel).flag);

  const std::vector<std::string>& args = processArgs();
  writes_completion = command::WritesCompletionScript(root, args);
  base::Status status = root.Execute(args);
  if (!status) log::Default().Error(status.error().Text());
  int code = StopExitStatus();
  if (code == 0 && !status && !ConfigurationRead()) {
    // A usage error stops parsing before the configuration step.
    code = StrictRequested(args, config_flag->default_text()) ? kExitCommandFailed : 0;
  } else if (code == 0) {
    code = ExitStatus(!status);
  }
  if (code != 0) std::exit(code);
}

}  // namespace zembrant::cli
