// Messages through the built executable: each names the cause of a failure
// instead of hiding it, and each example the help shows is one the tool
// accepts.
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zembrant/cloud/filter.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/fanout/fleet_run.h"

namespace zembrant::diagnosticstest {
namespace {

namespace fs = std::filesystem;
using testsupport::BinDir;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using fanouttest::FleetRun;
using fanouttest::FleetRunOptions;
using fanouttest::RunInFleet;
using ::testing::HasSubstr;

#define RUN_OR_SKIP(run, ...)                                                          \
  FleetRun run = RunInFleet(__VA_ARGS__);                                              \
  if (run.status == 77) GTEST_SKIP() << "no private network namespace: " << run.err; \
  ASSERT_EQ(run.status, 0) << run.err << run.out.substr(0, 2000)

// A home directory whose configuration file sets nothing.
class TempHome : public testsupport::TempDir {
 public:
  TempHome() : TempDir("zembrant-diag") { Write(".zembrant/config.toml", "# nothing set\n"); }
};

ProcessResult zembrant(const TempHome& home, std::vector<std::string> args) {
  args.insert(args.begin(), BinDir() + "/zembrant");
  return RunProcess(args, {.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"}});
}

// The lines of the "Examples:" section of a help screen.
std::vector<std::string> examples(const std::string& help) {
  std::vector<std::string> out;
  std::stringstream ss(help);
  bool in_examples = false;
  for (std::string line; std::getline(ss, line);) {
    if (line == "Examples:") {
      in_examples = true;
    } else if (in_examples && line.starts_with("  ")) {
      out.push_back(line);
    } else {
      in_examples = false;
    }
  }
  return out;
}

// The words a POSIX shell makes of `line`, with its first word (the
// program's name) dropped.
std::vector<std::string> shellWords(const std::string& line) {
  ProcessResult r = RunProcess({"/bin/sh", "-c", "set -- " + line + "; shift; printf '%s\\0' \"$@\""}, {});
  EXPECT_EQ(r.exit_code, 0) << line << ": " << r.err;
  std::vector<std::string> words;
  for (size_t start = 0, end; (end = r.out.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(r.out.substr(start, end - start));
  }
  return words;
}

// Every command path that has a help screen.
const std::vector<std::vector<std::string>> kHelpScreens = {
    {},           {"run"},          {"list"},       {"service"},    {"service", "restart"}, {"service", "start"},
    {"service", "stop"}, {"service", "status"}, {"help"}, {"completion"},   {"completion", "bash"},
    {"completion", "zsh"}, {"completion", "fish"}, {"completion", "powershell"},
};

TEST(HelpExamplesTest, EveryTargetInEveryExampleCompiles) {
  TempHome home;
  size_t targets = 0;
  for (const auto& path : kHelpScreens) {
    std::vector<std::string> args = path;
    args.push_back("--help");
    ProcessResult help = zembrant(home, args);
    ASSERT_EQ(help.exit_code, 0) << ::testing::PrintToString(args);
    for (const std::string& line : examples(help.out)) {
      std::vector<std::string> words = shellWords(line);
      for (size_t i = 0; i < words.size(); ++i) {
        std::string target;
        if ((words[i] == "--target" || words[i] == "-t") && i + 1 < words.size()) target = words[i + 1];
        if (words[i].starts_with("--target=")) target = words[i].substr(9);
        if (target.empty()) continue;
        ++targets;
        auto compiled = cloud::Target::Compile(target);
        EXPECT_TRUE(compiled.has_value()) << line << "\n" << (compiled ? "" : compiled.error().Text());
      }
    }
  }
  // The run example with a target is among them: the check above saw it.
  EXPECT_GE(targets, 1u);
}

TEST(HelpExamplesTest, TheRunExampleSelectsItsHostsInAFleet) {
  TempHome home;
  ProcessResult help = zembrant(home, {"help", "run"});
  EXPECT_THAT(help.out, ::testing::Not(HasSubstr("labels.foo = bar AND labels.environment = staging")));
  std::vector<std::string> lines = examples(help.out);
  ASSERT_EQ(lines.size(), 2u) << help.out;
  const std::string example = lines[1];
  EXPECT_EQ(example,
            "  zembrant run whoami --target 'Labels[\"foo\"] == \"bar\" and Labels[\"environment\"] == \"staging\"'");

  // Pasted into a shell, with the fleet's hosts labelled foo=bar and
  // environment alternating staging and prod: the staging half answers.
  std::string command = example.substr(example.find("zembrant") + 8);
  FleetRunOptions o;
  o.fleet = {"--hosts", "6", "--label", "foo=bar", "--label-cycle", "environment=staging,prod"};
  o.prefix = {"/bin/sh", "-c", "exec \"$0\"" + command + " \"$@\""};
  RUN_OR_SKIP(run, o);
  std::set<std::string> answered;
  for (const auto& [host, line] : run.HostLines()) {
    EXPECT_EQ(line["level"], "info") << line.dump();
    answered.insert(host);
  }
  EXPECT_EQ(answered, (std::set<std::string>{"host-00000", "host-00002", "host-00004"})) << run.out;
}

// Agents that insist on a verified client certificate, asked with the
// insecure profile: the connection breaks at once, and the call's send and
// its close both see it.
TEST(CombinedErrorsTest, AFailureSeenTwiceIsSaidOnce) {
  FleetRunOptions o;
  o.fleet = {"--hosts", "12"};
  o.tool = {"run", "uptime", "--insecure"};
  RUN_OR_SKIP(run, o);
  ASSERT_EQ(run.HostLineCount(), 12u) << run.out;
  size_t single = 0;
  for (const auto& [host, line] : run.HostLines()) {
    ASSERT_EQ(line["level"], "error") << line.dump();
    std::string message = line["message"];
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      size_t end = message.find("; ", start);
      parts.push_back(message.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    std::set<std::string> distinct(parts.begin(), parts.end());
    EXPECT_EQ(distinct.size(), parts.size()) << host << ": " << message;
    single += parts.size() == 1 ? 1 : 0;
  }
  EXPECT_GE(single, 1u) << run.out;
}

TEST(LogLevelTest, ALevelCutFromALetterClusterSaysWhereItCameFrom) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string tried;
  } cases[] = {
      {{"run", "ls", "-la"}, "(a, from -la; to pass options to the remote command, put -- before it)"},
      {{"run", "ls", "-l", "A"}, "(a)"},
      {{"run", "ls", "--loglevel=a"}, "(a)"},
  };
  for (const Case& c : cases) {
    ProcessResult r = zembrant(home, c.args);
    EXPECT_EQ(r.exit_code, 1) << ::testing::PrintToString(c.args);
    EXPECT_THAT(r.out, HasSubstr("couldn't parse log level: invalid level " + c.tried + "\n"));
  }
  // The bare "(a)" of before is gone for the cluster.
  ProcessResult cluster = zembrant(home, {"run", "ls", "-la"});
  EXPECT_THAT(cluster.out, ::testing::Not(HasSubstr("invalid level (a)")));
}

TEST(CaFileTest, AFileWithoutACertificateIsNamedOnceBeforeTheListing) {
  TempHome home;
  const std::string ca = home.Write("hostname", "web-1\n");
  FleetRunOptions o;
  o.fleet = {"--hosts", "5"};
  o.tool = {"run", "uptime", "--ca", ca};
  RUN_OR_SKIP(run, o);
  ASSERT_GE(run.lines.size(), 2u) << run.out;
  EXPECT_EQ(run.lines[0]["level"], "warn");
  EXPECT_EQ(run.lines[0]["message"], "CA file \"" + ca + "\" holds no usable certificate: no agent can be verified");
  EXPECT_EQ(run.lines[1]["message"], "Fetching instance list");
  size_t warnings = 0;
  for (const auto& line : run.lines) warnings += line["level"] == "warn" ? 1 : 0;
  EXPECT_EQ(warnings, 1u) << run.out;
  // Each host still gets its own line with the verification failure.
  ASSERT_EQ(run.HostLineCount(), 5u) << run.out;
  for (const auto& [host, line] : run.HostLines()) {
    EXPECT_THAT(line["message"].get<std::string>(), HasSubstr("certificate verify failed")) << host;
  }

  // The fleet's own CA: no warning.
  FleetRunOptions good;
  good.fleet = {"--hosts", "2"};
  good.tool = {"run", "uptime"};
  RUN_OR_SKIP(fine, good);
  for (const auto& line : fine.lines) EXPECT_NE(line["level"], "warn") << line.dump();
}

// The fleet commands' module, loaded by a fleet command: with every symbol
// bound at load time, none is missing from what the executable exports.
TEST(FleetModuleTest, LoadsWithEverySymbolBound) {
  TempHome home;
  ProcessResult r = RunProcess({BinDir() + "/zembrant", "run", "uptime", "--insecure"},
                               {.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LD_BIND_NOW=1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // It got as far as the listing, which needs a project.
  EXPECT_THAT(r.out, HasSubstr("missing Google Cloud project ID"));
}

// Help, version and completion never map the fleet's libraries: that is
// what keeps their start-up short (bench/startup/startup.py measures it).
TEST(FleetModuleTest, CommandsThatListNothingLoadNoneOfItsLibraries) {
  TempHome home;
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"--help"}, {"help", "run"}, {"help", "list"}, {"completion", "bash"},
      {"__complete", "service", "r"}};
  for (const auto& args : commands) {
    std::vector<std::string> argv = args;
    argv.insert(argv.begin(), BinDir() + "/zembrant");
    ProcessResult r = RunProcess(argv, {.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LD_DEBUG=files"}});
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(args);
    EXPECT_THAT(r.err, HasSubstr("file=libstdc++.so.6")) << "LD_DEBUG shows no loading at all";
    for (const char* library : {"zembrant-fleet.so", "libcurl", "libssl", "libcrypto", "libprotobuf", "libre2"}) {
      EXPECT_THAT(r.err, ::testing::Not(HasSubstr(library))) << ::testing::PrintToString(args);
    }
  }
  // A fleet command does load them.
  ProcessResult run = RunProcess({BinDir() + "/zembrant", "run", "uptime", "--insecure"},
                                 {.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "LD_DEBUG=files"}});
  EXPECT_THAT(run.err, HasSubstr("zembrant-fleet.so"));
  EXPECT_THAT(run.err, HasSubstr("libcurl.so"));
}

// An executable without its module still answers everything but the fleet
// commands, which fail with a line naming the missing file.
TEST(FleetModuleTest, AMissingModuleIsNamed) {
  TempHome home;
  fs::create_directories(home.Path("bin"));
  fs::copy_file(BinDir() + "/zembrant", home.Path("bin/zembrant"));
  const std::string exe = home.Path("bin/zembrant");
  const std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin"};
  ProcessResult version = RunProcess({exe, "--version"}, {.env = env});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_THAT(version.out, ::testing::StartsWith("zembrant version "));
  ProcessResult run = RunProcess({exe, "run", "uptime", "--insecure"}, {.env = env});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr("could not load the fleet commands: " + home.path() + "/lib/"));
  EXPECT_THAT(run.out, HasSubstr("/zembrant/zembrant-fleet.so: cannot open shared object file"));
}

// The lines that install a completion script for every new session work as
// pasted into a shell in a home where none of the directories exist yet.
TEST(CompletionHelpTest, InstallLinesWorkInAFreshHome) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    TempHome home;
    ProcessResult help = zembrant(home, {"completion", shell, "--help"});
    std::stringstream ss(help.out);
    std::vector<std::string> lines;
    bool every_session = false;
    for (std::string line; std::getline(ss, line);) {
      if (line.starts_with("To load completions for every new session")) every_session = true;
      if (line.starts_with("You will need")) break;
      if (every_session && line.starts_with("\t") && (line.starts_with("\tmkdir") || line.find(" > ") != std::string::npos)) {
        lines.push_back(line.substr(1));
      }
    }
    ASSERT_EQ(lines.size(), 2u) << shell << ":\n" << help.out;
    std::string script = "set -e\n";
    for (const std::string& line : lines) script += line + "\n";
    ProcessResult r = RunProcess({"/bin/sh", "-c", script},
                                 {.env = {"HOME=" + home.path(), "PATH=" + BinDir() + ":/usr/bin:/bin"}});
    EXPECT_EQ(r.exit_code, 0) << shell << ": " << r.err;
    std::string target = lines[1].substr(lines[1].find(" > ") + 3);
    target.replace(0, 1, home.path());  // the leading ~
    EXPECT_GT(fs::exists(target) ? fs::file_size(target) : 0, 1000u) << shell << ": " << target;
  }
}

}  // namespace
}  // namespace zembrant::diagnosticstest
