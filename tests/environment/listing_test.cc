// The listing, the filter and the secret files, through the built tool,
// against an inventory server that misbehaves.
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <map>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/environment/hostile_api.h"
#include "tests/environment/tool_run.h"

namespace zembrant::environmenttest {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The error line that ends a command, whatever its counter.
std::string errorLine(const std::string& message) {
  return "\033[31m ERROR\033[0m[NNNN] " + message;
}

std::string maskCounter(const std::string& text) {
  static const std::regex counter("\\[[0-9]{4,}\\]");
  return std::regex_replace(text, counter, "[NNNN]");
}

class ListingTest : public ::testing::Test {
 protected:
  void Serve(HostileApi::Script script, const std::string& settings = "") {
    api_ = std::make_unique<HostileApi>(std::move(script));
    home_.Configure(api_->Endpoint(), settings);
    credentials_ = home_.Write("adc.json", api_->CredentialsJSON());
  }
  testsupport::ProcessResult Run(const std::vector<std::string>& args, int timeout_ms = 30000) {
    auto start = std::chrono::steady_clock::now();
    auto result = home_.Run(args, {"GOOGLE_APPLICATION_CREDENTIALS=" + credentials_}, timeout_ms);
    took_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return result;
  }
  // The last line of standard output, counter masked.
  static std::string lastLine(const testsupport::ProcessResult& r) {
    auto lines = Lines(r.out);
    return lines.empty() ? "" : maskCounter(lines.back());
  }

  ToolHome home_;
  std::unique_ptr<HostileApi> api_;
  std::string credentials_;
  std::chrono::milliseconds took_{0};
};

// Each bound ends the listing with its own message, in about its own time.
TEST_F(ListingTest, EveryListingBoundEndsTheCommandWithItsOwnMessage) {
  std::string fresh = Page("a", Unreachable("x"), "");
  struct Case {
    const char* name;
    HostileApi::Script script;
    std::string settings;
    std::string message;
    std::chrono::milliseconds at_most;
  };
  Case cases[] = {
      {"body dripped at 2 bytes a second",
       [](const std::string&, int) { return Reply{.body = std::string(4000, ' '), .body_drip = 200ms}; },
       "request-timeout = 2\n", "request took longer than 2 s, abandoned", 20s},
      {"headers dripped",
       [](const std::string&, int) { return Reply{.body = "{}", .header_drip = 400ms}; },
       "request-timeout = 4\n", "response headers not complete within 2 s, request abandoned", 20s},
      {"slow pages for ever",
       [](const std::string&, int n) {
         return Reply{.body = Page("a", "", "t" + std::to_string(n)), .delay = 300ms};
       },
       "listing-timeout = 2\n",
       "Compute Engine API: listing the instances took longer than 2 s, abandoned", 20s},
      {"endless pages with fresh tokens",
       [](const std::string&, int n) {
         std::string items;
         for (int i = 0; i < 100; ++i) {
           items += (i ? "," : "") + Unreachable("p" + std::to_string(n) + "-" + std::to_string(i));
         }
         return Reply{.body = Page("a", items, "t" + std::to_string(n))};
       },
       "max-instances = 1000\n", "Compute Engine API: the project has more than 1000 instances, listing abandoned",
       20s},
      {"pages that hold too much",
       [](const std::string&, int n) {
         std::string labels = R"({"name":"big-)" + std::to_string(n) + R"(","labels":{"k":")" +
                              std::string(10000, 'v') + R"("}})";
         return Reply{.body = Page("a", labels, "t" + std::to_string(n))};
       },
       "max-listing-bytes = 100000\n",
       "Compute Engine API: the instance list holds more than 100000 bytes, listing abandoned", 20s},
      {"endless empty pages",
       [](const std::string&, int n) { return Reply{.body = Page("a", "", "t" + std::to_string(n))}; },
       "max-pages = 50\n", "Compute Engine API: the instance list has more than 50 pages, listing abandoned", 20s},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.script, c.settings);
    auto r = Run({"run", "uptime", "--insecure"});
    ASSERT_FALSE(r.timed_out) << "the listing was not bounded";
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_THAT(lastLine(r), HasSubstr(c.message)) << r.out;
    EXPECT_THAT(lastLine(r), ::testing::StartsWith(errorLine(""))) << r.out;
    // Far below the 30 s after which an unbounded listing is given up on.
    EXPECT_LT(took_, c.at_most);
    api_.reset();
  }
}

