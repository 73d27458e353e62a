// The gce-sim executable as the fleet simulator runs it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/zembrant/cloud/google_client.h"
#include "tests/support/files.h"

namespace zembrant::gcesim {
namespace {

// Falls back to a relative path when ZEMBRANT_BIN is unset, so the tests then depend on the
// working directory they start in.
std::string Binary() {
  const char* dir = std::getenv("ZEMBRANT_BIN");
  return std::string(dir != nullptr ? dir : "build/bin") + "/gce-sim";
}

// The test that spawns a child owns both members: it reaps `pid` with Wait and closes `out`
// itself, as there is no destructor.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output and error
};

// Takes the arguments by value because execv wants mutable, null-terminated pointers, and argv
// points straight into these strings.
Child Spawn(std::vector<std::string> args) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Everything the child needs is made before the fork.
  std::string binary = Binary();
  std::vector<char*> argv;
  argv.push_back(binary.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child child;
  child.pid = fork();
  // Both output streams go into the one pipe, so a test reads the listening line and the usage
  // errors from the same place. execv returns only on failure; _exit then leaves without running
  // exit handlers or flushing stdio buffers copied from the test process.
  if (child.pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its write end, or ReadAll would never see end of file after the child
  // exits.
  close(fds[1]);
  child.out = fds[0];
  return child;
}

// Reads byte by byte so that nothing after the newline is taken from the pipe. It blocks until the
// child prints, which is how the tests wait for the server to be ready.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Returns once the last write end is closed, so it suits children that exit by themselves; on a
// serving emulator it would block.
std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// A child ended by a signal yields 128 plus its number, for example 143 for SIGTERM, which keeps
// it apart from a clean exit 0.
int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class GceSimMainTest : public ::testing::Test {
 protected:
  GceSimMainTest() : dir_(temp_.path()) {}

  base::Result<std::vector<cloud::Instance>> List(const std::string& endpoint,
                                                  const std::string& credentials) {
    cloud::GoogleClientOptions options;
    options.endpoint = endpoint;
    // The client's environment hook answers for this one variable and reports everything else as
    // unset, so settings on the developer's machine don't come in through it.
    options.environment.getenv = [credentials](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "GOOGLE_APPLICATION_CREDENTIALS") return credentials;
      return std::nullopt;
    };
    auto client = cloud::NewGCPClient(std::move(options));
    if (!client) return base::Fail(client.error());
    return client->GetInstances("fleet");
  }

  testsupport::TempDir temp_{"gce-sim-main"};
  std::string dir_;
};

// Seven instances at three a page make pages of 3, 3 and 1, so a full listing has to follow page
// tokens up to page 3.
TEST_F(GceSimMainTest, ServesAGeneratedFleetToBothCredentialTypesUntilTerminated) {
  Child sim = Spawn({"--project", "fleet", "--instances", "7", "--page-size", "3", "--zones", "1",
                     "--public-base", "127.3.0.1", "--label", "team=ops", "--label-cycle",
                     "env=prod,dev", "--write-authorized-user", dir_ + "/user.json",
                     "--write-service-account", dir_ + "/sa.json", "--port-file", dir_ + "/port",
                     "--request-log", dir_ + "/requests.log"});
  // The credentials and port files are written before this line is printed, so they can be opened
  // as soon as it arrives.
  std::string line = ReadLine(sim.out);
  ASSERT_THAT(line, ::testing::MatchesRegex("gce-sim listening on http://127\\.0\\.0\\.1:[0-9]+/"));
  std::string endpoint = line.substr(std::string("gce-sim listening on ").size());
  std::ifstream port_file(dir_ + "/port");
  std::string port;
  port_file >> port;
  EXPECT_EQ(endpoint, "http://127.0.0.1:" + port + "/");

  for (const char* file : {"/user.json", "/sa.json"}) {
    auto list = List(endpoint, dir_ + file);
    ASSERT_TRUE(list.has_value()) << file << ": " << list.error().Text();
    ASSERT_EQ(list->size(), 7u);
    EXPECT_EQ(list->at(0), (cloud::Instance{"127.3.0.1", "10.0.0.1", "instance-00000",
                                            {{"env", "prod"}, {"team", "ops"}}}));
    // The last instance has index 6: its address is the base plus 6, and 6 % 2 = 0 picks "prod"
    // from the cycled values.
    EXPECT_EQ(list->at(6).PublicAddress, "127.3.0.7");
    EXPECT_EQ(list->at(6).Labels.at("env"), "prod");
  }
  std::stringstream log;
  log << std::ifstream(dir_ + "/requests.log").rdbuf();
  EXPECT_THAT(log.str(), ::testing::HasSubstr("GET /compute/v1/projects/fleet/aggregated/instances?alt=json&"));
  // The newline ties the token to the end of the logged line, so a longer number such as page-30
  // would not match.
  EXPECT_THAT(log.str(), ::testing::HasSubstr("&pageToken=page-3\n"));

  kill(sim.pid, SIGTERM);
  // Exit status 0 shows that the signal was received and handled; the default action would give
  // 143.
  EXPECT_EQ(Wait(sim.pid), 0);
  close(sim.out);
}

TEST_F(GceSimMainTest, ScriptedFailingPage) {
  Child sim = Spawn({"--instances", "4", "--page-size", "2", "--project", "fleet",
                     "--fail-page", "2:503", "--write-authorized-user", dir_ + "/user.json"});
  std::string line = ReadLine(sim.out);
  std::string endpoint = line.substr(line.find("http://"));
  // Page 1 of 2 is served normally, yet the failure of page 2 must fail the whole listing instead
  // of returning two instances.
  auto list = List(endpoint, dir_ + "/user.json");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().Text(), "Compute Engine API: HTTP 503: simulated failure of page 2");
  // SIGINT here, so that the two serving tests cover both stop signals.
  kill(sim.pid, SIGINT);
  EXPECT_EQ(Wait(sim.pid), 0);
  close(sim.out);
}

TEST_F(GceSimMainTest, RefusesOtherThanLoopbackAndUnknownFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--listen", "0.0.0.0:0"},
       "gce-sim: listen address must be an IPv4 loopback address, not \"0.0.0.0\""},
      {{"--bogus"}, "gce-sim: unknown flag --bogus"},
      {{"--instances", "many"}, "gce-sim: bad number for --instances"},
  };
  for (auto& c : cases) {
    Child sim = Spawn(c.args);
    std::string out = ReadAll(sim.out);
    // The usage text follows the first line in every case, so only the specific message is
    // compared.
    EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
    EXPECT_EQ(Wait(sim.pid), 2);
    close(sim.out);
  }
}

}  // namespace
}  // namespace zembrant::gcesim
