#include "proto/portal/encoding.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "pkg/common/base/text.h"
#include <unistd.h>

#include <cstdio>

#include "proto/portal/messages.h"

namespace zembrant::portal {
namespace {

std::string hex(std::string_view s) { return base::HexBytes(s); }

// Reads two digits and steps over one separator, so "08 01" is taken at offsets 0 and 3. The loop
// condition amounts to i < h.size(), and empty text gives empty bytes.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size() + 1; i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

CommandRequest command(std::string name, std::vector<std::string> args = {}) {
  CommandRequest r;
  r.set_name(std::move(name));
  for (auto& a : args) r.add_args(std::move(a));
  return r;
}

TEST(PortalEncodingTest, WorkedExamples) {
  ServiceRequest nginx;
  nginx.set_name("nginx");
  CommandResponse ok;
  ok.set_state(CHANGED);
  ok.set_message("ok");
  CPUusageResponse load;
  // A negative int32 is sign-extended to 64 bits before it is written as a varint, so -1 takes ten
  // bytes: nine FF and a final 01.
  load.set_loadavg1(-1);
  // The table binds temporaries to this reference; brace initialisation of the aggregate keeps
  // them alive as long as the array. Its rows also show that an empty repeated element is written
  // (12 00), while an empty singular name is left out.
  struct Case {
    const google::protobuf::Message& message;
    const char* bytes;
  } cases[] = {
      {command("uptime"), "0A 06 75 70 74 69 6D 65"},
      {command("ls", {"-l", ""}), "0A 02 6C 73 12 02 2D 6C 12 00"},
      {nginx, "0A 05 6E 67 69 6E 78"},
      {ok, "08 01 12 02 6F 6B"},
      {load, "08 FF FF FF FF FF FF FF FF FF 01"},
      {ServiceRequest(), ""},
      {command("", {"a"}), "12 01 61"},
  };
  for (const auto& c : cases) {
    auto bytes = kPortalEncoding.Marshal(c.message);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(hex(*bytes), c.bytes);
  }
}

TEST(PortalEncodingTest, MarshalAppendKeepsWhatTheBufferHeld) {
  std::string buffer = "xy";
  ASSERT_TRUE(kPortalEncoding.MarshalAppend(buffer, command("uptime")));
  EXPECT_EQ(hex(buffer), "78 79 0A 06 75 70 74 69 6D 65");
  // The name is valid and only the argument is not, so a check that stopped after the first field
  // would miss it.
  auto bad = command("ok", {"\xff"});
  auto status = kPortalEncoding.MarshalAppend(buffer, bad);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "string field contains invalid UTF-8");
  // Two old bytes plus the eight of "uptime" from the first call; the failed second call added
  // nothing.
  EXPECT_EQ(buffer.size(), 10u);
}

TEST(PortalEncodingTest, InvalidUtf8FailsEveryStringFieldBothWays) {
  std::vector<std::unique_ptr<google::protobuf::Message>> bad;
  // E2 82 is a three-byte sequence cut short. The next rows use a lone continuation byte, 80,
  // behind a valid argument, and C3 followed by 28, which is not a continuation byte.
  bad.push_back(std::make_unique<CommandRequest>(command("\xe2\x82")));
  bad.push_back(std::make_unique<CommandRequest>(command("ls", {"ok", "\x80"})));
  auto status = std::make_unique<ServiceStatusResponse>();
  status->set_substate("\xc3\x28");
  bad.push_back(std::move(status));
  for (const auto& m : bad) {
    auto r = kPortalEncoding.Marshal(*m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "string field contains invalid UTF-8");
    auto j = kPortalEncoding.JSONMarshal(*m);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Text(), "string field contains invalid UTF-8");
  }
  CommandResponse response;
  // An old value that must be gone after the failed parse, which shows that the message was
  // cleared.
  response.set_message("stale");
  auto r = kPortalEncoding.Unmarshal(unhex("08 01 12 02 C3 28"), response);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "string field contains invalid UTF-8");
  EXPECT_EQ(response.message(), "");
  CommandRequest request;
  // Field 1 holds a valid "a", so the search has to go past it to find the FF in field 2.
  r = kPortalEncoding.Unmarshal(unhex("0A 01 61 12 01 FF"), request);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "string field contains invalid UTF-8");
}

TEST(PortalEncodingTest, DecodingRules) {
  CommandResponse r;
  // Empty data: defaults.
  r.set_message("old");
  ASSERT_TRUE(kPortalEncoding.Unmarshal("", r));
  EXPECT_EQ(r.state(), UNKNOWN);
  EXPECT_EQ(r.message(), "");
  // Any order, last value of a singular field wins, unknown state kept.
  ASSERT_TRUE(kPortalEncoding.Unmarshal(unhex("12 01 61 08 02 12 01 62 08 07"), r));
  EXPECT_EQ(r.message(), "b");
  // The schema keeps enum numbers it does not name, so 7 survives and overrides the earlier 2.
  EXPECT_EQ(static_cast<int>(r.state()), 7);
  EXPECT_EQ(StateText(r.state()), "7");
  // Unknown fields are skipped but kept, and come back out byte for byte.
  std::string with_unknown = unhex("08 01 12 02 6F 6B 28 05 3A 02 68 69");
  // Tag 28 is field 5 as a varint and 3A is field 7 with two bytes, neither of which the message
  // declares. They stand after the known fields, where the encoder also puts them, so the output
  // can match the input exactly.
  ASSERT_TRUE(kPortalEncoding.Unmarshal(with_unknown, r));
  EXPECT_EQ(r.state(), CHANGED);
  EXPECT_EQ(r.message(), "ok");
  EXPECT_EQ(hex(*kPortalEncoding.Marshal(r)), hex(with_unknown));
  // Every occurrence of args appends.
  CommandRequest c;
  // The name sits between the arguments on purpose: elements of a repeated field need not be
  // adjacent, and the empty one counts too.
  ASSERT_TRUE(kPortalEncoding.Unmarshal(unhex("12 01 61 0A 01 78 12 00 12 01 62"), c));
  EXPECT_EQ(c.name(), "x");
  ASSERT_EQ(c.args_size(), 3);
  EXPECT_EQ(c.args(0), "a");
  EXPECT_EQ(c.args(1), "");
  EXPECT_EQ(c.args(2), "b");
}

