#include "cmd/agent/options.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace zembrant::agent {
namespace {

using namespace std::chrono_literals;

TEST(OptionsTest, TheFileSetsEveryKeyAndFlagsOverrideIt) {
  testsupport::TempDir dir("zembrant-portal-options");
  std::string path = dir.Write("portal.toml", R"(
listen = ["10.0.0.1", "::1"]
port = 1444
ca = "/x/ca.crt"
cert = "/x/p.crt"
key = "/x/p.key"
allowed-clients = ["ops"]
allowed-commands = ["uptime", "df"]
max-calls = 8
max-connections = 32
handshake-timeout = "2s"
request-timeout = 1500
call-timeout = "7.5s"
max-output = 4096
audit-arguments = true
)");
  auto loaded = LoadOptions({"--config", path, "--listen", "127.0.0.1", "--max-calls=4", "--call-timeout", "500ms"});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const Options& o = loaded->options;
  EXPECT_EQ(o.listen, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(o.port, 1444);
  EXPECT_EQ(o.ca, "/x/ca.crt");
  EXPECT_EQ(o.cert, "/x/p.crt");
  EXPECT_EQ(o.key, "/x/p.key");
  EXPECT_EQ(o.allowed_clients, std::vector<std::string>{"ops"});
  EXPECT_EQ(o.allowed_commands, (std::vector<std::string>{"uptime", "df"}));
  EXPECT_EQ(o.max_calls, 4);
  EXPECT_EQ(o.max_connections, 32);
  EXPECT_EQ(o.handshake_timeout, 2s);
  EXPECT_EQ(o.request_timeout, 1500ms);
  EXPECT_EQ(o.call_timeout, 500ms);
  EXPECT_EQ(o.max_output, 4096u);
  EXPECT_TRUE(o.audit_arguments);
}

TEST(OptionsTest, DefaultsWithoutAFile) {
  auto loaded = LoadOptions({"--config", ""});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_TRUE(loaded->options.listen.empty());
  EXPECT_EQ(loaded->options.port, 1337);
  EXPECT_EQ(loaded->options.max_calls, 64);
  EXPECT_EQ(loaded->options.call_timeout, 8s);
  EXPECT_FALSE(loaded->options.audit_arguments);
}

TEST(OptionsTest, MistakesAreOneClearError) {
  testsupport::TempDir dir("zembrant-portal-options");
  std::string path = dir.Path("bad.toml");
  std::string large = dir.Write("large.toml", std::string((1 << 20) + 1, '#'));
  struct {
    std::vector<std::string> args;
    std::string file, want;
  } cases[] = {
      {{"--bogus"}, "", "unknown option --bogus"},
      {{"--port"}, "", "--port needs a value"},
      {{"--port", "0"}, "", "--port: \"0\" is not a number from 1 to 65535"},
      {{"--call-timeout", "3601s"}, "", "call-timeout must be above 0 and at most 3600s (one hour)"},
      {{"--call-timeout", "soon"}, "", "--call-timeout: \"soon\" is not a duration such as \"8s\" or \"500ms\""},
      {{"--max-calls", "10", "--max-connections", "5"}, "", "max-connections must be at least max-calls"},
      {{"--config", path}, "colour = 1\n", path + ": unknown key \"colour\""},
      {{"--config", path}, "port = \"x\"\n", path + ": port must be a whole number from 1 to 65535"},
      {{"--config", path}, "listen = \"1.2.3.4\"\n", path + ": listen must be a list of texts"},
      {{"--config", path}, "port = \n", path + ":1:8: Error while parsing key-value pair: expected value, saw '\\n'"},
      {{"--config", "/nonexistent/portal.toml"}, "", "/nonexistent/portal.toml: No such file or directory"},
      {{"--config", "/dev/zero"}, "", "/dev/zero: not a regular file"},
      {{"--config", dir.path()}, "", dir.path() + ": not a regular file"},
      {{"--config", large}, "", large + ": larger than 1 MiB"},
      {{"--audit-arguments=yes"}, "", "--audit-arguments: \"yes\" is not true or false"},
      {{"--config", path}, "handshake-timeout = 9223372036854775807\n",
       path + ": handshake-timeout: \"9223372036854775807\" is not a duration such as \"8s\" or \"500ms\""},
      {{"--config", path}, "request-timeout = -5\n",
       path + ": request-timeout: \"-5\" is not a duration such as \"8s\" or \"500ms\""},
      {{"--config", path}, "allowed-services = \"nginx\"\n", path + ": allowed-services must be a list of texts"},
      {{"--allow-service", "web/*"}, "", "service pattern \"web/*\" holds a character no unit name has"},
      {{"--allow-client", "uri:"}, "", "allowed client \"uri:\" names no client"},
  };
  for (const auto& c : cases) {
    if (!c.file.empty()) testsupport::WriteFile(path, c.file);
    std::vector<std::string> args = c.args;
    if (c.args[0] != "--config") args.insert(args.begin(), {"--config", ""});
    auto loaded = LoadOptions(args);
    ASSERT_FALSE(loaded) << c.want;
    EXPECT_EQ(loaded.error().Text(), c.want);
  }
}

TEST(OptionsTest, BooleanFlagsTakeTrueOrFalse) {
  struct {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{}, false},
      {{"--audit-arguments"}, true},
      {{"--audit-arguments=true"}, true},
      {{"--audit-arguments=false"}, false},
      {{"--audit-arguments", "--audit-arguments=false"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--config", ""};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto loaded = LoadOptions(args);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(loaded->options.audit_arguments, c.want) << testing::PrintToString(c.args);
  }
}

TEST(OptionsTest, ServicePatternsFromTheFileAndFlags) {
  testsupport::TempDir dir("zembrant-portal-options");
  std::string path = dir.Write("portal.toml", "allowed-services = [\"nginx\", \"*.target\"]\nhandshake-timeout = 1000000000\n");
  auto loaded = LoadOptions({"--config", path});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->options.allowed_services, (std::vector<std::string>{"nginx", "*.target"}));
  EXPECT_EQ(loaded->options.handshake_timeout, 1000000000ms);
  loaded = LoadOptions({"--config", path, "--allow-service", "web-*", "--allow-service=db"});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->options.allowed_services, (std::vector<std::string>{"web-*", "db"}));
}

TEST(OptionsTest, Durations) {
  EXPECT_EQ(ParseDuration("250ms").value(), 250ms);
  EXPECT_EQ(ParseDuration("8s").value(), 8s);
  EXPECT_EQ(ParseDuration("1.5s").value(), 1500ms);
  EXPECT_EQ(ParseDuration("40").value(), 40ms);
  EXPECT_FALSE(ParseDuration(""));
  EXPECT_FALSE(ParseDuration("-1s"));
  EXPECT_FALSE(ParseDuration("1e300s"));
  EXPECT_FALSE(ParseDuration("nan"));
}

}  // namespace
}  // namespace zembrant::agent
