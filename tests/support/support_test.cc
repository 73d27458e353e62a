// The helpers the end-to-end suites stand on: a runner that lost output or
// hung would make those suites wrong without saying so.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zembrant::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(RunProcessTest, CapturesBothOutputsInFullWithTheGivenInputAndEnvironment) {
  // Both streams well past a pipe's capacity, written in turns.
  ProcessResult r = RunProcess(
      {"/bin/sh", "-c", "cat; echo \"$ONLY\"; i=0; while [ $i -lt 3000 ]; do "
                        "echo out-line-$i-..........................; echo err-line-$i >&2; i=$((i+1)); done; exit 3"},
      {.env = {"ONLY=set"}, .input = "given\n"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.timed_out);
  std::vector<std::string> out = Lines(r.out), err = Lines(r.err);
  ASSERT_EQ(out.size(), 3002u);
  EXPECT_EQ(out[0], "given");
  EXPECT_EQ(out[1], "set");
  EXPECT_EQ(out.back(), "out-line-2999-..........................");
  ASSERT_EQ(err.size(), 3000u);
  EXPECT_EQ(err.back(), "err-line-2999");
}

TEST(RunProcessTest, NothingOfThisProcessEnvironmentIsInherited) {
  ::setenv("ZEMBRANT_SUPPORT_TEST", "leaked", 1);
  ProcessResult r = RunProcess({"/usr/bin/env"}, {.env = {"A=1"}});
  EXPECT_EQ(r.out, "A=1\n");
}

TEST(RunProcessTest, RunsInTheGivenDirectory) {
  TempDir dir("zembrant-support");
  ProcessResult r = RunProcess({"/bin/pwd"}, {.directory = dir.path()});
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcessTest, AProgramPastItsTimeIsKilledAndSaysSo) {
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = RunProcess({"/bin/sleep", "30"}, {.timeout = 200ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunProcessTest, AProgramThatCannotStartIsNamed) {
  ProcessResult r = RunProcess({"/nonexistent/program"}, {});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.err, "spawn failed: No such file or directory");
}

TEST(BackgroundProcessTest, RunsUntilStoppedWithItsOutputInFilesAndTheEnvironmentAdded) {
  TempDir dir("zembrant-support");
  ::setenv("ZEMBRANT_SUPPORT_TEST", "inherited", 1);
  BackgroundProcess p;
  std::string why;
  ASSERT_TRUE(p.Start({"/bin/sh", "-c", "echo \"$ZEMBRANT_SUPPORT_TEST $ADDED\"; echo e >&2; exec sleep 30"},
                      {.env = {{"ADDED", "added"}}, .stdout_path = dir.Path("out"), .stderr_path = dir.Path("err")},
                      &why))
      << why;
  EXPECT_TRUE(p.Running());
  EXPECT_TRUE(WaitUntil([&] { return dir.Read("err") == "e\n"; }, 10s));
  EXPECT_EQ(dir.Read("out"), "inherited added\n");
  int status = p.Stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_FALSE(p.Running());
  EXPECT_EQ(p.Stop(), -1);
  EXPECT_FALSE(p.Start({"/nonexistent/program"}, {}, &why));
  EXPECT_EQ(why, "spawn /nonexistent/program: No such file or directory");
}

TEST(TempDirTest, WritesNestedFilesWithTheirModesAndGoesAwayWithEverythingInIt) {
  std::string path;
  {
    TempDir dir("zembrant-support");
    path = dir.path();
    std::string file = dir.Write("a/b/c.txt", std::string("x\0y", 3), 0640);
    EXPECT_EQ(file, path + "/a/b/c.txt");
    EXPECT_EQ(ReadFile(file), std::string("x\0y", 3));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    dir.Write("a/b/c.txt", "shorter");
    EXPECT_EQ(dir.Read("a/b/c.txt"), "shorter");
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(LinesTest, SplitsOnLineEndsAndKeepsALastLineWithoutOne) {
  EXPECT_EQ(Lines(""), std::vector<std::string>{});
  EXPECT_EQ(Lines("a\n\nb"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Lines("a\n"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace zembrant::testsupport
