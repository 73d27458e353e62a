#include "cmd/zembrant/cli/root.h"

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "cmd/zembrant/cli/build_info.h"
#include "cmd/zembrant/cli/exit_status.h"
#include "cmd/zembrant/cli/home_directory.h"
#include "cmd/zembrant/cli/interrupts.h"
#include "cmd/zembrant/cli/settings.h"
#include "cmd/zembrant/cli/strict_scan.h"
#include "pkg/common/config/store.h"
#include "pkg/common/log/log.h"

namespace zembrant::cli {
namespace {

std::string versionText() {
  return std::string(BuildVersion()) + ", commit: " + std::string(BuildCommit()) + ", date: " +
         std::string(BuildDate());
}

// The exit status once dispatch has returned with `status`.
int exitStatusOf(const Invocation& invocation, const base::Status& status) {
  if (invocation.outcome.interrupted_by != 0) return 128 + invocation.outcome.interrupted_by;
  if (log::Default().output_lost()) return kExitCommandFailed;
  if (!status && !invocation.configuration_read) {
    // A usage error stops parsing before the configuration step.
    return StrictRequested(invocation.args, invocation.config_flag->default_text()) ? kExitCommandFailed : 0;
  }
  return ExitStatus(!status, invocation.outcome.failed_hosts);
}

}  // namespace

int Execute(int argc, char** argv) {
  // A reader that goes away (a pager, a closed connection) must turn into a
  // failed write, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  Interrupts interrupts;
  Invocation invocation{.args = std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc),
                        .interrupts = interrupts};

  // Lives until Execute returns: the configuration store reads the flags
  // through their records while the command runs, and nothing reads the
  // store after it.
  auto root = std::make_unique<command::Command>(command::CommandDefinition{
      .use = "zembrant",
      .short_description = "Control your compute fleet at scale",
      .usage_template = command::UsageTemplate::kRoot,
      .version = versionText(),
  });
  // The library never prints errors or usage after a failure; they are
  // logged below instead.
  root->AddStartupHook([&invocation] { initConfig(invocation); });
  root->AddCommand(NewRunCommand(invocation));
  root->AddCommand(NewServiceCommand(invocation));
  root->AddCommand(NewListCommand(invocation));

  auto home = HomeDirectory();
  if (!home) log::Default().Fatal(home.error().Text());

  DefineSettings(*root, *home, config::Default());
  invocation.config_flag = root->PersistentFlags().Lookup(SettingOf(SettingId::kConfig).flag);
  invocation.loglevel_flag = root->PersistentFlags().Lookup(SettingOf(SettingId::kLogLevel).flag);

  invocation.writes_completion = command::WritesCompletionScript(*root, invocation.args);
  base::Status status = root->Execute(invocation.args);
  if (!status) log::Default().Error(status.error().Text());
  return exitStatusOf(invocation, status);
}

}  // namespace zembrant::cli
