#include "cmd/agent/command_precheck.h"

#include <gtest/gtest.h>

#include "cmd/agent/fake_host.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

namespace zembrant::agent {
namespace {

std::string request(const std::string& name, const std::vector<std::string>& args) {
  portal::CommandRequest r;
  r.set_name(name);
  for (const auto& a : args) r.add_args(a);
  return portal::kPortalEncoding.Marshal(r).value();
}

// Two million empty arguments, as a client can send them in 4 MiB.
std::string emptyArguments(const std::string& name, size_t count) {
  std::string out = "\x0a" + std::string(1, char(name.size())) + name;
  for (size_t i = 0; i < count; ++i) out += std::string("\x12\x00", 2);
  return out;
}

TEST(CommandPrecheckTest, TheShapeIsReadWithoutDecoding) {
  const std::string encoded = request("echo", {"a", "bcd", ""});
  auto shape = ScanCommandRequest(encoded);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->name, "echo");
  EXPECT_EQ(shape->args, 3u);
  EXPECT_EQ(shape->arg_bytes, 2u + 4u + 1u);
  EXPECT_EQ(shape->longest_arg, 3u);
  EXPECT_FALSE(shape->has_nul);
  // Unknown fields are skipped; the last name wins, as in decoding.
  const std::string unknown("\x0a\x01x\x18\x05\x25" "abcd\x0a\x02ok", 14);
  ASSERT_TRUE(ScanCommandRequest(unknown));
  EXPECT_EQ(ScanCommandRequest(unknown)->name, "ok");
  // A group of an unknown field is skipped, however nested, and the fields
  // inside it are not the request's: the same as decoding reads.
  const std::string grouped("\x0a\x02ok\x2b\x33\x0a\x03" "bad" "\x12\x01x\x34\x2c", 16);
  portal::CommandRequest decoded;
  ASSERT_TRUE(portal::kPortalEncoding.Unmarshal(grouped, decoded));
  auto group_shape = ScanCommandRequest(grouped);
  ASSERT_TRUE(group_shape);
  EXPECT_EQ(group_shape->name, decoded.name());
  EXPECT_EQ(group_shape->args, size_t(decoded.args_size()));
  // What decoding refuses is no shape: a short value, a lone end of group,
  // ends that do not match their start, a group never closed, wire type 7.
  const std::string bad_requests[] = {std::string("\x0a\x05" "ab"), "\x12", "\x80", "\x2c", "\x2b\x34",
                                      "\x2b\x33\x2c", "\x2b", "\x0f"};
  for (const std::string& bad : bad_requests) {
    EXPECT_FALSE(ScanCommandRequest(bad)) << bad;
    EXPECT_FALSE(portal::kPortalEncoding.Unmarshal(bad, decoded)) << bad;
  }
}

TEST(CommandPrecheckTest, RefusalsSettledBeforeDecodingAnswerAsDecodingWould) {
  Options options;
  options.allowed_commands = {"echo"};
  FakeHost host;
  Calls calls(options, host);
  struct Case {
    std::string request;
    bool settled;
    std::string error;
  } cases[] = {
      {request("uptime", {"x"}), true, "command \"uptime\" is not allowed on this host"},
      {emptyArguments("uptime", 2097120), true, "command \"uptime\" is not allowed on this host"},
      {emptyArguments("echo", 2097120), true, "command \"echo\" could not be started: Argument list too long"},
      {request("echo", {std::string(200000, 'a')}), true,
       "command \"echo\" could not be started: Argument list too long"},
      {request("echo", {"hi"}), false, ""},
      {request("uptime", {std::string("a\0b", 3)}), false, "a command or argument holds a NUL byte"},
      {request("", {}), false, "no command given"},
  };
  for (const Case& c : cases) {
    auto settled = CheckCommandBeforeDecoding(c.request, options);
    EXPECT_EQ(settled.has_value(), c.settled) << c.error;
    CallResult r = calls.Handle(portal::kRunCommandPath, c.request);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.error);
    } else {
      EXPECT_TRUE(r.ok) << r.error;
    }
  }
  EXPECT_EQ(host.runs, 1);
}

TEST(CommandPrecheckTest, ArgumentsWithinWhatExecTakesAreNotRefused) {
  CommandShape shape{.name = "echo", .args = 1000, .arg_bytes = 100000, .longest_arg = 100};
  EXPECT_FALSE(ExceedsExecLimits(shape));
  shape.longest_arg = 200000;
  EXPECT_TRUE(ExceedsExecLimits(shape));
}

}  // namespace
}  // namespace zembrant::agent
