// The agent's protocol side over in-memory pipes: the packet and stream
// cases a client (or a hostile peer) can produce.
#include "cmd/agent/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "cmd/agent/fake_host.h"
#include "pkg/common/base/text.h"
#include "pkg/common/rpc/packet.h"
#include "pkg/common/rpc/payload.h"
#include "pkg/common/rpc/pipe_transport.h"
#include "pkg/common/rpc/varint.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

namespace zembrant::agent {
namespace {

using namespace std::chrono_literals;
using rpc::PacketKind;

// Builds one wire frame. The defaults give a packet complete in a single frame; with `done` false
// the packet stays open, and a later frame with the same stream, message id and kind continues it.
std::string frame(uint64_t stream, uint64_t message, PacketKind kind, std::string_view data, bool done = true,
                  bool control = false) {
  std::string out;
  rpc::AppendFrame(out, {.id = {stream, message}, .kind = kind, .done = done, .control = control, .data = data});
  return out;
}

// The encoded request for a command, for use as the payload of a Message packet. A failed Marshal
// is not handled here, since value() is taken directly.
std::string commandRequest(const std::string& name, const std::vector<std::string>& args = {}) {
  portal::CommandRequest r;
  r.set_name(name);
  for (const auto& a : args) r.add_args(a);
  return portal::kPortalEncoding.Marshal(r).value();
}

// A complete call on stream 1, with message ids rising from 1 to 3. The session answers as soon as
// it has the Message, so the CloseSend is never needed for the call to run.
std::string call(const std::string& path, const std::string& request) {
  return frame(1, 1, PacketKind::kInvoke, path) + frame(1, 2, PacketKind::kMessage, request) +
         frame(1, 3, PacketKind::kCloseSend, "");
}

// Runs ServeConnection against a fake host, with a fresh pipe and session for each exchange.
// `calls_`, `gate_`, `context_` and `caller_` carry over between the exchanges of one test, so a
// test can change a bound or the caller and try again, and `host_.runs` adds up over all of them.
// Audit, budget, stopping flag, started and running calls stay null unless a test sets them.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : calls_(options_, host_), gate_(2) {
    context_.calls = &calls_;
    context_.gate = &gate_;
    // Kept short because some exchanges wait it out: when the client does not recognise the end of
    // the answer, it keeps reading until the watchdog closes the pipe at the end of the linger.
    context_.linger = 300ms;
    context_.request_timeout = 2s;
  }

  // Writes `writes` one by one, then reads what the agent sends until it
  // hangs up (or 5 s pass), then hangs up itself.
  std::string exchange(const std::vector<std::string>& writes, bool hang_up_after_writes = false) {
    auto [client, agent] = rpc::NewPipe();
    std::atomic<bool> expired = false;
    std::thread server([&, t = agent.get()] {
      // Holds the current phase's end as steady clock ticks, so that the session's thread can move
      // it while the watchdog reads it. INT64_MAX means no bound, which holds until the session
      // sets its first one.
      auto deadline = std::make_shared<std::atomic<int64_t>>(INT64_MAX);
      std::atomic<bool> done = false;
      // The owner's watchdog: closes the transport when a phase runs out.
      std::thread watchdog([&, deadline] {
        // Polls rather than sleeping until the deadline, because each phase may move it earlier or
        // later. Closing the pipe makes the session's blocked read fail, and that is how a phase
        // ends here.
        while (!done) {
          if (std::chrono::steady_clock::now().time_since_epoch().count() > deadline->load()) {
            expired = true;
            (void)t->Close();
            return;
          }
          std::this_thread::sleep_for(5ms);
        }
      });
      std::function<void(std::chrono::steady_clock::time_point)> set = [deadline](auto d) {
        deadline->store(d.time_since_epoch().count());
      };
      ServeConnection(*t, context_, caller_, set);
      // Set once the session has returned, so the watchdog covers every phase including the
      // linger. The join must come before this thread's function ends, as the watchdog uses `done`
      // by reference.
      done = true;
      watchdog.join();
      (void)t->Close();
    });
    // Each element is a write of its own, so the caller decides where the byte stream is cut. A
    // write that fails is a test failure.
    for (const std::string& w : writes) EXPECT_TRUE(client->Write(w));
    if (hang_up_after_writes) (void)client->Close();
    std::string got;
    char buf[65536];
    // Ends either when Read fails, as it does after the agent's side closes without an answer, or
    // when the bytes so far look like a finished answer on stream 1.
    for (;;) {
      auto n = client->Read(buf, sizeof buf);
      if (!n) break;
      got.append(buf, *n);
      // The answer is complete once the agent ends the stream; hanging up
      // then is what the tool does.
      if (got.size() >= 4 && (got.ends_with(std::string("\x0D\x01\x02\x00", 4)) || got[0] == '\x07')) break;
    }
    (void)client->Close();
    // The server thread uses this function's locals by reference, so it has to be joined before
    // they go. The client has hung up by now, which ends the session's linger early, and `expired`
    // is final after the join.
    server.join();
    expired_ = expired;
    return got;
  }

