// The output directory: which host names it takes, and files replaced whole.
#include "cmd/zembrant/fleet/output_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace zembrant::fleet {
namespace {

TEST(OutputDirTest, SafeNames) {
  for (const char* name : {"web-1", "a", "db_2.internal", "x~y", "Ünïcode"}) EXPECT_TRUE(OutputDir::SafeName(name)) << name;
  for (std::string name : {"", ".", "..", ".hidden", "a/b", "/etc", "../x", "a\nb", "tab\t", "del\x7f"}) {
    EXPECT_FALSE(OutputDir::SafeName(name)) << name;
  }
  EXPECT_FALSE(OutputDir::SafeName(std::string("a\0b", 3)));
  EXPECT_TRUE(OutputDir::SafeName(std::string(255, 'a')));
  EXPECT_FALSE(OutputDir::SafeName(std::string(256, 'a')));
}

TEST(OutputDirTest, MakesThePrivateDirectoryAndReplacesFilesWhole) {
  testsupport::TempDir dir;
  const std::string path = dir.path() + "/out";
  auto out = OutputDir::Open(path);
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(out->Write("web-1", "first").has_value());
  // A reader holding the old file keeps it whole.
  std::ifstream old(path + "/web-1");
  ASSERT_TRUE(out->Write("web-1", "second\n").has_value());
  EXPECT_EQ(testsupport::ReadFile(path + "/web-1"), "second\n");
  std::stringstream held;
  held << old.rdbuf();
  EXPECT_EQ(held.str(), "first");
  ASSERT_TRUE(out->Write("web-2", "").has_value());
  EXPECT_EQ(testsupport::ReadFile(path + "/web-2"), "");

  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path)) ++files;
  EXPECT_EQ(files, 2u);

  // An existing directory is used as it is.
  auto again = OutputDir::Open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(testsupport::ReadFile(path + "/web-1"), "second\n");
}

TEST(OutputDirTest, FailuresNameTheFile) {
  testsupport::TempDir dir;
  const std::string file = dir.Write("plain", "x");
  auto not_dir = OutputDir::Open(file);
  ASSERT_FALSE(not_dir.has_value());
  EXPECT_EQ(not_dir.error().Text(), "cannot open the output directory \"" + file + "\": Not a directory");
  auto missing_parent = OutputDir::Open(dir.path() + "/a/b");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_EQ(missing_parent.error().Text(),
            "cannot make the output directory \"" + dir.path() + "/a/b\": No such file or directory");

  auto out = OutputDir::Open(dir.path() + "/out");
  ASSERT_TRUE(out.has_value());
  // A directory where the host's file would go cannot be replaced by a file.
  ASSERT_EQ(::mkdir((dir.path() + "/out/web-1").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/out/web-1/x").c_str(), 0700), 0);
  auto written = out->Write("web-1", "text");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().Text().rfind("cannot write \"" + dir.path() + "/out/web-1\": ", 0), 0u)
      << written.error().Text();
  size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path() + "/out")) ++files;
  EXPECT_EQ(files, 1u) << "the temporary file is removed";
}

}  // namespace
}  // namespace zembrant::fleet
