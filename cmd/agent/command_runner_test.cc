// Real processes: the runner's bounds, its process group and its pipes.
#include "cmd/agent/command_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <atomic>

namespace zembrant::agent {
namespace {

using namespace std::chrono_literals;
using End = CommandOutcome::End;

CommandLimits limits(std::chrono::milliseconds timeout = 5s, size_t max_output = 1 << 20) {
  CommandLimits l;
  l.timeout = timeout;
  l.max_output = max_output;
  l.tail = 16;
  return l;
}

TEST(CommandRunnerTest, RunsWithoutAShellAndCapturesBothStreamsTogether) {
  auto out = RunCommandLine("echo", {"a", "$HOME", "*", "two words"}, limits());
  EXPECT_TRUE(out.Succeeded());
  EXPECT_EQ(out.output, "a $HOME * two words\n");
  out = RunCommandLine("sh", {"-c", "echo out; echo err >&2; echo out2"}, limits());
  EXPECT_EQ(out.output, "out\nerr\nout2\n");
}

TEST(CommandRunnerTest, StandardInputIsEmpty) {
  auto out = RunCommandLine("wc", {"-c"}, limits());
  EXPECT_EQ(out.output, "0\n");
}

TEST(CommandRunnerTest, ExitStatusSignalAndMissingCommand) {
  auto out = RunCommandLine("sh", {"-c", "echo bye; exit 3"}, limits());
  EXPECT_EQ(out.end, End::kExited);
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.tail, "bye\n");
  out = RunCommandLine("sh", {"-c", "kill -TERM $$"}, limits());
  EXPECT_EQ(out.end, End::kSignalled);
  EXPECT_EQ(out.code, SIGTERM);
  out = RunCommandLine("no-such-command-anywhere", {}, limits());
  EXPECT_EQ(out.end, End::kNotStarted);
  EXPECT_EQ(out.error, "No such file or directory");
  out = RunCommandLine("/etc/passwd", {}, limits());
  EXPECT_EQ(out.end, End::kNotStarted);
  EXPECT_EQ(out.error, "Permission denied");
}

TEST(CommandRunnerTest, ATimeoutKillsTheWholeProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  // The child leaves a grandchild behind that would hold the pipe open.
  auto out = RunCommandLine("sh", {"-c", "echo started; sleep 37.25 & sleep 37.25"}, limits(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out.end, End::kTimedOut);
  EXPECT_EQ(out.output, "started\n");
  EXPECT_LT(took, 3s);
  std::this_thread::sleep_for(100ms);
  auto left = RunCommandLine("pgrep", {"-f", "sleep 37.25"}, limits());
  EXPECT_EQ(left.code, 1) << "still running: " << left.output;
}

TEST(CommandRunnerTest, OutputPastTheBoundIsDrainedAndCountedNotKept) {
  // About 10.9 MB of output.
  auto out = RunCommandLine("seq", {"1", "1500000"}, limits(10s, 1 << 20));
  EXPECT_TRUE(out.Succeeded());
  EXPECT_EQ(out.output.size(), 1u << 20);
  EXPECT_EQ(out.output.substr(0, 6), "1\n2\n3\n");
  EXPECT_EQ(out.output.size() + out.dropped, 10888896u);
  EXPECT_EQ(out.tail, "1499999\n1500000\n");
}

TEST(CommandRunnerTest, ABackgroundProcessHoldingThePipeDoesNotHoldTheAnswer) {
  auto start = std::chrono::steady_clock::now();
  auto out = RunCommandLine("sh", {"-c", "sleep 3 & echo done"}, limits(5s));
  EXPECT_TRUE(out.Succeeded());
  EXPECT_EQ(out.output, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CommandRunnerTest, ACutKillsTheRunningProcessGroupAtOnce) {
  CommandCut cut;
  CommandLimits l = limits(20s);
  l.cut = &cut;
  auto start = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cut.Cut("agent stopping");
    cut.Cut("a second reason is not kept");
  });
  auto out = RunCommandLine("sh", {"-c", "echo started; sleep 38.25 & sleep 38.25"}, l);
  stopper.join();
  EXPECT_EQ(out.end, End::kCut);
  EXPECT_EQ(out.error, "agent stopping");
  EXPECT_EQ(out.output, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(cut.WasCut());
  std::this_thread::sleep_for(100ms);
  auto left = RunCommandLine("pgrep", {"-f", "sleep 38.25"}, limits());
  EXPECT_EQ(left.code, 1) << "still running: " << left.output;
}

TEST(CommandRunnerTest, ACutBeforeTheStartRunsNothingAndACutAfterTheEndChangesNothing) {
  std::string mark = ::testing::TempDir() + "/cut-mark";
  std::remove(mark.c_str());
  CommandCut early;
  early.Cut("agent stopping");
  CommandLimits l = limits();
  l.cut = &early;
  auto out = RunCommandLine("touch", {mark}, l);
  EXPECT_EQ(out.end, End::kCut);
  EXPECT_EQ(out.error, "agent stopping");
  std::this_thread::sleep_for(100ms);
  EXPECT_NE(access(mark.c_str(), F_OK), 0);

  CommandCut late;
  l.cut = &late;
  out = RunCommandLine("echo", {"done"}, l);
  late.Cut("agent stopping");
  EXPECT_TRUE(out.Succeeded());
  EXPECT_EQ(out.output, "done\n");
}

TEST(CommandRunnerTest, SeveralThreadsRunCommandsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto out = RunCommandLine("echo", {std::to_string(i)}, limits());
      if (out.Succeeded() && out.output == std::to_string(i) + "\n") ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
}

}  // namespace
}  // namespace zembrant::agent
