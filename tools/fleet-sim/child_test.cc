/*
 * Tests Child against real processes, mostly small /bin/sh scripts: environment and exit status, a
 * failed exec, the step from SIGTERM to SIGKILL, and peak memory. Files in the test temp directory
 * carry the child's output or its readiness signal back to the test.
 */
#include "tools/fleet-sim/child.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

#include <cstdio>

namespace zembrant::fleetsim {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ChildTest, RunsWithTheGivenEnvironmentAndReportsTheStatus) {
  std::string out = ::testing::TempDir() + "/child_test_out";
  setenv("FLEET_CHILD_DROPPED", "x", 1);
  Child::Launch launch;
  // ${NAME-unset} prints "unset" only if the variable does not exist, so an empty leftover would
  // be told apart from a removed one.
  launch.argv = {"/bin/sh", "-c", "echo \"$FLEET_A|${FLEET_CHILD_DROPPED-unset}\"; exit 3"};
  launch.env = {{"FLEET_A", "one two"}};
  launch.unset_env = {"FLEET_CHILD_DROPPED"};
  launch.stdout_path = out;
  auto child = Child::Spawn(launch);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(child->Wait(), 3);
  EXPECT_EQ(slurp(out), "one two|unset\n");
}

TEST(ChildTest, AProgramThatCannotRunIsAnError) {
  Child::Launch launch;
  launch.argv = {"/nonexistent/program"};
  auto child = Child::Spawn(launch);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().Text(), "cannot run /nonexistent/program: No such file or directory");
}

TEST(ChildTest, StopEndsAProcessThatIgnoresTerm) {
  std::string ready = ::testing::TempDir() + "/child_test_ready";
  // A file left by an earlier run would end the wait below before the trap is in place.
  std::remove(ready.c_str());
  Child::Launch launch;
  // The first "sh" after the script becomes $0, so `ready` is $1. The file appears only after the
  // trap is set; a SIGTERM sent sooner would simply end the shell.
  launch.argv = {"/bin/sh", "-c", "trap '' TERM; : > \"$1\"; while :; do sleep 0.05; done", "sh", ready};
  auto child = Child::Spawn(launch);
  ASSERT_TRUE(child);
  for (int i = 0; i < 2000 && !std::ifstream(ready); ++i) usleep(1000);
  EXPECT_EQ(child->Stop(std::chrono::milliseconds(200)), 128 + 9);
  EXPECT_FALSE(child->running());
}

TEST(ChildTest, KeepsThePeakMemoryOfTheEndedProcess) {
  // The shell holds the 64 MB it read in a variable.
  Child::Launch launch;
  // The zero bytes become 'a' because shell variables cannot hold NUL.
  launch.argv = {"/bin/sh", "-c", "x=$(head -c 67108864 /dev/zero | tr '\\0' a); exit 0"};
  auto big = Child::Spawn(launch);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->peak_rss_kb(), 0);
  EXPECT_EQ(big->Wait(), 0);
  // 60 << 10 is 61440 KiB, a little under the 65536 KiB the variable holds.
  EXPECT_GE(big->peak_rss_kb(), 60 << 10);
  launch.argv = {"/bin/sh", "-c", "exit 0"};
  auto small = Child::Spawn(launch);
  ASSERT_TRUE(small);
  int status = -1;
  while (!small->Poll(status)) usleep(1000);
  EXPECT_GT(small->peak_rss_kb(), 0);
  // Both include what they held as a copy of this process before exec.
  EXPECT_LT(small->peak_rss_kb(), big->peak_rss_kb() - (32 << 10));
}

}  // namespace
}  // namespace zembrant::fleetsim
