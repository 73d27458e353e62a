// certgen as a command: what it writes, and that it never replaces a key or
// certificate unless asked to.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace zembrant::certgen {
namespace {

// Runs the command as a separate process, so the tests see the exit status and error text that a
// user would get.
testsupport::ProcessResult certgen(std::vector<std::string> args) {
  args.insert(args.begin(), testsupport::Executable("certgen"));
  return testsupport::RunProcess(args, {});
}

// Each case runs the subcommand in a fresh directory, then in directories holding just one of its
// outputs, then again over its own results without and with --force.
TEST(CertgenMainTest, ExistingKeysAndCertificatesAreReplacedOnlyWithForce) {
  struct Case {
    std::vector<std::string> args;  // after the subcommand and the directory
    const char* what;
    std::vector<std::string> files;
  } cases[] = {
      {{}, "ca", {"ca.crt", "ca.key"}},
      {{"127.0.0.1"}, "agent", {"agent.crt", "agent.key"}},
      {{}, "client", {"cert.crt", "key.key"}},
      {{"127.0.0.1"}, "all", {"ca.crt", "ca.key", "agent.crt", "agent.key", "cert.crt", "key.key"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    // These two subcommands sign with the CA they load from the directory, so one has to be there
    // first.
    if (std::string(c.what) == "agent" || std::string(c.what) == "client") {
      ASSERT_EQ(certgen({"ca", dir.path()}).exit_code, 0);
    }
    std::vector<std::string> args = {c.what, dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto first = certgen(args);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::map<std::string, std::string> written;
    // Kept to show later that a refused run changed nothing and a forced one changed every file.
    for (const std::string& f : c.files) written[f] = dir.Read(f);

    // Each of the files alone is enough to refuse, and nothing is written.
    for (const std::string& f : c.files) {
      SCOPED_TRACE(f);
      testsupport::TempDir other;
      if (std::string(c.what) == "agent" || std::string(c.what) == "client") {
        ASSERT_EQ(certgen({"ca", other.path()}).exit_code, 0);
      }
      other.Write(f, "keep");
      std::vector<std::string> again = {c.what, other.path()};
      again.insert(again.end(), c.args.begin(), c.args.end());
      auto refused = certgen(again);
      EXPECT_EQ(refused.exit_code, 2);
      EXPECT_EQ(refused.err, "certgen: " + other.Path(f) + " exists already; give --force to replace it\n");
      EXPECT_EQ(other.Read(f), "keep");
      for (const std::string& g : c.files) {
        // The planted file is meant to be there, so it is left out of the check for new files.
        if (g == f || (g.starts_with("ca.") && std::string(c.what) != "ca" && std::string(c.what) != "all")) continue;
        struct stat st {};
        // lstat fails only if nothing has that name; even a dangling link would count as written.
        EXPECT_NE(::lstat(other.Path(g).c_str(), &st), 0) << g << " was written";
      }
    }

    auto refused = certgen(args);
    EXPECT_EQ(refused.exit_code, 2);
    for (const std::string& f : c.files) EXPECT_EQ(dir.Read(f), written[f]) << f;

    // The flag works in any position, since the command strips it before reading the others; here
    // it comes last, in the link test first.
    args.push_back("--force");
    auto forced = certgen(args);
    ASSERT_EQ(forced.exit_code, 0) << forced.err;
    for (const std::string& f : c.files) {
      // A forced run makes a new key, so the certificate holding its public half differs too.
      EXPECT_NE(dir.Read(f), written[f]) << f << " was not replaced";
      if (f.ends_with(".key")) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.Path(f).c_str(), &st), 0);
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
      }
    }
  }
}

// A symbolic link where a key goes is not followed.
TEST(CertgenMainTest, ALinkInPlaceOfAKeyIsRefused) {
  testsupport::TempDir dir;
  const std::string target = dir.Write("elsewhere", "precious");
  // With ca.crt absent, the link at ca.key is the only thing that can cause the refusal.
  ASSERT_EQ(::symlink(target.c_str(), dir.Path("ca.key").c_str()), 0);
  auto refused = certgen({"ca", dir.path()});
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(dir.Read("elsewhere"), "precious");
  // --force replaces the link itself and never writes through it.
  auto forced = certgen({"--force", "ca", dir.path()});
  EXPECT_EQ(forced.exit_code, 0);
  EXPECT_EQ(dir.Read("elsewhere"), "precious");
  struct stat st {};
  // stat would follow a surviving link and report its regular target, so only lstat proves that
  // the link is gone.
  ASSERT_EQ(::lstat(dir.Path("ca.key").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace zembrant::certgen
