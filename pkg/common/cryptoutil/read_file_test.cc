#include "pkg/common/cryptoutil/read_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace zembrant::cryptoutil {
namespace {

// The texts users see for each file that cannot serve as a PEM file.
TEST(ReadFileTest, EachRefusalNamesTheStepAndThePath) {
  testsupport::TempDir dir("zembrant-read-file");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const std::string large = dir.Write("large.pem", std::string(kMaxPemFileSize + 1, 'x'));
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir.Path("missing.crt"), "open " + dir.Path("missing.crt") + ": no such file or directory"},
      {dir.path(), "read " + dir.path() + ": is a directory"},
      {dir.Path("fifo"), "read " + dir.Path("fifo") + ": not a regular file"},
      {"/dev/null", "read /dev/null: not a regular file"},
      {large, "read " + large + ": file is larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(ReadFileTest, ReadsAFileOfTheLargestSize) {
  testsupport::TempDir dir("zembrant-read-file");
  const std::string content(kMaxPemFileSize, 'x');
  auto got = ReadFile(dir.Write("ca.crt", content));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_TRUE(*got == content);
}

}  // namespace
}  // namespace zembrant::cryptoutil
