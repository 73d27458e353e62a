#include "pkg/zembrant/fanout/open_files.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace zembrant::fanout {
namespace {

TEST(OpenFilesTest, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max != RLIM_INFINITY && original.rlim_max < 300) GTEST_SKIP() << "hard limit too low to lower";
  rlimit lowered = original;
  lowered.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  OpenFileLimit limit = RaiseOpenFileLimit();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(limit.soft, now.rlim_cur);
  EXPECT_EQ(limit.hard, now.rlim_max);
  if (original.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
  }
  EXPECT_GT(now.rlim_cur, 256u);
  setrlimit(RLIMIT_NOFILE, &original);
}

TEST(OpenFilesTest, TheNeedCountsEveryConnectionAndWhatIsOpenAlready) {
  EXPECT_GE(OpenFilesNeeded(1000), 1003u);  // and standard input, output and error
  EXPECT_EQ(OpenFilesNeeded(1000) - OpenFilesNeeded(1), 999u);
}

}  // namespace
}  // namespace zembrant::fanout
