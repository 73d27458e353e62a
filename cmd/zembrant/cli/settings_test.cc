// The settings table as the tool uses it: flags defined on a command tree,
// keys bound in a store, and every source of every key reaching the reader
// in the store's order.
#include "cmd/zembrant/cli/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "tests/support/files.h"

namespace zembrant::cli {
namespace {

// A command tree shaped like the tool's: the fleet flags go to `run` and to
// each `service` subcommand.
struct Tree {
  std::unique_ptr<command::Command> root;
  std::function<void(command::Command&)> on_run;

  Tree() {
    root = std::make_unique<command::Command>(command::CommandDefinition{.use = "zembrant"});
    auto handler = [this](command::Command& cmd, const std::vector<std::string>&) {
      if (on_run) on_run(cmd);
      return base::Ok();
    };
    root->AddCommand(std::make_unique<command::Command>(command::CommandDefinition{.use = "run", .handler = handler}));
    auto service = std::make_unique<command::Command>(command::CommandDefinition{.use = "service"});
    service->AddCommand(
        std::make_unique<command::Command>(command::CommandDefinition{.use = "restart", .handler = handler}));
    root->AddCommand(std::move(service));
  }
};

// One value per source, told apart by text, or for booleans by flipping at
// each source that should win.
struct Values {
  std::string file, environment, flag;
};
Values valuesFor(const Setting& s) {
  if (s.is_bool) return {"true", "false", "true"};
  if (s.is_int) return {"11", "12", "13"};
  std::string name(s.key);
  return {"file-" + name, "env-" + name, "flag-" + name};
}

// The file's text for the keys in `file`: each key in the table of its
// first segment, as users write it.
std::string tomlFor(const std::map<std::string, std::string>& file) {
  std::map<std::string, std::string> sections;
  for (const auto& [key, value] : file) {
    const Setting* setting = nullptr;
    for (const Setting& s : Settings()) {
      if (s.key == key) setting = &s;
    }
    size_t dot = key.find('.');
    std::string text = setting != nullptr && setting->is_bool ? value : "\"" + value + "\"";
    sections[key.substr(0, dot)] += key.substr(dot + 1) + " = " + text + "\n";
  }
  std::string toml;
  for (const auto& [section, body] : sections) toml += "[" + section + "]\n" + body;
  return toml;
}

class SettingsTest : public ::testing::Test {
 protected:
  // What `key` reads as, in a store with the table defined, after the
  // command line `args`, with `environment` and a file holding `file`.
  std::string readAfter(const Setting& setting, std::vector<std::string> args,
                        std::map<std::string, std::string> environment, std::map<std::string, std::string> file) {
    Tree tree;
    config::Store store;
    DefineSettings(*tree.root, "/home/ops", store);
    store.SetEnvironment([environment](const std::string& name) -> std::optional<std::string> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    });
    store.EnableEnvironment();
    store.SetFile(dir_.Write("config.toml", tomlFor(file)));
    EXPECT_TRUE(store.ReadFile().has_value());
    std::optional<std::string> seen;
    tree.on_run = [&](command::Command&) {
      seen = setting.is_bool ? (ReadBool(store, setting.id) ? "true" : "false") : ReadText(store, setting.id);
    };
    base::Status status = tree.root->Execute(args);
    EXPECT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_TRUE(seen.has_value()) << "the handler did not run";
    return seen.value_or("(not run)");
  }