  Options options_;
  FakeHost host_;
  Calls calls_;
  CallGate gate_;
  SessionContext context_;
  Caller caller_;
  bool expired_ = false;
};

// The session numbers its own packets from 1 whatever ids the client used, so a successful answer
// is Message 1 followed by CloseSend 2.
std::string answer(const std::string& message) {
  return frame(1, 1, PacketKind::kMessage, message) + frame(1, 2, PacketKind::kCloseSend, "");
}

std::string commandAnswer(const std::string& text) {
  portal::CommandResponse r;
  r.set_state(portal::CHANGED);
  r.set_message(text);
  return answer(portal::kPortalEncoding.Marshal(r).value());
}

// A refusal is a single Error packet with no CloseSend after it.
std::string errorAnswer(const std::string& text) {
  return frame(1, 1, PacketKind::kError, rpc::EncodeErrorPayload(base::Error(text)));
}

TEST_F(SessionTest, AnswersACallWithMessageAndCloseSendByteForByte) {
  std::string got = exchange({call(portal::kRunCommandPath, commandRequest("uptime"))});
  EXPECT_EQ(got, commandAnswer("uptime"));
  // Compares against literal bytes, so the start of the answer is pinned without relying on
  // frame(), which built the expected value above.
  EXPECT_EQ(got.substr(0, 4), std::string("\x05\x01\x01\x0A", 4));
}

TEST_F(SessionTest, ErrorsAreOneErrorPacketWithoutCode) {
  EXPECT_EQ(exchange({call(portal::kRunCommandPath, commandRequest("fail"))}),
            errorAnswer("command \"fail\" exited with status 3: it broke"));
  EXPECT_EQ(exchange({call("/portal.Portal/Nothing", "")}), errorAnswer("unknown method /portal.Portal/Nothing"));
  // Bytes that do not decode as a request. The full error text is not compared, just the packet's
  // first byte and the part of the wording that matters.
  std::string got = exchange({call(portal::kRunCommandPath, "\xFF\xFF")});
  ASSERT_GE(got.size(), 12u);
  EXPECT_EQ(got.substr(0, 1), "\x07");
  EXPECT_NE(got.find("bad request"), std::string::npos);
}