// The same zone and name twice, on one page or on two, is one host; the
// same name in another zone is another host.
TEST_F(ListingTest, AnInstanceListedTwiceIsContactedOnce) {
  // The second page also holds web-1 of another zone.
  api_ = std::make_unique<HostileApi>([](const std::string&, int n) {
    if (n == 1) {
      return Reply{.body = Page("a", Unreachable("web-1") + "," + Unreachable("web-1") + "," + Unreachable("web-2"),
                                "second")};
    }
    std::string page = R"({"items":{"zones/a":{"instances":[)" + Unreachable("web-2") +
                       R"(]},"zones/b":{"instances":[)" + Unreachable("web-1") + "]}}}";
    return Reply{.body = page};
  });
  home_.Configure(api_->Endpoint());
  credentials_ = home_.Write("adc.json", api_->CredentialsJSON());
  auto r = Run({"run", "uptime", "--insecure", "--json", "--loglevel", "debug"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  int host_lines = 0, dropped = 0;
  std::map<std::string, int> per_host;
  for (const std::string& line : Lines(r.out)) {
    if (line.find("\"message\":\"instance has no public address\"") != std::string::npos) {
      ++host_lines;
      std::smatch m;
      if (std::regex_search(line, m, std::regex("\"host\":\"([^\"]*)\""))) ++per_host[m[1]];
    }
    if (line.find("Dropped an instance listed twice") != std::string::npos) {
      ++dropped;
      EXPECT_THAT(line, HasSubstr("\"zone\":\"zones/a\"")) << line;
      EXPECT_THAT(line, ::testing::AnyOf(HasSubstr("\"host\":\"web-1\""), HasSubstr("\"host\":\"web-2\"")));
      EXPECT_THAT(line, HasSubstr("\"level\":\"debug\""));
    }
  }
  EXPECT_EQ(host_lines, 3) << r.out;  // web-1 and web-2 of zone a, web-1 of zone b
  EXPECT_EQ(per_host["web-1"], 2);
  EXPECT_EQ(per_host["web-2"], 1);
  EXPECT_EQ(dropped, 2) << r.out;
}

// A target that would run for hours over many instances fails the command;
// a cheap one over the same instances still runs to the end.
TEST_F(ListingTest, TheFilterHasABudgetOverAllInstances) {
  auto listing = [](const std::string&, int) {
    std::string items;
    for (int i = 0; i < 200; ++i) items += (i ? "," : "") + Unreachable("h" + std::to_string(i));
    return Reply{.body = Page("a", items, "")};
  };
  const std::string heavy = "count(1..1000, {count(1..2000, {# > 0}) > 0}) > 0";
  struct Case {
    const char* name;
    std::string settings;
    std::string target;
    std::string last_line;
  };
  Case cases[] = {
      {"steps", "[target]\nmax-steps = 10000000\n", heavy,
       "could not filter instance list: the target took more than 10000000 steps over all instances"},
      {"time", "[target]\ntimeout = 0.3\n", heavy,
       "could not filter instance list: the target took longer than 300 ms over all instances"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(listing, c.settings);
    auto r = Run({"run", "uptime", "--insecure", "--target", c.target});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(lastLine(r), errorLine(c.last_line)) << r.out;
    EXPECT_EQ(r.out.find("instance has no public address"), std::string::npos) << "no host may be contacted";
    api_.reset();
  }
  // A failing run still only leaves its instance out.
  Serve(listing);
  auto r = Run({"run", "uptime", "--insecure", "--json", "--target", "Name == \"h7\" or len(Name) % (len(Name) - len(Name)) > 0"});
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;  // warning, fetching, h7
  EXPECT_THAT(r.out, HasSubstr("\"host\":\"h7\""));
}

// A name that holds control characters shows them escaped: it can neither
// drive the terminal nor start a line of its own that looks like the tool's.
TEST_F(ListingTest, ControlCharactersInANameAreShownEscaped) {
  std::string name = "a\n\033[34m  INFO\033[0m[0000] forged line\r\u202etxt.exe\u0085\x7f";
  nlohmann::json instance = {{"name", name}, {"networkInterfaces", {{{"networkIP", "10.0.0.1"}}}}};
  Serve([&](const std::string&, int) { return Reply{.body = Page("a", instance.dump(), "")}; });
  auto r = Run({"run", "uptime", "--insecure"});
  ASSERT_EQ(r.exit_code, 0);
  std::string shown = "a\n\\x1b[34m  INFO\\x1b[0m[0000] forged line\\r\\u202etxt.exe\\u0085\\x7f";
  EXPECT_THAT(r.out, HasSubstr("\033[31mhost\033[0m=" + shown + "\n")) << r.out;
  // Every ESC on the output starts one of the tool's own colour codes.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\033[^\\[]")) == false);
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  EXPECT_EQ(r.out.find("\u202e"), std::string::npos);
  // JSON already escapes: the name comes back whole.
  r = Run({"run", "uptime", "--insecure", "--json"});
  bool found = false;
  for (const std::string& line : Lines(r.out)) {
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && parsed["fields"].contains("host")) {
      EXPECT_EQ(parsed["fields"]["host"], name);
      found = true;
    }
  }
  EXPECT_TRUE(found) << r.out;
}

// Named pipes and devices as key, certificate, CA or credentials: a clear
// error at once instead of waiting for a writer for ever.
TEST_F(ListingTest, NamedPipesAsSecretFilesAreRefusedAtOnce) {
  Serve([](const std::string&, int) { return Reply{.body = Page("a", "", "")}; });
  std::string dir = home_.path();
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  auto certs = testsupport::RunProcess({testsupport::BinDir() + "/certgen", "ca", dir}, {});
  ASSERT_EQ(certs.exit_code, 0) << certs.err;
  certs = testsupport::RunProcess({testsupport::BinDir() + "/certgen", "client", dir}, {});
  ASSERT_EQ(certs.exit_code, 0) << certs.err;
  const std::string fifo = dir + "/fifo";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--ca", fifo, "--cert", dir + "/cert.crt", "--key", dir + "/key.key"}, "read " + fifo + ": not a regular file"},
      {{"--ca", dir + "/ca.crt", "--cert", fifo, "--key", dir + "/key.key"}, "read " + fifo + ": not a regular file"},
      {{"--ca", dir + "/ca.crt", "--cert", dir + "/cert.crt", "--key", fifo}, "read " + fifo + ": not a regular file"},
      {{"--ca", "/dev/zero", "--cert", dir + "/cert.crt", "--key", dir + "/key.key"},
       "read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"run", "uptime"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args, 10000);
    ASSERT_FALSE(r.timed_out) << "the tool waited on the pipe";
    EXPECT_EQ(lastLine(r), errorLine(c.message));
  }
  credentials_ = fifo;
  auto r = Run({"run", "uptime", "--insecure"}, 10000);
  ASSERT_FALSE(r.timed_out) << "the tool waited on the pipe";
  EXPECT_EQ(lastLine(r), errorLine("couldn't initialize GCP client: reading credentials file " + fifo +
                                   " (named by GOOGLE_APPLICATION_CREDENTIALS): not a regular file"));
}

// A key or credentials file that others may read is used, with one warning
// naming it and its mode; a private one draws none.
TEST_F(ListingTest, SecretFilesReadableByOthersAreWarnedAboutOnce) {
  Serve([](const std::string&, int) { return Reply{.body = Page("a", "", "")}; });
  std::string dir = home_.path();
  ASSERT_EQ(testsupport::RunProcess({testsupport::BinDir() + "/certgen", "ca", dir}, {}).exit_code, 0);
  ASSERT_EQ(testsupport::RunProcess({testsupport::BinDir() + "/certgen", "client", dir}, {}).exit_code, 0);
  const std::string key = dir + "/key.key";
  const std::vector<std::string> args = {"run", "uptime", "--ca", dir + "/ca.crt", "--cert", dir + "/cert.crt",
                                         "--key", key};
  for (unsigned mode : {0644u, 0666u, 0640u}) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    SCOPED_TRACE(octal);
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    ASSERT_EQ(::chmod(credentials_.c_str(), mode), 0);
    auto r = Run(args);
    auto lines = Lines(maskCounter(r.out));
    ASSERT_GE(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "\033[33m  WARN\033[0m[NNNN] Private key file is readable by other users \033[33mmode\033[0m=" +
                            std::string(octal) + " \033[33mpath\033[0m=" + key);
    EXPECT_EQ(lines[1], "\033[33m  WARN\033[0m[NNNN] Credentials file is readable by other users \033[33mmode\033[0m=" +
                            std::string(octal) + " \033[33mpath\033[0m=" + credentials_);
    EXPECT_EQ(lines.back(), errorLine("no instances found" + std::string(7, ' ')));
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
  }
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(credentials_.c_str(), 0600), 0);
  auto r = Run(args);
  EXPECT_EQ(r.out.find("readable by other users"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zembrant::environmenttest
