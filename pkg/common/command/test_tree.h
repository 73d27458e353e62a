/*
 * Builds the whole tree in one constructor and points its callbacks at the public members of the
 * same object. A test calls Execute and then reads `out`, `err`, `hooks` and `calls`. The members
 * are never reset, so results add up over several Execute calls on one tree.
 */
#pragma once

// A command tree shaped like the tool's, for the library's tests: the root
// with nine persistent flags, run, and service with four subcommands.
// Output, error output, start-up hook calls and handler calls are recorded.

#include <memory>
#include <string>
#include <vector>

#include "pkg/common/command/command.h"

namespace zembrant::command::testing {

// `command` is the full command path and not the bare name, which tells a subcommand from a
// top-level command.
struct Call {
  std::string command;
  std::vector<std::string> args;
};

// The callbacks capture `this`, so a tree must stay where it was constructed; after a move they
// would still write to the old object.
class TestTree {
 public:
  // `home` only shapes the default of the config flag; nothing is read from that directory here.
  explicit TestTree(std::string home = "/home/ops") {
    root = std::make_unique<Command>(CommandDefinition{
        .use = "zembrant",
        .short_description = "Control your compute fleet at scale",
        .usage_template = UsageTemplate::kRoot,
        .version = "1.2.3, commit: abcdef0, date: 2026-12-21T08:14:57Z",
    });
    root->SetOutput([this](std::string_view t) { out += t; });
    root->SetErrorOutput([this](std::string_view t) { err += t; });
    root->AddStartupHook([this] { ++hooks; });
    Handler record = [this](Command& cmd, const std::vector<std::string>& args) -> base::Status {
      // Recorded before fail_with is looked at, so a failing call is listed too. fail_with is read
      // on each call and can be set after construction.
      calls.push_back({cmd.CommandPath(), args});
      if (fail_with.empty()) return base::Ok();
      return base::Fail(fail_with);
    };
    root->AddCommand(std::make_unique<Command>(CommandDefinition{
        .use = "run <command to run>",
        .short_description = "Run a shell command on remote servers",
        .example = "  zembrant run whoami\n"
                   "  zembrant run whoami --target \"labels.foo = bar AND labels.environment = staging\"",
        .args = AtLeastArgs(1),
        .handler = record,
        .usage_template = UsageTemplate::kCommand,
    }));
    // service has no handler of its own. It is filled with its subcommands first, because the
    // pointer is empty once it has been moved into the root.
    auto service = std::make_unique<Command>(CommandDefinition{
        .use = "service",
        .short_description = "Manage services",
        .usage_template = UsageTemplate::kCommand,
    });
    struct Sub {
      const char* name;
      const char* use;
      const char* description;
    };
    // stop is added before status, so the order of adding differs from the order by name.
    for (Sub sub : {Sub{"restart", "restart <servicename>", "Restart a service"},
                    Sub{"start", "start <servicename>", "Start a service"},
                    Sub{"stop", "stop <servicename>", "Stop a service"},
                    Sub{"status", "status <servicename>", "Return the status of the service"}}) {
      // No usage template is set here, unlike for run and service, so these commands exercise the
      // choice made by EffectiveUsageTemplate.
      service->AddCommand(std::make_unique<Command>(CommandDefinition{
          .use = sub.use,
          .short_description = sub.description,
          .example = std::string("  zembrant service ") + sub.name + " nginx",
          .args = AtLeastArgs(1),
          .handler = record,
      }));
    }
    root->AddCommand(std::move(service));
    FlagSet& p = root->PersistentFlags();
    p.AddText("config", 'c', home + "/.zembrant/config.toml", "config file");
    // The setter returns nothing, so it has to end the chain.
    p.AddText("loglevel", 'l', "info", "Log level")
        .SetValueChoices({"debug", "info", "warn", "error", "fatal"});
    p.AddBool("json", 'j', false, "Output logs in JSON format");
    p.AddText("target", 't', "", "Fetch instances that match the target selection criteria");
    p.AddBool("insecure", '\0', false, "Skip server certificate verification");
    p.AddText("ca", '\0', "ca.crt", "Path to the CA cert").SetCompletesFiles(true);
    p.AddText("cert", '\0', "cert.crt", "Path to the client cert").SetCompletesFiles(true);
    p.AddText("key", '\0', "key.key", "Path to the client key").SetCompletesFiles(true);
    p.AddBool("use-private-ip", '\0', false, "Connect to private IPs instead of public ones");
    p.Lookup("config")->SetCompletesFiles(true);
  }

  base::Status Execute(std::vector<std::string> args) { return root->Execute(args); }
  // The flag must exist, since the lookup result is used without a check. Inside this class the
  // name Flag means this method, not the flag type.
  std::string Flag(const std::string& name) { return root->LookupFlag(name)->value_text(); }

  std::unique_ptr<Command> root;
  std::string out;
  std::string err;
  int hooks = 0;
  std::vector<Call> calls;
  std::string fail_with;
};

}  // namespace zembrant::command::testing