TEST(PortalEncodingTest, MalformedInputFails) {
  // In order: a tag without a length, a length of 5 with one byte left, a tag without a value, a
  // varint longer than ten bytes, wire type 7, and field number 0.
  const char* bad[] = {"12", "12 05 61", "08", "08 FF FF FF FF FF FF FF FF FF FF 01", "0F", "00 00"};
  for (const char* h : bad) {
    CommandResponse r;
    auto status = kPortalEncoding.Unmarshal(unhex(h), r);
    ASSERT_FALSE(status) << h;
    EXPECT_EQ(status.error().Text(), "cannot parse portal.CommandResponse: invalid wire-format data") << h;
  }
}

TEST(PortalEncodingTest, StateTextAndAccessorsOfAbsentMessages) {
  EXPECT_EQ(StateText(UNKNOWN), "UNKNOWN");
  EXPECT_EQ(StateText(CHANGED), "CHANGED");
  EXPECT_EQ(StateText(UNCHANGED), "UNCHANGED");
  EXPECT_EQ(StateText(-3), "-3");
  // The accessors take pointers so that an absent message reads as one with default values.
  const CommandRequest* none = nullptr;
  EXPECT_EQ(GetName(none), "");
  EXPECT_EQ(GetArgs(none).size(), 0);
  EXPECT_EQ(GetState(static_cast<const ServiceStatusResponse*>(nullptr)), UNKNOWN);
  EXPECT_EQ(GetLoadavg15(static_cast<const CPUusageResponse*>(nullptr)), 0);
  CommandResponse r;
  r.set_message("m");
  EXPECT_EQ(GetMessage(&r), "m");
}

TEST(PortalEncodingTest, SchemaPathsAndMethodOrder) {
  const auto* file = CommandRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "portal/portal.proto");
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  EXPECT_EQ(service->full_name(), "portal.Portal");
  const char* paths[] = {kServiceRestartPath, kServiceStartPath, kServiceStopPath,
                         kServiceStatusPath, kRunCommandPath, kCPUusagePath};
  ASSERT_EQ(service->method_count(), 6);
  // Compares by position, so the path array must follow the order of the methods in the schema,
  // including the CPUusage path for which the client has no stub.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ("/" + service->full_name() + "/" + service->method(i)->name(), paths[i]);
  }
}

TEST(PortalEncodingTest, JSONRoundTrip) {
  ServiceStatusResponse s;
  s.set_state(CHANGED);
  s.set_loadstate("loaded");
  auto json = kPortalEncoding.JSONMarshal(s);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"state":"CHANGED","loadstate":"loaded"})");
  ServiceStatusResponse back;
  ASSERT_TRUE(kPortalEncoding.JSONUnmarshal(*json, back));
  EXPECT_EQ(back.loadstate(), "loaded");
  EXPECT_FALSE(kPortalEncoding.JSONUnmarshal("{nope", back));
}

TEST(PortalEncodingTest, RejectsForeignMessagesAndNeverPrints) {
  // A message type that ships with protobuf itself, so it comes from a different schema file.
  google::protobuf::FileDescriptorProto foreign;
  auto r = kPortalEncoding.Marshal(foreign);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not a message of the portal schema: google.protobuf.FileDescriptorProto");

  // The library logs invalid UTF-8 on parse; nothing may reach standard error.
  fflush(stderr);
  // Keeps a copy of standard error, because dup2 below points descriptor 2 at the pipe and the
  // real stream must be restored before the test can report anything.
  int saved = dup(2);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  dup2(fds[1], 2);
  CommandResponse response;
  // This call installs the silent log handler, which then also covers the direct AppendToString
  // below.
  EXPECT_FALSE(kPortalEncoding.Unmarshal(unhex("12 01 FF"), response));
  CommandRequest bad = command("\xff");
  std::string out;
  (void)bad.AppendToString(&out);  // the library's own encoder logs invalid UTF-8 too
  fflush(stderr);
  // Restoring descriptor 2 and closing fds[1] removes both write ends of the pipe, so the read
  // below sees end of file and returns 0 instead of blocking.
  dup2(saved, 2);
  close(saved);
  close(fds[1]);
  char buf[256];
  ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(n, 0) << std::string(buf, n > 0 ? n : 0);
}

}  // namespace
}  // namespace zembrant::portal
