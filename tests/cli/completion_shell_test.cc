// The generated completion scripts, loaded into real bash, zsh and fish.

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zembrant::clitest {
namespace {

using testsupport::BinDir;
using testsupport::ProcessResult;
using testsupport::RunProcess;

// Tries three fixed directories in order, whatever the caller's PATH says. An empty result means
// the shell is absent, and each test turns that into a skip.
std::string findShell(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

class CompletionShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a configuration file the start-up hook's warning would come
    // first on standard output, ahead of the script.
    dir_.Write(".zembrant/config.toml", "");
    env_ = {"HOME=" + dir_.path(), "PATH=" + BinDir() + ":/usr/bin:/bin", "TERM=xterm"};
  }

  // Writes the script that `zembrant completion <shell> [flags]` prints.
  std::string script(const std::string& shell, const std::string& flag = "") {
    std::vector<std::string> args = {BinDir() + "/zembrant", "completion", shell};
    if (!flag.empty()) args.push_back(flag);
    ProcessResult r = RunProcess(args, {.env = env_});
    EXPECT_EQ(r.exit_code, 0);
    return dir_.Write("script-" + shell + flag, r.out);
  }

  ProcessResult shell(std::vector<std::string> argv) { return RunProcess(argv, {.env = env_}); }

  testsupport::TempDir dir_{"zembrant-completion"};
  std::vector<std::string> env_;
};

const std::string kHarness = ZEMBRANT_SHELL_HARNESS_DIR;

TEST_F(CompletionShellTest, Bash) {
  std::string bash = findShell("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not installed";
  std::string path = script("bash");
  struct Case {
    std::vector<std::string> line;  // the line, then COMP_WORDS when bash splits it specially
    std::string want;
  } cases[] = {
      {{"zembrant ser"}, "service\n"},
      {{"zembrant service r"}, "restart\n"},
      {{"zembrant --log"}, "--loglevel\n"},
      {{"zembrant --loglevel "}, "debug\ninfo\nwarn\nerror\nfatal\n"},
      {{"zembrant -l e"}, "error\n"},
      {{"zembrant completion f"}, "fish\n"},
      {{"zembrant help service st"},
       "start   (Start a service)\nstatus  (Return the status of the service)\nstop    (Stop a service)\n"},
      {{"zembrant run ls "}, ""},
      {{"zembrant nosuch "}, ""},
      // Bash splits at "=": the completion keeps what stands before it.
      {{"zembrant --loglevel=d", "zembrant", "--loglevel", "=", "d"}, "debug\n"},
      {{"zembrant --loglevel=", "zembrant", "--loglevel", "="}, "debug\ninfo\nwarn\nerror\nfatal\n"},
      {{"zembrant --target=x --log"}, "--loglevel\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {bash, "--norc", "--noprofile", kHarness + "/bash_complete.sh", path};
    argv.insert(argv.end(), c.line.begin(), c.line.end());
    ProcessResult r = shell(argv);
    EXPECT_EQ(r.out, c.want) << c.line[0] << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  std::string plain = script("bash", "--no-descriptions");
  ProcessResult r = shell({bash, "--norc", "--noprofile", kHarness + "/bash_complete.sh", plain, "zembrant "});
  EXPECT_EQ(r.out, "completion\nhelp\nlist\nrun\nservice\n");
}

TEST_F(CompletionShellTest, Zsh) {
  std::string zsh = findShell("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not installed";
  std::string path = script("zsh");
  struct Case {
    std::string line;
    std::string buffer;             // the edit buffer after one TAB
    std::vector<std::string> listed;  // shown on the terminal
  } cases[] = {
      {"zembrant ser", "zembrant service ", {}},
      {"zembrant service r", "zembrant service restart ", {}},
      {"zembrant --log", "zembrant --loglevel ", {}},
      {"zembrant --loglevel ", "zembrant --loglevel ", {"debug", "info", "warn", "error", "fatal"}},
      {"zembrant service st", "zembrant service st", {"start", "-- Start a service", "status", "-- Return the status of the service", "stop"}},
  };
  for (const Case& c : cases) {
    ProcessResult r = shell({zsh, "-f", kHarness + "/zsh_complete.zsh", path, c.line});
    if (r.exit_code == 77) GTEST_SKIP() << "zsh has no zpty module";
    EXPECT_NE(r.out.find("BUFFER<" + c.buffer + ">\n"), std::string::npos) << c.line << "\n" << r.out;
    size_t screen = r.out.find("SCREEN<");
    ASSERT_NE(screen, std::string::npos) << r.out;
    for (const std::string& word : c.listed) {
      EXPECT_NE(r.out.find(word, screen), std::string::npos) << c.line << ": " << word << "\n" << r.out;
    }
  }

  // Installed for every new shell: the script as _zembrant in a directory of fpath.
  dir_.Write("functions/_zembrant", testsupport::ReadFile(path));
  std::string setup = dir_.Write("fpath.zsh", "fpath=(" + dir_.Path("functions") + " $fpath); compinit -u -D\n");
  ProcessResult r = shell({zsh, "-f", kHarness + "/zsh_complete.zsh", setup, "zembrant service r"});
  EXPECT_NE(r.out.find("BUFFER<zembrant service restart >\n"), std::string::npos) << r.out;
}

TEST_F(CompletionShellTest, Fish) {
  std::string fish = findShell("fish");
  if (fish.empty()) GTEST_SKIP() << "fish is not installed";
  std::string path = script("fish");
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"zembrant ser", "service\tManage services\n"},
      {"zembrant service r", "restart\tRestart a service\n"},
      {"zembrant --log", "--loglevel\tLog level\n"},
      {"zembrant --loglevel ", "debug\nerror\nfatal\ninfo\nwarn\n"},  // fish sorts them
      {"zembrant --loglevel=w", "--loglevel=warn\n"},
      {"zembrant run ls ", ""},
  };
  for (const Case& c : cases) {
    // Path and line travel as $argv[1] and $argv[2], so neither needs quoting inside the fish
    // code. complete -C prints the candidates for the line, with a tab before any description.
    ProcessResult r = shell({fish, "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", path, c.line});
    EXPECT_EQ(r.out, c.want) << c.line << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  std::string plain = script("fish", "--no-descriptions");
  ProcessResult r = shell({fish, "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", plain, "zembrant ser"});
  EXPECT_EQ(r.out, "service\n");
}

}  // namespace
}  // namespace zembrant::clitest
