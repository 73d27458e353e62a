#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
namespace testsupport = zembrant::testsupport;

constexpr char kWarning[] = "Couldn't read config at \"%s\", starting with default settings";
constexpr char kTooFewArgs[] = "requires at least 1 arg(s), only received 0";

// Replaces the two characters %s with the path. An empty path leaves an empty pair of quotes,
// which EmptyConfigFlagNamesNoFile relies on.
std::string warningFor(const std::string& path) {
  std::string text = kWarning;
  return text.replace(text.find("%s"), 2, path);
}

struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> OutLines() const { return testsupport::Lines(out); }
};

// Runs bin/zembrant with exactly `env` as its environment, in `dir`.
class ZembrantTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("ZEMBRANT_BIN"), nullptr) << "ZEMBRANT_BIN names the directory of the built executables";
    exe_ = testsupport::Executable("zembrant");
    ASSERT_TRUE(fs::exists(exe_)) << exe_;
    home_ = dir_.path();
  }

  std::string Write(const std::string& name, const std::string& content) { return dir_.Write(name, content); }
  std::string DefaultPath() const { return home_ + "/.zembrant/config.toml"; }

  Outcome Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_);
    env.emplace("PATH", "/usr/bin:/bin");
    testsupport::ProcessOptions options{.directory = home_};
    for (const auto& [k, v] : env) options.env.push_back(k + "=" + v);
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProcessResult result = testsupport::RunProcess(argv, options);
    EXPECT_FALSE(result.timed_out) << "zembrant did not end";
    return {.status = result.exit_code >= 0 ? result.exit_code : 128 + result.signal,
            .out = result.out,
            .err = result.err};
  }

  testsupport::TempDir dir_{"zembrant-config-e2e"};
  std::string exe_;
  std::string home_;
};

// A text log line: the level word, then the message at the end.
void expectTextLine(const std::string& line, const std::string& level, const std::string& message) {
  EXPECT_NE(line.find(level), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("] " + message)) << line << "\nexpected message: " << message;
  EXPECT_EQ(line.front(), '\x1b') << "not a text line: " << line;
}

void expectJSONLine(const std::string& line, const std::string& level, const std::string& message) {
  auto json = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(json.is_object()) << line;
  EXPECT_EQ(json.value("level", ""), level) << line;
  EXPECT_EQ(json.value("message", ""), message) << line;
}