// The same call, cut and wrapped in every way the packet format allows.
TEST_F(SessionTest, RequestShapesThatMeanTheSameCall) {
  const std::string request = commandRequest("echo", {"a", "b"});
  const std::string path = portal::kRunCommandPath;
  // All pieces share message id 2 and only the last has `done` set, so the reader has to join them
  // into one packet.
  std::string tiny;  // the request's message cut into one-byte frames
  for (size_t i = 0; i < request.size(); ++i) {
    tiny += frame(1, 2, PacketKind::kMessage, request.substr(i, 1), i + 1 == request.size());
  }
  std::string metadata;
  rpc::AppendMetadataEntry(metadata, "k", "v");
  struct Case {
    const char* name;
    std::vector<std::string> writes;
  } cases[] = {
      {"one write", {call(path, request)}},
      {"a write per packet",
       {frame(1, 1, PacketKind::kInvoke, path), frame(1, 2, PacketKind::kMessage, request),
        frame(1, 3, PacketKind::kCloseSend, "")}},
      {"a write per byte", {}},
      {"one-byte frames", {frame(1, 1, PacketKind::kInvoke, path) + tiny + frame(1, 3, PacketKind::kCloseSend, "")}},
      {"control frames between", {frame(0, 0, PacketKind{9}, "x", true, true) + frame(1, 1, PacketKind::kInvoke, path) +
                                  frame(0, 0, PacketKind{60}, "", true, true) +
                                  frame(1, 2, PacketKind::kMessage, request)}},
      {"metadata first", {frame(1, 1, PacketKind::kInvokeMetadata, metadata) + frame(1, 2, PacketKind::kInvoke, path) +
                          frame(1, 3, PacketKind::kMessage, request)}},
      {"no close send", {frame(1, 1, PacketKind::kInvoke, path) + frame(1, 2, PacketKind::kMessage, request)}},
      {"higher stream and ids", {frame(7, 5, PacketKind::kInvoke, path) + frame(7, 9, PacketKind::kMessage, request)}},
  };
  // Fills the case "a write per byte", which is found by its index: a case inserted before it
  // would shift the position and leave it with no writes.
  std::string whole = call(path, request);
  for (char c : whole) cases[2].writes.emplace_back(1, c);
  for (const Case& c : cases) {
    std::string got = exchange(c.writes);
    std::string want = commandAnswer("echo a b");
    // The answer goes out on the client's stream, but its message ids start afresh: a request sent
    // as 7/5 and 7/9 is answered as 7/1 and 7/2.
    if (std::string(c.name) == "higher stream and ids") {
      std::string m = portal::kPortalEncoding.Marshal([] {
                        portal::CommandResponse r;
                        r.set_state(portal::CHANGED);
                        r.set_message("echo a b");
                        return r;
                      }()).value();
      want = frame(7, 1, PacketKind::kMessage, m) + frame(7, 2, PacketKind::kCloseSend, "");
      // The stream's own close send is what the test waits for.
      got = got.substr(0, want.size());
    }
    // Compared as hex so that a mismatch in binary data is readable in the failure output.
    EXPECT_EQ(base::HexBytes(got), base::HexBytes(want)) << c.name;
  }
}

TEST_F(SessionTest, LargeRequestsAndAnswersAreSplitInto64KiBFrames) {
  std::string big(100000, 'x');
  const std::string request = commandRequest("echo", {big});
  std::string path = portal::kRunCommandPath;
  // The request is a little over 100000 bytes, so it goes as a first frame of 65536 bytes left
  // open and a second with the rest, both under message id 2.
  std::string writes = frame(1, 1, PacketKind::kInvoke, path) +
                       frame(1, 2, PacketKind::kMessage, std::string_view(request).substr(0, 65536), false) +
                       frame(1, 2, PacketKind::kMessage, std::string_view(request).substr(65536));
  std::string got = exchange({writes});
  std::string message = "echo " + big;
  portal::CommandResponse r;
  r.set_state(portal::CHANGED);
  r.set_message(message);
  std::string encoded = portal::kPortalEncoding.Marshal(r).value();
  // Guards the split below: with a shorter encoding the answer would fit one frame, and
  // substr(65536) could throw.
  ASSERT_GT(encoded.size(), 65536u);
  std::string want = frame(1, 1, PacketKind::kMessage, std::string_view(encoded).substr(0, 65536), false) +
                     frame(1, 1, PacketKind::kMessage, std::string_view(encoded).substr(65536)) +
                     frame(1, 2, PacketKind::kCloseSend, "");
  // The sizes are compared first, and the contents through a plain boolean, so a failure does not
  // print two strings of 100 KB.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// What breaks the protocol ends the connection: no answer, no command run.
TEST_F(SessionTest, ProtocolBreachesEndTheConnectionWithoutAnAnswer) {
  const std::string path = portal::kRunCommandPath;
  const std::string request = commandRequest("echo");
  // Announces a length of 4 GiB (4 << 30) but supplies 1 MiB. No Invoke comes before it, so the
  // session has no stream to answer on, whatever error the reader reports.
  std::string huge = std::string(1, '\x05') + "\x01\x02";
  rpc::AppendVarint(huge, uint64_t{4} << 30);
  huge += std::string(1 << 20, 'A');
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"stream 0", frame(0, 1, PacketKind::kInvoke, path)},
      {"message id 0", frame(1, 0, PacketKind::kInvoke, path)},
      {"falling ids", frame(1, 2, PacketKind::kInvoke, path) + frame(1, 1, PacketKind::kMessage, request)},
      {"kind change", frame(1, 1, PacketKind::kInvoke, path, false) + frame(1, 1, PacketKind::kMessage, request)},
      {"second invoke", frame(1, 1, PacketKind::kInvoke, path) + frame(1, 2, PacketKind::kInvoke, path)},
      {"message first", frame(1, 1, PacketKind::kMessage, request)},
      {"message on another stream", frame(1, 1, PacketKind::kInvoke, path) + frame(2, 1, PacketKind::kMessage, request)},
      {"unknown kind", frame(1, 1, PacketKind::kInvoke, path) + frame(1, 2, PacketKind{4}, "")},
      {"kind 63", frame(1, 1, PacketKind::kInvoke, path) + frame(1, 2, PacketKind{63}, "")},
      {"client close", frame(1, 1, PacketKind::kInvoke, path) + frame(1, 2, PacketKind::kClose, "")},
      {"client error", frame(1, 1, PacketKind::kInvoke, path) + frame(1, 2, PacketKind::kError, std::string(8, '\0'))},
      {"varint too long", std::string("\x03") + std::string(11, '\x80')},
      {"a 4 GiB frame", huge},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange({c.bytes}), "") << c.name;
  }
  // Checked after the loop, so it covers all cases together. Several of them carry a well-formed
  // command that would have counted as a run.
  EXPECT_EQ(host_.runs, 0);
}

