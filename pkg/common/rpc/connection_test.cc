#include "pkg/common/rpc/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "pkg/common/rpc/fd_transport.h"
#include "pkg/common/rpc/pipe_transport.h"
#include "pkg/common/rpc/recording_transport.h"
#include "proto/portal/client.h"
#include "proto/portal/encoding.h"
#include "tools/portal-sim/agent.h"

namespace zembrant::rpc {
namespace {

using namespace std::chrono_literals;
using portal::CommandRequest;
using portal::CommandResponse;

// In each frame the second and third bytes are the stream and packet ids and the fourth is the
// data length: 25 for the path, 8 for the request, 0 for the end of sending. That makes 29 + 12 +
// 4 = 45 bytes. Lengths are passed explicitly because a plain C string would stop at the zero
// byte.
const std::string kUptimeCall =
    std::string("\x03\x01\x01\x19/portal.Portal/RunCommand", 29) +
    std::string("\x05\x01\x02\x08\x0A\x06uptime", 12) + std::string("\x0D\x01\x03\x00", 4);

CommandRequest command(std::string name, std::vector<std::string> args = {}) {
  CommandRequest r;
  r.set_name(std::move(name));
  for (auto& a : args) r.add_args(std::move(a));
  return r;
}

// A real RpcConnection talking to the simulated agent over an in-memory pipe
// (or a socket pair). The client's writes are recorded.
struct Agent {
  explicit Agent(const std::string& behaviour_text, bool socket = false) {
    auto behaviour = portalsim::Behaviour::Parse(behaviour_text);
    EXPECT_TRUE(behaviour) << behaviour_text;
    this->behaviour = *behaviour;
    std::unique_ptr<Transport> client_end;
    if (socket) {
      int fds[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      client_end = NewFdTransport(fds[0]);
      agent_end = NewFdTransport(fds[1]);
    } else {
      auto [c, a] = NewPipe();
      client_end = std::move(c);
      agent_end = std::move(a);
    }
    auto recorder = std::make_unique<RecordingTransport>(std::move(client_end));
    // Taken before the recorder is moved into the connection, which owns it from then on; the
    // pointer is good for as long as `connection` is.
    writes = recorder.get();
    connection = std::make_unique<RpcConnection>(std::move(recorder));
    // Started last, when the members it uses are set. The thread holds `this`, so an Agent must
    // stay where it was built.
    server = std::thread([this] { portalsim::Serve(*agent_end, this->behaviour, &record); });
  }
  // The connection is closed first so that the server sees the end and the join can return. A test
  // that has already called WaitAgentDone leaves nothing to join.
  ~Agent() {
    (void)connection->Close();
    if (server.joinable()) server.join();
  }
  // Waits until the agent has stopped serving (it saw the client hang up).
  void WaitAgentDone() { server.join(); }

  base::Result<CommandResponse> Run(const CommandRequest& request,
                                    std::chrono::milliseconds timeout = 2000ms) {
    auto ctx = base::Context::WithTimeout(timeout);
    portal::PortalClient client(*connection);
    auto r = client.RunCommand(ctx, request);
    ctx->Cancel();
    return r;
  }
  std::string RunError(const CommandRequest& request, std::chrono::milliseconds timeout = 2000ms) {
    auto r = Run(request, timeout);
    // "no error" keeps success apart from a failure whose text is empty, which the "error=0:" case
    // expects.
    return r ? "no error" : r.error().Text();
  }
  std::vector<PacketKind> AgentKinds() {
    std::vector<PacketKind> kinds;
    for (const auto& p : record.Packets()) kinds.push_back(p.kind);
    return kinds;
  }

  portalsim::Behaviour behaviour;
  portalsim::Record record;
  std::unique_ptr<Transport> agent_end;
  RecordingTransport* writes;
  std::unique_ptr<RpcConnection> connection;
  std::thread server;
};

// The packets of a call without metadata and without a final Close, as the agent sees them.
const std::vector<PacketKind> kThree = {PacketKind::kInvoke, PacketKind::kMessage,
                                        PacketKind::kCloseSend};

TEST(ConnectionTest, OneCallLeavesInOneWriteAndGetsTheAnswer) {
  // With nothing following the answer, ending the stream is left to the client, hence the second
  // write expected below.
  Agent agent("then=none");
  auto r = agent.Run(command("uptime"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->state(), portal::CHANGED);
  EXPECT_EQ(r->message(), "ran: uptime");
  // The agent did not end the stream, so the client closes it with Close 1/4.
  EXPECT_EQ(agent.writes->Writes(),
            (std::vector<std::string>{kUptimeCall, std::string("\x0B\x01\x04\x00", 4)}));
  ASSERT_TRUE(agent.connection->Close());
  agent.WaitAgentDone();
  // The agent's reads match the client's writes: the 45 bytes of the call together, then the 4 of
  // the Close.
  EXPECT_EQ(agent.record.ReadSizes(), (std::vector<size_t>{45, 4}));
  EXPECT_EQ(agent.record.End(), "EOF");
  // After Close every call fails with the termination reason.
  EXPECT_EQ(agent.RunError(command("uptime")), "manager closed: Close called");
}

TEST(ConnectionTest, SeveralCallsUseRisingStreamIds) {
  Agent agent("");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agent.Run(command("uptime")));
  ASSERT_TRUE(agent.connection->Close());
  agent.WaitAgentDone();
  EXPECT_EQ(agent.record.Calls(), 3);
  uint64_t last_stream = 0;
  // Each Invoke must be packet 1 of a stream one above the last, so three calls end at stream 3
  // with no id skipped or reused.
  for (const auto& p : agent.record.Packets()) {
    if (p.kind == PacketKind::kInvoke) {
      EXPECT_EQ(p.id, (PacketId{last_stream + 1, 1}));
      last_stream = p.id.stream;
    }
  }
  EXPECT_EQ(last_stream, 3u);
}

// Every failure a caller can see, one agent behaviour each.
TEST(ConnectionTest, FailureTable) {
  struct Case {
    const char* behaviour;
    const char* error;
  } cases[] = {
      {"error=7:denied", "denied"},
      {"error=0:", ""},
      {"shorterror=", " (invalid error data)"},
      {"shorterror=abc", "abc (invalid error data)"},
      {"closesend", "EOF"},
      {"close", "EOF"},
      // A broken connection names its cause after the cancellation.
      {"hangup", "context canceled (connection closed: EOF)"},
      {"stream0", "context canceled (connection closed: protocol error: id monotonicity violation)"},
      {"otherstream", "context canceled"},
      {"huge", "context canceled (connection closed: protocol error: data overflow)"},
      {"invoke", "protocol error: invoke on existing stream"},
      {"kind=4", "internal error: unknown packet kind: Kind(4)"},
      {"kind=0", "internal error: unknown packet kind: Kind(0)"},
      {"kind=7", "internal error: unknown packet kind: InvokeMetadata"},
      {"kind=63", "internal error: unknown packet kind: Kind(63)"},
      {"badutf8", "string field contains invalid UTF-8"},
      {"silent", "context deadline exceeded"},
      {"delay=300ms", "context deadline exceeded"},
      {"drip=20ms", "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    Agent agent(c.behaviour);
    bool waits = std::string(c.error) == "context deadline exceeded";
    EXPECT_EQ(agent.RunError(command("uptime"), waits ? 150ms : 5000ms), c.error) << c.behaviour;
  }
}

TEST(ConnectionTest, ErrorKeepsItsCodeOutOfTheText) {
  Agent agent("error=7:denied");
  auto r = agent.Run(command("uptime"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "denied");
  EXPECT_EQ(r.error().Code(), 7u);
  // Error terminated the stream: no Close leaves the client.
  EXPECT_EQ(agent.writes->Writes(), (std::vector<std::string>{kUptimeCall}));
}

// Once the agent has ended its side, the client's Close must send nothing: its writes stay at the
// one 45-byte call and the agent counts three packets.
TEST(ConnectionTest, NoCloseAfterTheAgentsCloseSendOrClose) {
  for (const char* behaviour : {"closesend", "close"}) {
    Agent agent(behaviour);
    EXPECT_EQ(agent.RunError(command("uptime")), "EOF");
    ASSERT_TRUE(agent.connection->Close());
    agent.WaitAgentDone();
    EXPECT_EQ(agent.writes->Writes(), (std::vector<std::string>{kUptimeCall})) << behaviour;
    EXPECT_EQ(agent.AgentKinds(), kThree) << behaviour;
  }
}

TEST(ConnectionTest, DeadlineClosesTheTransportAndSendsNothingMore) {
  Agent agent("silent");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.RunError(command("uptime"), 100ms), "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The agent sees the connection end without a Close packet, before Close is called.
  agent.WaitAgentDone();
  EXPECT_EQ(agent.record.End(), "EOF");
  EXPECT_EQ(agent.AgentKinds(), kThree);
  EXPECT_EQ(agent.writes->Writes(), (std::vector<std::string>{kUptimeCall}));
  // The connection keeps the deadline as its termination reason and gives it to later calls,
  // although this one has a fresh two-second limit.
  EXPECT_EQ(agent.RunError(command("uptime")), "context deadline exceeded");
  EXPECT_TRUE(agent.connection->Close());
}

TEST(ConnectionTest, CancelAndCloseWakeABlockedCall) {
  {
    Agent agent("silent");
    // No deadline here, so only the cancel from the other thread can end the call.
    auto ctx = base::Context::WithCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(50ms);
      ctx->Cancel();
    });
    portal::PortalClient client(*agent.connection);
    auto r = client.RunCommand(ctx, command("uptime"));
    // Joined before the assertion, which returns from the test on failure; destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "context canceled");
    agent.WaitAgentDone();  // the transport was closed
  }
  {
    // On a socket pair the close has to wake a reader blocked on a real descriptor. The 10-second
    // limit keeps a deadline from being what ends the call.
    Agent agent("silent", /*socket=*/true);
    std::thread closer([&] {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(agent.connection->Close());
    });
    EXPECT_EQ(agent.RunError(command("uptime"), 10s), "context canceled");
    closer.join();
  }
}

TEST(ConnectionTest, TerminatedConnectionFailsAtOnceWithItsReason) {
  Agent agent("hangup");
  EXPECT_EQ(agent.RunError(command("uptime")), "context canceled (connection closed: EOF)");
  EXPECT_EQ(agent.RunError(command("uptime")), "manager closed: EOF");

  // An agent that hangs up before any call.
  auto [client_end, agent_end] = NewPipe();
  RpcConnection connection(std::move(client_end));
  (void)agent_end->Close();
  while (!connection.Termination()) std::this_thread::sleep_for(1ms);
  portal::PortalClient client(connection);
  auto r = client.RunCommand(base::Context::WithTimeout(1s), command("uptime"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "manager closed: EOF");

  // A context that is done before the call: nothing is written.
  Agent fresh("");
  auto done = base::Context::WithCancel();
  done->Cancel();
  auto c = portal::PortalClient(*fresh.connection).RunCommand(done, command("uptime"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "context canceled");
  EXPECT_TRUE(fresh.writes->Writes().empty());
}

// A packet for a stream the client has not opened cancels the call. A
// Message lets the reader go on with the next stream; an Invoke (the agent
// trying to call the client) stops the reader for good.
TEST(ConnectionTest, PacketsForNewerStreams) {
  {
    Agent agent("otherstream");
    EXPECT_EQ(agent.RunError(command("uptime")), "context canceled");
    // Only the call was cancelled; the connection has no termination reason and could carry
    // another one.
    EXPECT_FALSE(agent.connection->Termination().has_value());
  }
  {
    Agent agent("newinvoke");
    EXPECT_EQ(agent.RunError(command("uptime")), "context canceled");
    EXPECT_FALSE(agent.connection->Termination().has_value());
    // Nobody reads the answer to the next call, which runs into its deadline.
    EXPECT_EQ(agent.RunError(command("uptime"), 100ms), "context deadline exceeded");
  }
}

TEST(ConnectionTest, UnencodableRequestSendsOnlyClose) {
  Agent agent("");
  EXPECT_EQ(agent.RunError(command("bad\xff")), "string field contains invalid UTF-8");
  // Encoding fails before the Invoke is sent, so the Close is the first packet of stream 1 and
  // carries id 1/1 rather than 1/4.
  EXPECT_EQ(agent.writes->Writes(), (std::vector<std::string>{std::string("\x0B\x01\x01\x00", 4)}));
}

TEST(ConnectionTest, WriteFailures) {
  {
    // The call fails and so does closing the stream, for the same reason:
    // the text once.
    Agent agent("");
    agent.writes->FailWrites("write: broken pipe");
    EXPECT_EQ(agent.RunError(command("uptime")), "write: broken pipe");
  }
  {
    // The answer arrived but the final Close cannot be sent.
    Agent agent("then=none");
    agent.writes->FailWrites("write: reset", 1);
    EXPECT_EQ(agent.RunError(command("uptime")), "write: reset");
  }
}

TEST(ConnectionTest, LargeRequestsLeaveInSeveralWritesAndFrames) {
  {
    Agent agent("");
    // The name field adds a tag byte and a two-byte length: 3 + 4,997 = 5,000.
    ASSERT_TRUE(agent.Run(command(std::string(4997, 'n'))));  // encodes to 5,000 bytes
    auto writes = agent.writes->Writes();
    ASSERT_GE(writes.size(), 2u);
    // The path's frame is 29 bytes. The message's header is 5, not 4, because a length of 5,000
    // takes two bytes, so the first write is 5,034 bytes.
    EXPECT_EQ(writes[0].size(), 29u + 5u + 5000u);  // Invoke and Message, once past 4,096
    EXPECT_EQ(writes[1], std::string("\x0D\x01\x03\x00", 4));
  }
  {
    Agent agent("");
    auto r = agent.Run(command("cat", {std::string(70000, 'a')}));
    ASSERT_TRUE(r);
    ASSERT_TRUE(agent.connection->Close());
    agent.WaitAgentDone();
    // Parse what the client wrote: Message 1/2 went out in two frames.
    std::string all = agent.writes->Written();
    std::vector<std::tuple<PacketId, PacketKind, bool, size_t>> frames;
    // Each pass drops exactly the bytes of one frame. The assertion stops the loop on a partial or
    // bad frame, which might otherwise never shorten `rest`.
    for (std::string_view rest = all; !rest.empty();) {
      ParsedFrame f = ParseFrame(rest);
      ASSERT_EQ(f.status, ParseStatus::kFrame);
      frames.emplace_back(f.frame.id, f.frame.kind, f.frame.done, f.frame.data.size());
      rest.remove_prefix(f.consumed);
    }
    ASSERT_GE(frames.size(), 4u);
    // Both frames carry packet id 1/2, and only the last is marked done; that is how the agent
    // knows to join them.
    EXPECT_EQ(frames[1], std::make_tuple(PacketId{1, 2}, PacketKind::kMessage, false, size_t{65536}));
    // "cat" encodes to 5 bytes and the argument to 70,000 plus a tag byte and a three-byte length,
    // 70,009 in all. After the first 65,536, 4,473 are left.
    EXPECT_EQ(frames[2], std::make_tuple(PacketId{1, 2}, PacketKind::kMessage, true,
                                         size_t{5 + 70000 + 4 - 65536}));
    EXPECT_EQ(frames[3], std::make_tuple(PacketId{1, 3}, PacketKind::kCloseSend, true, size_t{0}));
    EXPECT_EQ(agent.record.Args(), (std::vector<std::string>{std::string(70000, 'a')}));
  }
}

TEST(ConnectionTest, EmptyMessagesTravel) {
  Agent agent("state=UNKNOWN,message=");
  portal::PortalClient client(*agent.connection);
  auto r = client.ServiceStart(base::Context::WithTimeout(2s), portal::ServiceRequest());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->state(), portal::UNKNOWN);
  EXPECT_EQ(r->message(), "");
  ASSERT_TRUE(agent.connection->Close());
  agent.WaitAgentDone();
  auto packets = agent.record.Packets();
  ASSERT_GE(packets.size(), 2u);
  EXPECT_EQ(packets[1].kind, PacketKind::kMessage);
  // A request with no fields set encodes to zero bytes, yet its Message packet must still be sent.
  EXPECT_EQ(packets[1].data, "");
}

TEST(ConnectionTest, MetadataGoesFirst) {
  Agent agent("");
  auto ctx = base::Context::WithTimeout(2s, {{"k", "v"}});
  ASSERT_TRUE(portal::PortalClient(*agent.connection).RunCommand(ctx, command("uptime")));
  ASSERT_TRUE(agent.connection->Close());
  agent.WaitAgentDone();
  auto packets = agent.record.Packets();
  ASSERT_GE(packets.size(), 4u);
  EXPECT_EQ(packets[0].kind, PacketKind::kInvokeMetadata);
  // One entry of 6 bytes: the key field takes 3 (tag, length, k) and the value field 3 (tag,
  // length, v).
  EXPECT_EQ(packets[0].data, std::string("\x0A\x06\x0A\x01k\x12\x01v", 8));
  // The metadata packet takes id 1/1, so the usual three packets each move up by one, ending with
  // 1/4.
  EXPECT_EQ(packets[1].id, (PacketId{1, 2}));
  EXPECT_EQ(packets[3].id, (PacketId{1, 4}));
}

TEST(ConnectionTest, HostileButValidAnswersSucceed) {
  for (const char* behaviour : {"tiny=10000", "ctl=100", "drip=1ms", "then=second", "then=close"}) {
    // Only the slow drip runs over a socket pair; the other behaviours use the in-memory pipe.
    Agent agent(behaviour, /*socket=*/std::string(behaviour) == "drip=1ms");
    auto r = agent.Run(command("uptime"));
    ASSERT_TRUE(r) << behaviour << ": " << r.error().Text();
    EXPECT_EQ(r->message(), "ran: uptime");
    EXPECT_TRUE(agent.connection->Close()) << behaviour;
  }
}

TEST(ConnectionTest, GarbageFailsTheCallWithinItsDeadline) {
  for (const char* behaviour : {"garbage=1", "garbage=100", "garbage=100000"}) {
    Agent agent(behaviour);
    auto start = std::chrono::steady_clock::now();
    // The error text is left unchecked; what matters is that the call fails and returns well
    // within 2 seconds, whether the agent sends 1 byte or 100,000.
    auto r = agent.Run(command("uptime"), 200ms);
    EXPECT_FALSE(r) << behaviour;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

}  // namespace
}  // namespace zembrant::rpc

namespace zembrant::rpc {
namespace {

// A thousand blocking connections at once, each with its reader thread;
// all must start, and all must close.
TEST(ConnectionTest, AThousandConnectionsAtOnce) {
  // Holds the agents' ends for the whole test, so that a connection ends through its own Close and
  // not because its peer went away.
  std::vector<std::unique_ptr<Transport>> agent_ends;
  std::vector<std::unique_ptr<RpcConnection>> connections;
  for (int i = 0; i < 1000; ++i) {
    auto [client_end, agent_end] = NewPipe();
    agent_ends.push_back(std::move(agent_end));
    connections.push_back(std::make_unique<RpcConnection>(std::move(client_end)));
  }
  // Checked once all thousand exist, so a connection that ended while later ones were starting is
  // caught.
  for (const auto& c : connections) EXPECT_FALSE(c->Termination().has_value());
  for (auto& c : connections) EXPECT_TRUE(c->Close());
  for (const auto& c : connections) {
    // The reason must be the client's own Close; any other text would mean that the connection had
    // ended earlier for another cause.
    EXPECT_EQ(c->Termination()->Text(), "manager closed: Close called");
  }
}

}  // namespace
}  // namespace zembrant::rpc
