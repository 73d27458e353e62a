// The built bin/zembrant from the outside: exact outputs and exit statuses,
// with HOME pointing to a fresh directory and no configuration variables.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zembrant::clitest {
namespace {

namespace fs = std::filesystem;
using testsupport::BinDir;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;

// Mirrors the column width of the program's log lines: "unknown flag: --bogus" has 21 characters
// and gets four blanks, while a message of 25 or more stays as it is.
std::string pad25(std::string message) {
  if (message.size() < 25) message.append(25 - message.size(), ' ');
  return message;
}

// A text-handler line on standard output, with the seconds counter at zero.
std::string textLine(std::string_view label, int colour, const std::string& message) {
  // Only the label is coloured; the reset code comes before the counter. The padding precedes the
  // line break, so short messages end in blanks that the exact comparisons need.
  return "\033[" + std::to_string(colour) + "m" + std::string(label) + "\033[0m[0000] " + pad25(message) + "\n";
}
// Labels are padded on the left to six characters, hence the blank before ERROR here and the two
// before WARN elsewhere.
std::string errorLine(const std::string& message) { return textLine(" ERROR", 31, message); }

// Fallback lines carry the local date and time; they are replaced by "DATE".
std::string normalize(const std::string& text) {
  // Matches only at the start of the text or after a line break, and $1 puts that break back, so a
  // date inside a message stays untouched.
  static const std::regex date(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  // Accepts any four digits, so a run that logs after its first second still compares equal to
  // [0000].
  static const std::regex counter(R"(\[\d{4}\] )");
  return std::regex_replace(std::regex_replace(text, date, "$1DATE "), counter, "[0000] ");
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path();
    dir_.Write(".zembrant/config.toml", "# nothing set\n");
  }

  // Fills in the environment only when the caller gave none. A case that passes its own env must
  // therefore name HOME itself, or leave it out on purpose.
  ProcessResult Run(std::vector<std::string> args, ProcessOptions options = {}) {
    args.insert(args.begin(), BinDir() + "/zembrant");
    if (options.env.empty()) options.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    return RunProcess(args, options);
  }
  std::string configDefault() const { return (home_ / ".zembrant" / "config.toml").string(); }

  std::string globalFlags() const {
    return "      --ca string         Path to the CA cert (default \"ca.crt\")\n"
           "      --cert string       Path to the client cert (default \"cert.crt\")\n"
           "  -c, --config string     config file (default \"" +
           configDefault() +
           "\")\n"
           "      --insecure          Skip server certificate verification\n"
           "  -j, --json              Output logs in JSON format\n"
           "      --key string        Path to the client key (default \"key.key\")\n"
           "  -l, --loglevel string   Log level (default \"info\")\n"
           "  -t, --target string     Fetch instances that match the target selection criteria\n"
           "      --use-private-ip    Connect to private IPs instead of public ones";
  }
  std::string rootUsage(bool help_flag, bool version_flag) const {
    std::string flags = globalFlags() + "\n";
    if (help_flag) {
      flags.insert(flags.find("      --insecure"), "  -h, --help              help for zembrant\n");
    }
    if (version_flag) flags += "  -v, --version           version for zembrant\n";
    return "Usage:\n"
           "  zembrant [command]\n"
           "\n"
           "Core Commands:\n"
           "  completion  Generate the autocompletion script for the specified shell\n"
           "  help        Help about any command\n"
           "\n"
           "Action Commands:\n"
           "  list        List the instances a target selects, contacting none\n"
           "  run         Run a shell command on remote servers\n"
           "  service     Manage services\n"
           "\n"
           "Flags:\n" +
           flags;
  }
  std::string rootHelp(bool version_flag = true) const {
    return "Control your compute fleet at scale\n\n" + rootUsage(true, version_flag);
  }

  testsupport::TempDir dir_{"zembrant-cli"};
  fs::path home_;
};

TEST_F(CliTest, HelpScreensAndTheirEndings) {
  const std::string run_help =
      "Run a shell command on remote servers\n"
      "\n"
      "Usage:\n"
      "  zembrant run <command to run> [flags]\n"
      "\n"
      "Examples:\n"
      "  zembrant run whoami\n"
      "  zembrant run whoami --target 'Labels[\"foo\"] == \"bar\" and Labels[\"environment\"] == \"staging\"'\n"
      "\n"
      "Flags:\n"
      "      --batch string          Contact the hosts in waves of N or P% of them, taken in the order of their names\n"
      "      --batch-wait string     Pause between two waves of --batch, e.g. 30s\n"
      "      --group                 Log one block per distinct outcome at the end instead of a line per host\n"
      "  -h, --help                  help for run\n"
      "      --max-failures string   Contact no further host once more than N or P% of the hosts have failed\n"
      "      --max-hosts int         Most hosts the target may select; more is an error (0: no limit)\n"
      "      --output-dir string     Also write each host's answer to a file named after the host in this directory\n"
      "      --parallel int          Most hosts contacted at once, 1 to 1000 (default 1000)\n"
      "      --shell                 Send the command text as one argument of sh -c (sh must be on the agent's allow-list)\n"
      "      --strict                Exit with status 1 when the command fails, 2 when a host fails\n"
      "      --summary               Log a summary of the hosts' outcomes at the end\n"
      "      --timeout string        Deadline of each host's call once connected, e.g. 90s (default \"10s\")\n"
      "\n"
      "Global Flags:\n" +
      globalFlags();
  const std::string service_help =
      "Manage services\n"
      "\n"
      "Usage:\n"
      "  zembrant service [command]\n"
      "\n"
      "Available Commands:\n"
      "  restart     Restart a service\n"
      "  start       Start a service\n"
      "  status      Return the status of the service\n"
      "  stop        Stop a service\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for service\n"
      "\n"
      "Global Flags:\n" +
      globalFlags() + "\n\nUse \"zembrant service [command] --help\" for more information about a command.";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, rootHelp()},
      {{"--help"}, rootHelp()},
      {{"-h", "run"}, rootHelp()},
      {{"help"}, rootHelp(false)},
      {{"run", "--help"}, run_help},
      {{"help", "run"}, run_help},
      {{"service"}, service_help},
      {{"service", "reload", "nginx"}, service_help},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(c.args);
  }
}