TEST_F(SessionTest, CloseSendWithoutMessageIsRefused) {
  std::string got = exchange({frame(1, 1, PacketKind::kInvoke, portal::kRunCommandPath) +
                              frame(1, 2, PacketKind::kCloseSend, "")});
  // Unlike the breaches above, this is an orderly end of the call's own stream, so the client is
  // told why nothing ran.
  EXPECT_EQ(got, errorAnswer("the call carried no request message"));
}

TEST_F(SessionTest, AnEmptyRequestMessageIsAValidRequest) {
  // The status the fake host is expected to report for nginx, used by the second exchange below.
  portal::ServiceStatusResponse r;
  r.set_state(portal::UNCHANGED);
  r.set_loadstate("loaded");
  r.set_activestate("active");
  r.set_substate("running");
  // An empty name is not a unit: refused, but as an answer to the call.
  EXPECT_EQ(exchange({call(portal::kServiceStatusPath, "")}),
            errorAnswer("invalid unit name \"\": empty"));
  portal::ServiceRequest req;
  req.set_name("nginx");
  EXPECT_EQ(exchange({call(portal::kServiceStatusPath, portal::kPortalEncoding.Marshal(req).value())}),
            answer(portal::kPortalEncoding.Marshal(r).value()));
}

TEST_F(SessionTest, ARequestThatNeverCompletesIsCutOffAtTheRequestBound) {
  // The bound starts when the session does, not at the first packet. The Invoke arrives but no
  // Message follows, so the watchdog closes the pipe and the session ends with nothing sent.
  context_.request_timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange({frame(1, 1, PacketKind::kInvoke, portal::kRunCommandPath)}), "");
  EXPECT_TRUE(expired_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(SessionTest, ClientsOutsideTheAllowListAndCallsOverTheLimitAreRefused) {
  // The session does not match names itself; it acts on the verdict in `allowed` and uses
  // `identity` for the text and the audit line.
  caller_.identity = "intruder";
  caller_.allowed = false;
  EXPECT_EQ(exchange({call(portal::kRunCommandPath, commandRequest("echo"))}),
            errorAnswer("client \"intruder\" is not allowed to call this agent"));
  caller_.allowed = true;
  // Takes both places of the gate, which has a limit of 2, so the next call finds it full without
  // any other call having to run.
  ASSERT_TRUE(gate_.TryEnter());
  ASSERT_TRUE(gate_.TryEnter());
  EXPECT_EQ(exchange({call(portal::kRunCommandPath, commandRequest("echo"))}),
            errorAnswer("too many calls at once (the limit is 2); try again later"));
  // Frees one of the two places; the other stays taken, so the call below succeeds on the last
  // free place.
  gate_.Leave();
  EXPECT_EQ(exchange({call(portal::kRunCommandPath, commandRequest("echo"))}), commandAnswer("echo"));
  EXPECT_EQ(host_.runs, 1);
}

TEST_F(SessionTest, AClientHangingUpEarlyEndsTheSession) {
  // The read fails after the Invoke but before a Message, a path that logs the call and sends no
  // answer.
  EXPECT_EQ(exchange({frame(1, 1, PacketKind::kInvoke, portal::kRunCommandPath)}, true), "");
}

TEST_F(SessionTest, AClientTheAllowListRefusesIsAnsweredAtItsInvokeWithoutItsRequest) {
  caller_.identity = "intruder";
  caller_.allowed = false;
  // The Invoke and the first bytes of a request of 4 MiB that never ends.
  std::string writes = frame(1, 1, PacketKind::kInvoke, portal::kRunCommandPath) +
                       frame(1, 2, PacketKind::kMessage, std::string(1000, 'x'), false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange({writes}), errorAnswer("client \"intruder\" is not allowed to call this agent"));
  // The refusal must come from reading the Invoke. Had the session waited for the unfinished
  // Message, the request timeout would have passed and set this flag.
  EXPECT_FALSE(expired_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, context_.request_timeout);
  EXPECT_EQ(host_.runs, 0);
}

TEST_F(SessionTest, BoundsOfTheRequestHoldWhileItIsRead) {
  rpc::ReadBudget budget(256 << 10);
  std::atomic<bool> stopping = false;
  // The context keeps pointers to these locals. That holds because each exchange joins its server
  // thread before it returns.
  context_.budget = &budget;
  context_.stopping = &stopping;
  // The session may read more than this to allow for framing: 2000 + 2000 / 1024 * 32 + 8192 =
  // 10224 bytes. The small request of about 1000 bytes fits, while the one of about 20000 does
  // not.
  context_.max_request = 2000;
  const std::string small = commandRequest("echo", {std::string(1000, 'a')});
  // Past the bound with the framing's allowance too.
  const std::string large = commandRequest("echo", {std::string(20000, 'a')});
  const std::string huge = commandRequest("echo", {std::string(1 << 20, 'a')});
  // Sent in one piece with no end, so only a bound that holds while
  // reading can answer it.
  auto unfinished = [](const std::string& request) {
    return frame(1, 1, PacketKind::kInvoke, portal::kRunCommandPath) + frame(1, 2, PacketKind::kMessage, request, false);
  };
  EXPECT_EQ(exchange({call(portal::kRunCommandPath, small)}), commandAnswer("echo " + std::string(1000, 'a')));
  EXPECT_EQ(exchange({unfinished(large)}),
            errorAnswer("the request is larger than this agent's limit of 2000 bytes"));
  EXPECT_FALSE(expired_);
  // Raised above the 1 MiB request, so that the next refusal comes from the shared budget and not
  // from the size bound.
  context_.max_request = 4 << 20;
  // Another large request holds the budget's one place for large readers.
  uint64_t other = 0;
  ASSERT_TRUE(budget.Reserve(other, 0, 128 << 10, [] {}));
  EXPECT_EQ(exchange({unfinished(huge)}),
            errorAnswer("the receive buffers of all connections are at their limit of 262144 bytes; try again later"));
  budget.Leave(other, 128 << 10);
  // Zero shows that the session gave back whatever it had reserved, on the refused path too. The
  // exchange has joined its thread, so no session is still holding buffers.
  EXPECT_EQ(budget.used(), 0u);
  // The same request was served above; now it is read whole and refused before it enters the gate,
  // so the run count stays at 1.
  stopping = true;
  EXPECT_EQ(exchange({call(portal::kRunCommandPath, small)}), errorAnswer("the agent is stopping; try again later"));
  EXPECT_EQ(host_.runs, 1);
}

TEST(StartedCallsTest, AStopWritesTheLinesOfCallsStillRunningAndTheyWriteNoSecond) {
  StartedCalls started;
  uint64_t done = started.Begin({.call = "RunCommand"}, std::chrono::steady_clock::now());
  // Backdated by two seconds, so the duration check below has a known lower bound without the test
  // having to sleep.
  uint64_t cut = started.Begin({.call = "ServiceStop"}, std::chrono::steady_clock::now() - 2s);
  // A true result means the call still owns its audit line and may write it. Ending it here also
  // keeps it out of what Abandon returns.
  EXPECT_TRUE(started.End(done));
  std::vector<AuditEntry> open = started.Abandon();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].call, "ServiceStop");
  EXPECT_GE(open[0].duration, 2s);
  // The line was handed out by Abandon, so End reports false, on which a session returns without
  // writing a second one.
  EXPECT_FALSE(started.End(cut));
  EXPECT_EQ(started.running(), 0u);
}

}  // namespace
}  // namespace zembrant::agent
