#include "cmd/agent/file_modes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/files.h"

namespace zembrant::agent {
namespace {

TEST(FileModesTest, LooseModesAreRefusedWithTheFileAndItsMode) {
  testsupport::TempDir dir("zembrant-portal-modes");
  const uid_t me = ::geteuid();
  struct {
    mode_t file, parent;
    bool secret;
    std::string want;  // empty: accepted; "FILE"/"DIR" stand for the paths
  } cases[] = {
      {0600, 0755, true, ""},
      {0640, 0755, true, ""},
      {0644, 0755, false, ""},
      {0400, 0700, true, ""},
      {0644, 0755, true, "FILE: mode 0644 lets others read the private key (chmod o-r FILE)"},
      {0604, 0755, true, "FILE: mode 0604 lets others read the private key (chmod o-r FILE)"},
      {0620, 0755, false, "FILE: mode 0620 lets group or others write it; the agent does not trust it (chmod go-w FILE)"},
      {0666, 0755, false, "FILE: mode 0666 lets group or others write it; the agent does not trust it (chmod go-w FILE)"},
      {0602, 0755, true, "FILE: mode 0602 lets group or others write it; the agent does not trust it (chmod go-w FILE)"},
      {0600, 0775, true, "DIR: mode 0775 lets group or others write it; the agent does not trust it (chmod go-w DIR)"},
      {0644, 0777, false, "DIR: mode 0777 lets group or others write it; the agent does not trust it (chmod go-w DIR)"},
      // Sticky like /tmp, but owned by the agent's user rather than root:
      // not trusted either (only a root-owned sticky directory is).
      {0644, 01777, false, me == 0 ? "" : "DIR: mode 1777 lets group or others write it; the agent does not trust it (chmod go-w DIR)"},
  };
  for (const auto& c : cases) {
    std::string parent = dir.Path("d");
    std::string file = dir.Write("d/f", "x", c.file);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent), 0);
    std::string want = c.want;
    for (auto [from, to] : {std::pair<std::string, std::string>{"FILE", file}, {"DIR", parent}}) {
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    }
    base::Status s = CheckFileMode(file, c.secret, me);
    EXPECT_EQ(s ? "" : s.error().Text(), want) << std::oct << c.file << " in " << c.parent;
    ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
  }
}

TEST(FileModesTest, OwnersOtherThanRootOrTheAgentAndLinksIntoLooseDirectories) {
  testsupport::TempDir dir("zembrant-portal-modes");
  std::string file = dir.Write("key", "x", 0600);
  const uid_t me = ::geteuid();
  if (me != 0) {
    // Owned by us, checked as if the agent ran as someone else.
    EXPECT_EQ(CheckFileMode(file, true, me + 1).error().Text(),
              file + ": owned by user " + std::to_string(me) + ", not by root or the agent's user; the agent does "
                     "not trust it");
  } else {
    ASSERT_EQ(::chown(file.c_str(), 12345, 0), 0);
    EXPECT_EQ(CheckFileMode(file, true, 0).error().Text(),
              file + ": owned by user 12345, not by root or the agent's user; the agent does not trust it");
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  }
  // A link from a safe place to a file in a loose directory.
  std::string loose = dir.Path("loose");
  std::string target = dir.Write("loose/key", "x", 0600);
  ASSERT_EQ(::chmod(loose.c_str(), 0777), 0);
  std::string link = dir.Path("link");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(CheckFileMode(link, true, me).error().Text(),
            loose + ": mode 0777 lets group or others write it; the agent does not trust it (chmod go-w " + loose + ")");
  // A file that does not exist is left to the step that opens it.
  EXPECT_TRUE(CheckFileMode(dir.Path("missing"), true, me));
}

TEST(FileModesTest, TheAgentRefusesToStartWithALooseConfigurationOrKey) {
  testsupport::TempDir dir("zembrant-portal-modes");
  std::string config = dir.Write("portal.toml", "port = 1444\n", 0666);
  auto loaded = LoadOptions({"--config", config});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(),
            config + ": mode 0666 lets group or others write it; the agent does not trust it (chmod go-w " + config + ")");
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  std::string key = dir.Write("portal.key", "k", 0644);
  loaded = LoadOptions({"--config", config, "--key", key});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Text(), key + ": mode 0644 lets others read the private key (chmod o-r " + key + ")");
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  EXPECT_TRUE(LoadOptions({"--config", config, "--key", key}));
}

}  // namespace
}  // namespace zembrant::agent
