/*
 * Checks the limit and the table against the kernel's own account: getrlimit, the FDSize line of
 * /proc/self/status and the entries of /proc/self/fd. The first test changes the limit of the test
 * process itself and puts it back. The reserving tests run in forked children, so their limits,
 * tables and descriptors vanish with them.
 */
#include "pkg/common/base/open_file_limit.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace zembrant::base {
namespace {

TEST(OpenFileLimitTest, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // Below 300 there is too little distance from the 256 set next for a rise to be worth testing.
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 300) GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  OpenFileLimit limit = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(limit.soft, now.rlim_cur);
  EXPECT_EQ(limit.hard, now.rlim_max);
  // With an unlimited hard limit the target is the kernel's ceiling, so there only the rise above
  // 256 is checked.
  if (original.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
  }
  EXPECT_GT(now.rlim_cur, 256u);
  // The limit holds for the whole process, and later tests take the one they find as their
  // original.
  setrlimit(RLIMIT_NOFILE, &original);
}

// The slots the kernel has made for this process's descriptors.
long descriptorSlots() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // "FDSize:" is 7 characters long, so the number starts after them; stol skips the blanks
    // before it.
    if (line.rfind("FDSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  // The count includes ".", ".." and the descriptor opendir holds. That surplus is the same in
  // each call, so two counts can be compared, but one alone is not the number of open descriptors.
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// Runs `check` in a child, whose table of descriptors is its own and
// starts no larger than its open descriptors need; "" is success, anything
// else is the failure the child reports.
void expectInChild(const std::function<std::string()>& check) {
  // The exit code alone decides, as the empty pattern matches whatever the child prints; the text
  // is there to be shown on failure. _Exit ends the child without running the parent's exit
  // handlers and static destructors.
  EXPECT_EXIT(
      {
        const std::string failure = check();
        std::fputs(failure.c_str(), stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct ReserveCase {
  rlim_t soft;
  uint64_t wanted;
  long slots_at_least;
};

TEST(OpenFileLimitTest, RoomForDescriptorsIsMadeUpToTheSoftLimitAndNoneIsLeftOpen) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 4096) GTEST_SKIP() << "hard limit below 4096";
  // The first case is bounded by the count, 2048 under a limit of 4096. The second is bounded by
  // the limit: 2048 is cut to 512, so descriptor 511 is the one tried.
  for (const ReserveCase& c : {ReserveCase{4096, 2048, 2048}, ReserveCase{512, 2048, 512}}) {
    SCOPED_TRACE(std::to_string(c.soft) + " " + std::to_string(c.wanted));
    expectInChild([&]() -> std::string {
                rlimit limit = original;
                limit.rlim_cur = c.soft;
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit";
                // Otherwise the check below would pass even if ReserveDescriptors did nothing.
                if (descriptorSlots() >= c.slots_at_least) return "the table was already large enough";
                const int open_before = openDescriptors();
                ReserveDescriptors(c.wanted);
                if (descriptorSlots() < c.slots_at_least) return "slots: " + std::to_string(descriptorSlots());
                if (openDescriptors() != open_before) return "a descriptor was left open";
                return "";
              });
  }
}

TEST(OpenFileLimitTest, ADescriptorAlreadyOpenWhereTheRoomEndsIsLeftAlone) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 1024) GTEST_SKIP() << "hard limit below 1024";
  expectInChild([&]() -> std::string {
              rlimit limit = original;
              limit.rlim_cur = 1024;
              if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return "setrlimit";
              int pipe_fds[2];
              // For a count of 1024 the number tried is 1024 - 1 = 1023, so the pipe's write end
              // is put exactly there.
              if (pipe(pipe_fds) != 0 || dup2(pipe_fds[1], 1023) != 1023) return "no descriptor 1023";
              ReserveDescriptors(1024);
              // A byte sent through 1023 must come out of the pipe's read end, which shows that
              // the descriptor is open and still the same pipe.
              if (write(1023, "x", 1) != 1) return "descriptor 1023 was closed";
              char got = 0;
              if (read(pipe_fds[0], &got, 1) != 1 || got != 'x') return "descriptor 1023 was replaced";
              return "";
            });
}

}  // namespace
}  // namespace zembrant::base
