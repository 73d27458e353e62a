#include "pkg/zembrant/fanout/open_files.h"

#include <gtest/gtest.h>

namespace zembrant::fanout {
namespace {

TEST(OpenFilesTest, TheNeedCountsEveryConnectionAndWhatIsOpenAlready) {
  EXPECT_GE(OpenFilesNeeded(1000), 1003u);  // and standard input, output and error
  EXPECT_EQ(OpenFilesNeeded(1000) - OpenFilesNeeded(1), 999u);
}

}  // namespace
}  // namespace zembrant::fanout