  testsupport::TempDir dir_;
};

TEST_F(SettingsTest, EveryKeyReadsFlagThenEnvironmentThenFileThenDefault) {
  for (const Setting& s : Settings()) {
    if (s.key.empty()) continue;
    SCOPED_TRACE(std::string(s.key));
    const std::string key(s.key);
    const std::string variable = s.environment();
    const Values v = valuesFor(s);
    // Both commands that carry a fleet flag share its one record.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"run", "x"}, std::vector<std::string>{"service", "restart", "x"}}) {
      if (s.scope == FlagScope::kRunCommand && command.front() != "run") continue;
      EXPECT_EQ(readAfter(s, command, {}, {}), s.default_text);
      EXPECT_EQ(readAfter(s, command, {}, {{key, v.file}}), v.file);
      EXPECT_EQ(readAfter(s, command, {{variable, v.environment}}, {{key, v.file}}), v.environment);
      // An empty variable counts as unset.
      EXPECT_EQ(readAfter(s, command, {{variable, ""}}, {{key, v.file}}), v.file);
      if (s.scope == FlagScope::kNone) continue;
      std::vector<std::string> args = command;
      args.push_back("--" + std::string(s.flag) + "=" + v.flag);
      EXPECT_EQ(readAfter(s, args, {{variable, v.environment}}, {{key, v.file}}), v.flag);
      if (s.shorthand != '\0') {
        args = command;
        args.push_back(std::string("-") + s.shorthand);
        if (!s.is_bool) args.push_back(v.flag);
        EXPECT_EQ(readAfter(s, args, {{variable, v.environment}}, {{key, v.file}}), v.flag);
      }
      // Given with its default value, the flag still wins.
      args = command;
      args.push_back("--" + std::string(s.flag) + "=" + std::string(s.default_text));
      EXPECT_EQ(readAfter(s, args, {{variable, v.environment}}, {{key, v.file}}), s.default_text);
    }
  }
}

TEST_F(SettingsTest, AFileWithEveryKeyHasNoUnusedKey) {
  std::map<std::string, std::string> file;
  for (const Setting& s : Settings()) {
    if (!s.key.empty()) file[std::string(s.key)] = valuesFor(s).file;
  }
  Tree tree;
  config::Store store;
  DefineSettings(*tree.root, "/home/ops", store);
  file["gcp.projetid"] = "typo";
  store.SetFile(dir_.Write("config.toml", tomlFor(file)));
  ASSERT_TRUE(store.ReadFile().has_value());
  EXPECT_EQ(store.UnreadFileKeys(), std::vector<std::string>{"gcp.projetid"});
}

TEST_F(SettingsTest, FlagsWithoutAKeyAndTheirDefaults) {
  Tree tree;
  config::Store store;
  DefineSettings(*tree.root, "/home/ops/", store);
  command::Command& run = *tree.root->FindChild("run");
  EXPECT_EQ(run.LookupFlag("config")->default_text(), "/home/ops/.zembrant/config.toml");
  EXPECT_EQ(run.LookupFlag("max-hosts")->default_text(), "0");
  EXPECT_EQ(tree.root->LookupFlag("max-hosts"), nullptr) << "a fleet flag belongs to the fleet commands only";

  std::string target;
  tree.on_run = [&](command::Command& cmd) { target = FlagText(cmd, SettingId::kTarget); };
  ASSERT_TRUE(tree.root->Execute({"run", "-t", "Name == \"a\"", "x"}).has_value());
  EXPECT_EQ(target, "Name == \"a\"");
  ASSERT_TRUE(tree.root->Execute({"-c", "/etc/z.toml", "run", "x"}).has_value());
  EXPECT_EQ(run.LookupFlag("config")->value_text(), "/etc/z.toml");
}

TEST_F(SettingsTest, RolloutFlagsTheirTypesAndDefaults) {
  Tree tree;
  config::Store store;
  DefineSettings(*tree.root, "/home/ops", store);
  struct Case {
    const char* flag;
    command::FlagType type;
    const char* default_text;
  } cases[] = {
      {"max-hosts", command::FlagType::kInt, "0"},      {"parallel", command::FlagType::kInt, "1000"},
      {"batch", command::FlagType::kText, ""},          {"batch-wait", command::FlagType::kText, ""},
      {"max-failures", command::FlagType::kText, ""},   {"timeout", command::FlagType::kText, "10s"},
      {"group", command::FlagType::kBool, "false"},     {"output-dir", command::FlagType::kText, ""},
  };
  command::Command& restart = *tree.root->FindChild("service")->FindChild("restart");
  for (const Case& c : cases) {
    for (command::Command* cmd : {tree.root->FindChild("run"), &restart}) {
      const command::Flag* flag = cmd->LookupFlag(c.flag);
      ASSERT_NE(flag, nullptr) << c.flag;
      EXPECT_EQ(flag->type(), c.type) << c.flag;
      EXPECT_EQ(flag->default_text(), c.default_text) << c.flag;
    }
    EXPECT_EQ(tree.root->LookupFlag(c.flag), nullptr) << c.flag;
  }
}

}  // namespace
}  // namespace zembrant::cli
