#include "cmd/zembrant/cli/home_directory.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace zembrant::cli {
namespace {

// Each lambda owns a copy of its value, so the sources stay valid after this function returns.
HomeSources fixed(std::optional<std::string> env, std::string database, base::Result<std::string> shell) {
  return {
      .environment = [env] { return env; },
      .user_database = [database] { return database; },
      .shell = [shell] { return shell; },
  };
}

TEST(HomeDirectoryTest, SourcesInOrder) {
  EXPECT_EQ(LookupHomeDirectory(fixed("/home/env", "/home/db", "/home/sh\n")), "/home/env");
  EXPECT_EQ(LookupHomeDirectory(fixed("", "/home/db", "/home/sh\n")), "/home/db");  // empty HOME counts as unset
  EXPECT_EQ(LookupHomeDirectory(fixed(std::nullopt, "/home/db", "/home/sh\n")), "/home/db");
  // The blanks around the shell's answer are trimmed, which the other two sources do not need.
  EXPECT_EQ(LookupHomeDirectory(fixed(std::nullopt, "", " /home/sh \n")), "/home/sh");
}

TEST(HomeDirectoryTest, OnlyAHomeTheShellNamedIsMarkedSo) {
  EXPECT_FALSE(FindHomeDirectory(fixed("/home/env", "", "/home/sh\n"))->from_shell);
  EXPECT_FALSE(FindHomeDirectory(fixed("", "/home/db", "/home/sh\n"))->from_shell);
  auto shell = FindHomeDirectory(fixed(std::nullopt, "", "/home/sh\n"));
  ASSERT_TRUE(shell.has_value());
  EXPECT_EQ(shell->path, "/home/sh");
  EXPECT_TRUE(shell->from_shell);
}

TEST(HomeDirectoryTest, UserDatabaseSourceReadsTheCurrentUser) {
  passwd* entry = getpwuid(getuid());
  if (entry == nullptr || entry->pw_dir == nullptr) GTEST_SKIP() << "the current user is not in the user database";
  EXPECT_EQ(SystemHomeSources().user_database(), entry->pw_dir);
}

TEST(HomeDirectoryTest, ShellFailures) {
  // A shell that ran but printed only white space is an error of its own, unlike one that could
  // not start, whose error is passed on.
  auto blank = LookupHomeDirectory(fixed(std::nullopt, "", " \n\t"));
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "blank output when reading home directory");
  auto broken = LookupHomeDirectory(fixed("", "", base::Fail("could not run sh: No such file or directory")));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "could not run sh: No such file or directory");
}

TEST(HomeDirectoryTest, RealShellReportsItsHome) {
  HomeSources system = SystemHomeSources();
  auto output = system.shell();
  ASSERT_TRUE(output.has_value()) << output.error().Text();
  // The shell's cd goes to $HOME, which this test process has.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') GTEST_SKIP() << "HOME is not set for the test";
  // The source returns raw output, so the line break is still there; trimming belongs to
  // LookupHomeDirectory.
  EXPECT_EQ(*output, std::string(home) + "\n");
}

// The rows cover doubled separators, a root as first element, ".." at the root and in front of a
// relative path, and the difference between no text at all, which stays empty, and ".", which
// stays a dot.
TEST(JoinPathTest, CleansLikeThePlatform) {
  struct Case {
    std::initializer_list<std::string_view> in;
    std::string want;
  } cases[] = {
      {{"/home/ops", ".zembrant", "config.toml"}, "/home/ops/.zembrant/config.toml"},
      {{"/home/ops/", ".zembrant", "config.toml"}, "/home/ops/.zembrant/config.toml"},
      {{"//home//ops//", ".zembrant", "config.toml"}, "/home/ops/.zembrant/config.toml"},
      {{"/", ".zembrant", "config.toml"}, "/.zembrant/config.toml"},
      {{"home/./a/../ops", ".zembrant", "config.toml"}, "home/ops/.zembrant/config.toml"},
      {{"/..", ".zembrant"}, "/.zembrant"},
      {{"../x", "y"}, "../x/y"},
      {{"", ""}, ""},
      {{"."}, "."},
  };
  for (const Case& c : cases) EXPECT_EQ(JoinPath(c.in), c.want);
}

}  // namespace
}  // namespace zembrant::cli
