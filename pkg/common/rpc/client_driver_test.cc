#include "pkg/common/rpc/client_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "pkg/common/rpc/packet.h"

namespace zembrant::rpc {
namespace {

// A non-blocking transport the test feeds: Read gives what was fed, then
// would block (or reports the end once `ended`).
class FedTransport final : public Transport {
 public:
  base::Result<size_t> Read(char* buf, size_t size) override {
    if (in.empty()) return ended ? base::Fail(kEndOfStream) : base::Fail(WouldBlock());
    size_t n = std::min(size, in.size());
    std::memcpy(buf, in.data(), n);
    in.erase(0, n);
    return n;
  }
  base::Status Write(std::string_view data) override {
    written.append(data);
    ++writes;
    return base::Ok();
  }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }

  std::string in;
  bool ended = false;
  std::string written;
  int writes = 0;
  bool closed = false;
};

struct RawCodec final : CallCodec {
  base::Status EncodeRequest(std::string& buffer) override {
    buffer += "uptime";
    return base::Ok();
  }
  base::Status DecodeResponse(std::string_view data) override {
    response = data;
    return base::Ok();
  }
  std::string response;
};

std::string frame(uint64_t stream, uint64_t message, PacketKind kind, std::string_view data = {}) {
  std::string out;
  AppendFrame(out, Frame{.id = {stream, message}, .kind = kind, .done = true, .data = data});
  return out;
}

// An agent's whole answer on stream `stream`.
std::string answer(uint64_t stream, std::string_view data) {
  return frame(stream, 1, PacketKind::kMessage, data) + frame(stream, 2, PacketKind::kCloseSend);
}

struct Driven {
  Driven()
      : driver(transport, nullptr, [] {}, [this] { return transport.Close(); }, [this] { ++calls_done; }) {}

  void start() { driver.StartCall(ctx, "/portal.Portal/RunCommand", codec); }

  FedTransport transport;
  int calls_done = 0;
  ClientDriver driver;
  std::shared_ptr<base::Context> ctx = base::Context::WithCancel();
  RawCodec codec;
};

TEST(ClientDriverTest, TheCallLeavesInOneWriteAndEndsWhenItsAnswerIsPumped) {
  Driven d;
  d.start();
  EXPECT_EQ(d.transport.writes, 1);
  EXPECT_EQ(d.transport.written, frame(1, 1, PacketKind::kInvoke, "/portal.Portal/RunCommand") +
                                     frame(1, 2, PacketKind::kMessage, "uptime") + frame(1, 3, PacketKind::kCloseSend));
  ASSERT_TRUE(d.driver.CallInProgress());
  d.driver.Pump();  // nothing has arrived
  EXPECT_TRUE(d.driver.CallInProgress());
  EXPECT_TRUE(d.driver.WantsRead());
  d.transport.in = answer(1, "up 3 days");
  d.driver.Pump();
  EXPECT_FALSE(d.driver.CallInProgress());
  EXPECT_EQ(d.calls_done, 1);
  EXPECT_TRUE(d.driver.CallResult()) << d.driver.CallResult().error().Text();
  EXPECT_EQ(d.codec.response, "up 3 days");
  EXPECT_FALSE(d.transport.closed);
}

TEST(ClientDriverTest, AnAnswerThatHasArrivedCountsBeforeTheContextsEnd) {
  Driven d;
  d.start();
  d.transport.in = answer(1, "up");
  d.driver.ContextEnded(base::Error(base::kContextDeadlineExceeded));
  EXPECT_EQ(d.calls_done, 1);
  EXPECT_TRUE(d.driver.CallResult());
  EXPECT_EQ(d.codec.response, "up");
}

TEST(ClientDriverTest, TheContextsEndFailsACallWithNoAnswer) {
  Driven d;
  d.start();
  d.driver.ContextEnded(base::Error(base::kContextDeadlineExceeded));
  EXPECT_EQ(d.calls_done, 1);
  ASSERT_FALSE(d.driver.CallResult());
  EXPECT_EQ(d.driver.CallResult().error().Text(), "context deadline exceeded");
  // Ending a context again, with no call, does nothing.
  d.driver.ContextEnded(base::Error(base::kContextCanceled));
  EXPECT_EQ(d.calls_done, 1);
}

TEST(ClientDriverTest, TheEndOfTheTransportFailsTheCallAndStopsReading) {
  Driven d;
  d.start();
  d.transport.ended = true;
  d.driver.Pump();
  EXPECT_EQ(d.calls_done, 1);
  EXPECT_FALSE(d.driver.CallResult());
  EXPECT_FALSE(d.driver.WantsRead());
}

// A packet for a stream newer than the call's ends that call, and waits,
// with reading, until a call opens its stream.
TEST(ClientDriverTest, APacketForANewerStreamWaitsForItsCall) {
  Driven d;
  d.start();
  d.transport.in = frame(2, 1, PacketKind::kMessage, "early");
  d.driver.Pump();
  EXPECT_EQ(d.calls_done, 1);
  ASSERT_FALSE(d.driver.CallResult());
  EXPECT_EQ(d.driver.CallResult().error().Text(), "context canceled");
  EXPECT_FALSE(d.driver.WantsRead());
  d.start();  // stream 2
  EXPECT_TRUE(d.driver.WantsRead());
  d.transport.in = frame(2, 2, PacketKind::kCloseSend);
  d.driver.Pump();
  EXPECT_EQ(d.calls_done, 2);
  EXPECT_TRUE(d.driver.CallResult()) << d.driver.CallResult().error().Text();
  EXPECT_EQ(d.codec.response, "early");
}

}  // namespace
}  // namespace zembrant::rpc