TEST_F(ZembrantTest, MissingDefaultFileWarnsOnStandardOutputThenGoesOn) {
  Outcome o = Run({"run"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  auto lines = o.OutLines();
  ASSERT_EQ(lines.size(), 2u) << o.out;
  expectTextLine(lines[0], "WARN", warningFor(DefaultPath()));
  expectTextLine(lines[1], "ERROR", kTooFewArgs);
}

TEST_F(ZembrantTest, FilesThatCannotBeReadGiveTheOneWarning) {
  fs::create_directories(home_ + "/dir.toml");
  std::string garbage;
  // 131 is odd, so the values step through all 256 bytes before repeating: 7, 138, 13 and so on.
  // 2048 bytes make eight full rounds.
  for (int i = 0; i < 2048; ++i) garbage += static_cast<char>((i * 131 + 7) & 0xFF);
  std::string huge = home_ + "/huge.json";
  {
    int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length to 104,857,600 bytes without writing any data, which keeps the big file
    // quick to make.
    ASSERT_EQ(ftruncate(fd, 100 << 20), 0);
    close(fd);
  }
  // A FIFO with no writer blocks a plain open for reading, so a program that tried it would hang
  // this test.
  ASSERT_EQ(mkfifo((home_ + "/pipe.toml").c_str(), 0600), 0);
  // Each entry must give the same warning with its own path in it. The .conf, .TOML and
  // extensionless files hold well-formed text, so there the name alone is what gets them refused.
  const std::string cases[] = {
      "",
      home_ + "/pipe.toml",
      Write("settings.conf", "a = 1\n"),
      Write("settings.TOML", "a = 1\n"),
      Write("noextension", "a = 1\n"),
      Write("broken.toml", "[logging]\nloglevel = 'debug'\nbroken = \n"),
      Write("broken.yaml", "logging:\n  loglevel: [debug\n"),
      Write("garbage.hcl", garbage),
      Write("deep.json", std::string(10000, '[') + std::string(10000, ']')),
      home_ + "/dir.toml",
      home_ + "/absent.yaml",
      huge,
  };
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    Outcome o = Run({"--config", path, "run"});
    EXPECT_EQ(o.status, 0);
    auto lines = o.OutLines();
    ASSERT_EQ(lines.size(), 2u) << o.out << o.err;
    expectTextLine(lines[0], "WARN", warningFor(path));
    // Nothing from the broken files took effect: the level is still info.
    expectTextLine(lines[1], "ERROR", kTooFewArgs);
  }
}

TEST_F(ZembrantTest, ReadableFileGivesNoWarning) {
  Write(".zembrant/config.toml", "[logging]\nloglevel = 'warn'\n");
  Outcome o = Run({"run"});
  EXPECT_EQ(o.status, 0);
  auto lines = o.OutLines();
  // An error passes the warn level, so one line is left: the command's own error, without the
  // configuration warning.
  ASSERT_EQ(lines.size(), 1u) << o.out;
  expectTextLine(lines[0], "ERROR", kTooFewArgs);
}

// fatal in the file hides the error line; the environment and then the flag
// bring it back or hide it again.
TEST_F(ZembrantTest, LevelPrecedenceFlagEnvironmentFileDefault) {
  std::string file = Write("c.yaml", "logging:\n  loglevel: fatal\n");
  // An empty variable counts as unset, so the file's fatal still applies. Level words work in
  // upper case, but the variable name must match exactly: logging.loglevel in lower case changes
  // nothing.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool error_shown;
  } cases[] = {
      {{"run"}, {}, true},
      {{"--config", file, "run"}, {}, false},
      {{"--config", file, "run"}, {{"LOGGING.LOGLEVEL", "error"}}, true},
      {{"--config", file, "run"}, {{"LOGGING.LOGLEVEL", ""}}, false},
      {{"--config", file, "--loglevel", "fatal", "run"}, {{"LOGGING.LOGLEVEL", "error"}}, false},
      {{"--config", file, "-l", "ERROR", "run"}, {}, true},
      {{"--config", file, "run"}, {{"LOGGING.LOGLEVEL", "WARN"}}, true},
      {{"--config", file, "run"}, {{"logging.loglevel", "error"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    Outcome o = Run(c.args, c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find(kTooFewArgs) != std::string::npos, c.error_shown) << o.out;
  }
}

TEST_F(ZembrantTest, WarningIsWrittenWhateverTheConfiguredLevel) {
  for (const auto& args : {std::vector<std::string>{"--loglevel", "error", "run"},
                           std::vector<std::string>{"--loglevel", "fatal", "run"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0);
    auto lines = o.OutLines();
    ASSERT_GE(lines.size(), 1u);
    expectTextLine(lines[0], "WARN", warningFor(DefaultPath()));
  }
}

TEST_F(ZembrantTest, UnknownLevelIsFatal) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string tried;
  } cases[] = {
      {{"run", "x"}, {{"LOGGING.LOGLEVEL", "Verbose"}}, "verbose"},
      {{"--loglevel", "LOUD", "run", "x"}, {}, "loud"},
      {{"run", "ls", "-la"}, {}, "a, from -la; to pass options to the remote command, put -- before it"},
      {{"run", "-lVerbose", "x"}, {}, "verbose, from -lVerbose; to pass options to the remote command, put -- before it"},
      {{"run", "ls", "-l=a"}, {}, "a"},
      {{"run", "ls", "-l", "A"}, {}, "a"},
      // A plain LOGGING variable hides the level, leaving no text at all.
      {{"run", "x"}, {{"LOGGING", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Outcome o = Run(c.args, c.env);
    EXPECT_EQ(o.status, 1);
    auto lines = o.OutLines();
    ASSERT_EQ(lines.size(), 2u) << o.out;
    expectTextLine(lines[0], "WARN", warningFor(DefaultPath()));
    expectTextLine(lines[1], "FATAL", "couldn't parse log level: invalid level (" + c.tried + ")");
  }
  // The flag and the level's own variable beat the plain LOGGING variable.
  EXPECT_EQ(Run({"run"}, {{"LOGGING", "x"}, {"LOGGING.LOGLEVEL", "info"}}).status, 0);
  EXPECT_EQ(Run({"--loglevel", "info", "run"}, {{"LOGGING", "x"}}).status, 0);
}

TEST_F(ZembrantTest, JSONOnlyFromFlagOrEnvironment) {
  std::string file = Write("c.toml", "[logging]\njson = true\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool json;
  } cases[] = {
      {{"--config", file, "run"}, {}, false},
      {{"run"}, {{"LOGGING.JSON", "true"}}, true},
      {{"run"}, {{"LOGGING.JSON", "1"}}, true},
      {{"run"}, {{"LOGGING.JSON", "yes"}}, false},
      {{"--json", "run"}, {}, true},
      {{"-j", "run"}, {}, true},
      {{"--json=false", "run"}, {{"LOGGING.JSON", "true"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.env));
    Outcome o = Run(c.args, c.env);
    EXPECT_EQ(o.status, 0);
    auto lines = o.OutLines();
    if (c.json) {
      ASSERT_EQ(lines.size(), 2u) << o.out;
      expectJSONLine(lines[0], "warn", warningFor(DefaultPath()));
      expectJSONLine(lines[1], "error", kTooFewArgs);
    } else {
      ASSERT_GE(lines.size(), 1u) << o.out;
      for (const auto& line : lines) EXPECT_EQ(line.front(), '\x1b') << line;
    }
  }
}

TEST_F(ZembrantTest, EmptyConfigFlagNamesNoFile) {
  // If this default file were read, it would hide the error and prevent the warning, so the two
  // lines show that an empty --config doesn't fall back to it.
  Write(".zembrant/config.toml", "[logging]\nloglevel = 'fatal'\n");
  Outcome o = Run({"--config=", "run"});
  auto lines = o.OutLines();
  ASSERT_EQ(lines.size(), 2u) << o.out;
  expectTextLine(lines[0], "WARN", warningFor(""));
  expectTextLine(lines[1], "ERROR", kTooFewArgs);
}

// Help, version and group commands never reach the configuration step.
TEST_F(ZembrantTest, CommandsWithoutHandlerSkipTheStep) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--help"},
                           std::vector<std::string>{"--version"}, std::vector<std::string>{"service"},
                           std::vector<std::string>{"run", "--help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // verbose is not a valid level and would end the program with 1 if the configuration step ran,
    // so a status of 0 already shows that it was skipped.
    Outcome o = Run(args, {{"LOGGING.LOGLEVEL", "verbose"}, {"LOGGING.JSON", "true"}});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.find("Couldn't read config"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("Couldn't read config"), std::string::npos) << o.err;
  }
}

}  // namespace
