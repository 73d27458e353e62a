/*
 * Runs the client stubs against an in-memory connection, so paths, contexts and wire bytes can be
 * compared without a network. The fake still drives the real codec in both directions, which means
 * that encoding and decoding errors pass through the stubs as well.
 */
#include "proto/portal/client.h"

#include <gtest/gtest.h>

#include "proto/portal/encoding.h"

namespace zembrant::portal {
namespace {

// Records each call and answers with fixed bytes or a fixed error.
class FakeInvoker : public rpc::Invoker {
 public:
  base::Status InvokeCodec(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                           rpc::CallCodec& codec) override {
    contexts.push_back(ctx);
    paths.emplace_back(path);
    requests.emplace_back();
    // Encoding comes before the canned error, so the request bytes are on record even for a call
    // that is set to fail.
    if (auto s = codec.EncodeRequest(requests.back()); !s) return s;
    // Copies the error, so it stays set for further calls until the test resets it.
    if (error) return base::Fail(*error);
    return codec.DecodeResponse(answer);
  }
  std::vector<std::shared_ptr<base::Context>> contexts;
  std::vector<std::string> paths, requests;
  std::string answer;
  std::optional<base::Error> error;
};

TEST(PortalClientTest, EachOperationUsesItsPathAndFillsTheResponse) {
  FakeInvoker fake;
  PortalClient client(fake);
  auto ctx = base::Context::WithCancel();
  ServiceRequest nginx;
  nginx.set_name("nginx");
  // 08 01 is field 1 as a varint with value 1, and 12 02 is field 2 with two bytes of text; the
  // start and stop calls below get the same answer.
  fake.answer = "\x08\x01\x12\x02ok";
  auto restart = client.ServiceRestart(ctx, nginx);
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->state(), CHANGED);
  EXPECT_EQ(restart->message(), "ok");
  ASSERT_TRUE(client.ServiceStart(ctx, nginx));
  ASSERT_TRUE(client.ServiceStop(ctx, nginx));
  // The literal is split before "active" because a hex escape takes every hex digit that follows,
  // and the "a" would become part of \x1A.
  fake.answer = "\x08\x02\x12\x06loaded\x1A\x06" "active\x22\x07running";
  auto status = client.ServiceStatus(ctx, nginx);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state(), UNCHANGED);
  EXPECT_EQ(status->activestate(), "active");
  EXPECT_EQ(status->substate(), "running");
  fake.answer = "\x12\x02up";
  CommandRequest uptime;
  uptime.set_name("uptime");
  auto run = client.RunCommand(ctx, uptime);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->message(), "up");
  EXPECT_EQ(fake.paths, (std::vector<std::string>{
                            "/portal.Portal/ServiceRestart", "/portal.Portal/ServiceStart",
                            "/portal.Portal/ServiceStop", "/portal.Portal/ServiceStatus",
                            "/portal.Portal/RunCommand"}));
  EXPECT_EQ(fake.requests[0], "\x0A\x05nginx");
  EXPECT_EQ(fake.requests[4], "\x0A\x06uptime");
  // Compares pointers: the connection must get the caller's own context object, or cancelling it
  // would not reach the call.
  for (const auto& c : fake.contexts) EXPECT_EQ(c, ctx);
}

TEST(PortalClientTest, ErrorsComeBackUnchanged) {
  FakeInvoker fake;
  PortalClient client(fake);
  fake.error = base::Error::WithClass("manager closed", base::Error("EOF"));
  auto r = client.RunCommand(base::Context::WithCancel(), CommandRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "manager closed: EOF");
  fake.error.reset();
  // Field 2 holds the single byte FF, which cannot occur in UTF-8, so here the error comes from
  // decoding and not from the connection.
  fake.answer = "\x12\x01\xff";
  r = client.RunCommand(base::Context::WithCancel(), CommandRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "string field contains invalid UTF-8");
}

}  // namespace
}  // namespace zembrant::portal