TEST_F(CliTest, VersionLine) {
  // The raw string contains a real line break before its closing delimiter, so the pattern demands
  // exactly one newline at the end. The commit is seven hex digits or the word "unknown", and the
  // date must end in Z.
  static const std::regex line(
      R"(zembrant version \d+\.\d+\.\d+, commit: ([0-9a-f]{7}|unknown), date: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ
)");
  for (const char* flag : {"--version", "-v"}) {
    ProcessResult r = Run({flag});
    // regex_match has to cover the whole output, so extra text before or after the line fails too.
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST_F(CliTest, DispatchErrorsAreLoggedAndExitZero) {
  // The stream shows how far a call got. Unknown commands and bad flags are reported by the
  // fallback handler on standard error, while a missing argument is found later and goes to
  // standard output. In "--json false run ls" the flag takes no separate value, so "false" is read
  // as the command; in "-jx" the j is accepted and the error names only x.
  struct Case {
    std::vector<std::string> args;
    std::string out;  // through the handler installed by the start-up hook
    std::string err;  // through the fallback handler
  } cases[] = {
      {{"Run", "ls"}, "", "DATE error " + pad25("unknown command \"Run\" for \"zembrant\"\n\nDid you mean this?\n\trun\n") + "\n"},
      {{"serv"}, "", "DATE error " + pad25("unknown command \"serv\" for \"zembrant\"\n\nDid you mean this?\n\tservice\n") + "\n"},
      {{"xyz"}, "", "DATE error " + pad25("unknown command \"xyz\" for \"zembrant\"") + "\n"},
      {{"run", "--version"}, "", "DATE error " + pad25("unknown flag: --version") + "\n"},
      {{"run", "--help", "--bogus"}, "", "DATE error " + pad25("unknown flag: --bogus") + "\n"},
      {{"--json", "false", "run", "ls"}, "", "DATE error " + pad25("unknown command \"false\" for \"zembrant\"") + "\n"},
      {{"run", "ls", "-jx"}, "", "DATE error " + pad25("unknown shorthand flag: 'x' in -x") + "\n"},
      {{"run", "ls", "--target"}, "", "DATE error " + pad25("flag needs an argument: --target") + "\n"},
      {{"run", "ls", "-t"}, "", "DATE error " + pad25("flag needs an argument: 't' in -t") + "\n"},
      {{"run", "ls", "--=x"}, "", "DATE error " + pad25("bad flag syntax: --=x") + "\n"},
      {{"run", "ls", "--json=yes"}, "",
       "DATE error invalid argument \"yes\" for \"-j, --json\" flag: parsing \"yes\": invalid syntax\n"},
      {{"run", "ls", "--insecure=2"}, "",
       "DATE error invalid argument \"2\" for \"--insecure\" flag: parsing \"2\": invalid syntax\n"},
      {{"run"}, errorLine("requires at least 1 arg(s), only received 0"), ""},
      {{"service", "stop"}, errorLine("requires at least 1 arg(s), only received 0"), ""},
      // A shell command's standard output is the script a shell loads: its
      // log lines go to standard error.
      {{"completion", "zsh", "extra"}, "", errorLine("unknown command \"extra\" for \"zembrant completion zsh\"")},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    // Both streams are compared in full, so a message that moves from one to the other fails even
    // if its text is right.
    EXPECT_EQ(normalize(r.out), c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(normalize(r.err), c.err) << ::testing::PrintToString(c.args);
    // A command that cannot be dispatched still ends with status 0, so a calling script cannot
    // detect it by the exit code.
    EXPECT_EQ(r.exit_code, 0) << ::testing::PrintToString(c.args);
  }
}

TEST_F(CliTest, CompletionGroupShowsItsHelp) {
  // "extra" names no shell, and the group answers with its own help rather than an error. Its two
  // section headings are printed although nothing is listed below them.
  ProcessResult r = Run({"completion", "extra"});
  EXPECT_EQ(r.out,
            "Generate the autocompletion script for zembrant for the specified shell.\n"
            "See each sub-command's help for details on how to use the generated script.\n"
            "\n"
            "Usage:\n"
            "  zembrant completion [command]\n"
            "\n"
            "Core Commands:\n"
            "\n"
            "Action Commands:\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for completion\n"
            "\n"
            "Global Flags:\n" +
                globalFlags() + "\n");
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(CliTest, UnknownHelpTopicGoesToStandardError) {
  ProcessResult r = Run({"help", "nosuch"});
  EXPECT_EQ(r.out, "");
  // Usage without the one-line description, and without the help and version flags.
  EXPECT_EQ(r.err, "Unknown help topic [`nosuch`]\n" + rootUsage(false, false));
  EXPECT_EQ(r.exit_code, 0);
}

TEST_F(CliTest, EmptyHomeFallsBackToTheUserDatabase) {
  passwd* entry = getpwuid(getuid());
  // The expected path comes from the same user database, so without an entry there is nothing to
  // compare with.
  if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0') {
    GTEST_SKIP() << "the current user has no home directory in the user database";
  }
  std::string want = std::string(entry->pw_dir);
  while (want.size() > 1 && want.back() == '/') want.pop_back();
  // After the trimming a home of "/" is the one case that still ends in a slash, and adding
  // another would give "//.zembrant".
  want += want == "/" ? ".zembrant/config.toml" : "/.zembrant/config.toml";
  // Runs once with HOME set to nothing and once with HOME absent, since both have to lead to the
  // same directory.
  for (const std::vector<std::string>& env : {std::vector<std::string>{"HOME=", "PATH=/usr/bin:/bin"},
                                       std::vector<std::string>{"PATH=/usr/bin:/bin"}}) {
    ProcessResult r = Run({"run", "--help"}, {.env = env});
    EXPECT_NE(r.out.find("config file (default \"" + want + "\")\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST_F(CliTest, NoHomeDirectoryIsFatalBeforeAnyArgument) {
  // A user the user database does not know, without HOME, and no shell to ask.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // A known uid could get its home from the user database, and the failure expected below would
  // not occur.
  if (getpwuid(54321) != nullptr) GTEST_SKIP() << "uid 54321 exists here";
  // Even flags that only print text fail here, which shows that the home directory is looked up
  // before the arguments are handled.
  for (const char* flag : {"--version", "--help"}) {
    // setpriv is named by its full path, and PATH points nowhere so that the program cannot find
    // sh as its last way to learn the home directory.
    ProcessResult r = RunProcess({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                                  BinDir() + "/zembrant", flag},
                                 {.env = {"PATH=/nonexistent"}});
    // setpriv reports its own failures under its name, for example when the new user may not
    // execute the binary; that says nothing about the program, so the case is skipped.
    if (r.err.starts_with("setpriv:")) GTEST_SKIP() << "that user cannot run the build: " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(normalize(r.err), "DATE fatal " + pad25("could not run sh: No such file or directory") + "\n");
    EXPECT_EQ(r.exit_code, 1);
  }
}

TEST_F(CliTest, AHomeOnlyTheShellNamedHoldsNoCredentials) {
  // Without HOME and a user database entry, sh's cd stays where the tool
  // started: the configuration file is looked for there, credentials not.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  if (getpwuid(54321) != nullptr) GTEST_SKIP() << "uid 54321 exists here";
  fs::path start = home_ / "start";
  fs::create_directories(start / ".config" / "gcloud");
  // Were it used, this file would send its token request to a closed port.
  std::ofstream(start / ".config" / "gcloud" / "application_default_credentials.json")
      << R"({"type": "authorized_user", "client_id": "i", "client_secret": "s", "refresh_token": "r",
             "token_uri": "http://127.0.0.1:9/token"})";
  for (const fs::path& dir : {home_, start, start / ".config", start / ".config" / "gcloud"}) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  ProcessResult r = RunProcess({"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups",
                                "/usr/bin/env", "-C", start.string(), fs::absolute(BinDir() + "/zembrant").string(), "run",
                                "--insecure", "x"},
                               {.env = {"PATH=/usr/bin:/bin", "GCP.PROJECTID=p", "GCP.ENDPOINT=http://127.0.0.1:9/"}});
  if (!r.err.empty()) GTEST_SKIP() << "that user cannot run the build: " << r.err;
  EXPECT_NE(r.out.find((start / ".zembrant" / "config.toml").string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("GOOGLE_APPLICATION_CREDENTIALS is not set, there is no home directory for "
                       ".config/gcloud/application_default_credentials.json, and"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("access token"), std::string::npos) << r.out;
}

TEST_F(CliTest, HomeWithTrailingSlashIsCleaned) {
  // The expected help contains the path without doubled slashes, so the two added here must have
  // been removed.
  ProcessResult r = Run({"--help"}, {.env = {"HOME=" + home_.string() + "//", "PATH=/usr/bin:/bin"}});
  EXPECT_EQ(r.out, rootHelp());
}

TEST_F(CliTest, CompletionRequestKeepsStandardOutputForCandidates) {
  // Whatever the start-up hook logs goes to standard error here: a missing
  // configuration file must not spoil the answer.
  fs::remove(home_ / ".zembrant" / "config.toml");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"__complete", "ser"}, "service\tManage services\n:4\n"},
      {{"__completeNoDesc", "ser"}, "service\n:4\n"},
      {{"__complete", "service", "r"}, "restart\tRestart a service\n:4\n"},
      {{"__complete", "--log"}, "--loglevel\tLog level\n:4\n"},
      {{"__complete", "--loglevel", ""}, "debug\ninfo\nwarn\nerror\nfatal\n:4\n"},
      {{"__complete", "--config", ""}, ":0\n"},
      // --shell belongs to run alone.
      {{"__complete", "run", "--sh"},
       "--shell\tSend the command text as one argument of sh -c (sh must be on the agent's allow-list)\n:4\n"},
      {{"__complete", "service", "restart", "--sh"}, ":4\n"},
      // The rollout flags of the fleet commands, with their help as description.
      {{"__complete", "run", "x", "--ba"},
       "--batch\tContact the hosts in waves of N or P% of them, taken in the order of their names\n"
       "--batch-wait\tPause between two waves of --batch, e.g. 30s\n:4\n"},
      {{"__completeNoDesc", "service", "restart", "x", "--ma"}, "--max-failures\n--max-hosts\n:4\n"},
      {{"__completeNoDesc", "run", "x", "--"},
       "--batch\n--batch-wait\n--ca\n--cert\n--config\n--group\n--help\n--insecure\n--json\n--key\n--loglevel\n"
       "--max-failures\n--max-hosts\n--output-dir\n--parallel\n--shell\n--strict\n--summary\n--target\n--timeout\n"
       "--use-private-ip\n:4\n"},
      {{"__complete", "run", "x", "--output-dir", ""}, ":0\n"},
      {{"__complete", "run", "x", "--timeout", ""}, ":4\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_NE(r.err.find("Completion ended with directive"), std::string::npos) << r.err;
    EXPECT_EQ(r.exit_code, 0);
  }
}

TEST_F(CliTest, StartUpHookWritesAheadOfTheCommand) {
  fs::remove(home_ / ".zembrant" / "config.toml");
  const std::string warning =
      textLine("  WARN", 33, "Couldn't read config at \"" + configDefault() + "\", starting with default settings");
  ProcessResult help = Run({"help"});
  EXPECT_EQ(normalize(help.out), warning + rootHelp(false));
  // The completion scripts are loaded by shells (`source <(zembrant completion
  // bash)`): the warning goes to standard error, never into the script.
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    ProcessResult script = Run({"completion", shell});
    EXPECT_TRUE(script.out.starts_with("#")) << shell << ": " << script.out.substr(0, 200);
    EXPECT_EQ(script.out.find("WARN"), std::string::npos) << shell;
    EXPECT_EQ(normalize(script.err), warning) << shell;
  }
  ProcessResult run = Run({"run"});
  EXPECT_EQ(normalize(run.out), warning + errorLine("requires at least 1 arg(s), only received 0"));
  // Help, version and group commands never run it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"service"}, {"--version"}, {"run", "--help"}}) {
    ProcessResult r = Run(args);
    EXPECT_EQ(r.out.find("WARN"), std::string::npos) << ::testing::PrintToString(args);
  }
  // A level that does not parse ends the process with status 1.
  ProcessResult fatal = Run({"run", "ls", "-la"});
  EXPECT_EQ(normalize(fatal.out),
            warning + textLine(" FATAL", 31,
                               "couldn't parse log level: invalid level (a, from -la; to pass options to the "
                               "remote command, put -- before it)"));
  EXPECT_EQ(fatal.exit_code, 1);
  // With level fatal a command's error is not written at all.
  ProcessResult quiet = Run({"run", "--loglevel", "fatal"});
  EXPECT_EQ(normalize(quiet.out), warning);
  EXPECT_EQ(quiet.exit_code, 0);
}

TEST_F(CliTest, CompletionRequestLogsOnlyToStandardError) {
  // The variable's name contains a dot, which a shell assignment would not accept but a process
  // environment can carry. The configuration file is present here, so the bad level is what ends
  // the run.
  ProcessResult r = Run({"__complete", "ser"},
                        {.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "LOGGING.LOGLEVEL=verbose"}});
  // Nothing at all on standard output, not even the closing line with the number, so a shell
  // cannot take the error text for a candidate.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("couldn't parse log level: invalid level (verbose)"), std::string::npos) << r.err;
  EXPECT_EQ(r.exit_code, 1);
}

TEST_F(CliTest, HostileInputNeverCrashes) {
  // One argument can hold at most 128 KiB less one byte on Linux; eight of
  // them make a megabyte.
  std::string huge(128 * 1024 - 1, 'x');
  // Eight words of 131071 bytes make 1048568 bytes, just under a megabyte, spread out because a
  // single word may not be longer.
  std::vector<std::string> megabyte(8, huge);
  megabyte.insert(megabyte.begin(), "run");
  // Repeats a flag ten thousand times, to show that parsing copes with a long list of short words
  // as well as with a few long ones.
  std::vector<std::string> many(10000, "-j");
  many.insert(many.begin(), "run");
  many.push_back("ls");
  std::vector<std::string> many_words(10000, "w");
  // Mixes invalid UTF-8 as a command, an argument, a short flag and a long flag with words of the
  // greatest length. The row with "-t" drops two characters from the long word, so that flag and
  // value together still fit into one argument: 2 + 131069 = 131071.
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"\xff\xfe"}},
      {{"run", "\xff", "--target", "\xc3("}},
      {{"-\xff"}},
      {{"--\xff=1"}},
      {{huge}},
      {{"run", huge}},
      {{"run", "--target", huge, "ls"}},
      {{"-t" + huge.substr(2), "run", "ls"}},
      {many},
      {many_words},
      {{"__complete", huge}},
      {{"help", huge}},
      {megabyte},
  };
  for (const Case& c : cases) {
    ProcessResult r = Run(c.args);
    // A signal of 0 means the process ended by itself. The message quotes only the first 20
    // characters, since printing a whole argument would flood the report.
    EXPECT_EQ(r.signal, 0) << c.args.size() << " words, first " << c.args[0].substr(0, 20);
    EXPECT_EQ(r.exit_code, 0) << c.args.size() << " words, first " << c.args[0].substr(0, 20) << "\n" << r.err.substr(0, 200);
    EXPECT_FALSE(r.timed_out);
  }
  ProcessResult bad = Run({"\xff"});
  // The message shows the invalid byte as the four characters \xff, so what is written to the
  // terminal remains valid text.
  EXPECT_EQ(normalize(bad.err), "DATE error " + pad25("unknown command \"\\xff\" for \"zembrant\"") + "\n");
}

TEST_F(CliTest, ClosedStandardOutputDoesNotKill) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"completion", "bash"}}) {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which by default ends a process.
    // Signal 0 and status 0 show that the program carries on to a normal end, both for the help
    // text and for a completion script.
    ProcessResult r = Run(args, {.env = {"HOME=" + home_.string()}, .close_stdout_early = true});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exit_code, 0);
  }
}

}  // namespace
}  // namespace zembrant::clitest
