/*
 * Runs the simulated agent over a pipe and compares the bytes it writes with exact expectations.
 * Most tests go through one helper, which serves a parsed behaviour on a second thread, writes a
 * prepared request from the client end, collects the reply and joins its threads before returning.
 * The record filled by the serving thread is therefore finished when a test inspects it. The reset
 * test builds its own pipe because it has to pass the abort hook.
 */
#include "tools/portal-sim/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/common/rpc/pipe_transport.h"

namespace zembrant::portalsim {
namespace {

// Three packets of 29, 12 and 4 bytes, 45 in all. The fourth byte of each is its data length: 0x19
// = 25 for the path, then 8, then 0. The explicit sizes keep the final zero byte, where
// construction from a plain C string would stop.
const std::string kRunUptime =
    std::string("\x03\x01\x01\x19/portal.Portal/RunCommand", 29) +
    std::string("\x05\x01\x02\x08\x0A\x06uptime", 12) + std::string("\x0D\x01\x03\x00", 4);

// Sends `request` as one write, collects what the agent writes until it
// closes or `want` bytes have arrived, then hangs up.
std::string exchange(const std::string& behaviour_text, const std::string& request,
                     Record& record, size_t want) {
  auto behaviour = Behaviour::Parse(behaviour_text);
  EXPECT_TRUE(behaviour);
  auto [client, agent] = rpc::NewPipe();
  std::thread server([&, t = agent.get()] { Serve(*t, *behaviour, &record); });
  EXPECT_TRUE(client->Write(request));
  // A watchdog hangs up if the agent sends less than expected.
  std::atomic<bool> done = false;
  // Closes the client end after about 5 seconds (500 sleeps of 10 ms), or within one sleep of done
  // being set. This releases a Read still waiting for bytes that do not come.
  std::thread watchdog([&, t = client.get()] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    (void)t->Close();
  });
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    auto n = client->Read(buf, sizeof buf);
    if (!n) break;
    got.append(buf, *n);
  }
  done = true;
  // The watchdog goes first because its close is what lets a Serve still waiting on the client
  // return; only then can the server join finish.
  watchdog.join();
  server.join();
  return got;
}

TEST(AgentTest, AnswersRunCommandAndRecordsTheRequest) {
  Record record;
  std::string message = "ran: uptime";
  // The length byte is 4 + 11 = 15, for four bytes ahead of the text and the text itself. With two
  // 4-byte headers the whole answer is 23 bytes.
  std::string answer = std::string("\x05\x01\x01") + char(4 + message.size()) + "\x08\x01\x12" +
                       char(message.size()) + message + std::string("\x0D\x01\x02\x00", 4);
  EXPECT_EQ(exchange("", kRunUptime, record, answer.size()), answer);
  EXPECT_EQ(record.Path(), "/portal.Portal/RunCommand");
  EXPECT_EQ(record.Name(), "uptime");
  EXPECT_EQ(record.ReadSizes(), (std::vector<size_t>{45}));
  auto packets = record.Packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].kind, rpc::PacketKind::kInvoke);
  EXPECT_EQ(packets[1].data, std::string("\x0A\x06uptime", 8));
  EXPECT_EQ(packets[2].id, (rpc::PacketId{1, 3}));
  EXPECT_EQ(record.End(), "EOF");
}

TEST(AgentTest, ErrorPacketIsByteExact) {
  Record record;
  EXPECT_EQ(exchange("error=0:boom", kRunUptime, record, 16),
            std::string("\x07\x01\x01\x0C\0\0\0\0\0\0\0\0boom", 16));
  // Length 0x0E is eight bytes of code plus six of text. The literal is split so that the d of
  // "denied" is not taken as another hex digit.
  EXPECT_EQ(exchange("error=7:denied", kRunUptime, record, 18),
            std::string("\x07\x01\x01\x0E\0\0\0\0\0\0\0\x07" "denied", 18));
}

TEST(AgentTest, ServiceAnswers) {
  std::string path = "/portal.Portal/ServiceRestart";
  std::string request = std::string("\x03\x01\x01") + char(path.size()) + path +
                        std::string("\x05\x01\x02\x07\x0A\x05nginx", 11) +
                        std::string("\x0D\x01\x03\x00", 4);
  Record record;
  std::string got = exchange("then=none", request, record, 23);
  EXPECT_EQ(got, std::string("\x05\x01\x01\x13\x08\x01\x12\x0fnginx restarted", 23));
  EXPECT_EQ(record.Name(), "nginx");
  path = "/portal.Portal/ServiceStatus";
  request = std::string("\x03\x01\x01") + char(path.size()) + path +
            std::string("\x05\x01\x02\x07\x0A\x05nginx", 11) + std::string("\x0D\x01\x03\x00", 4);
  got = exchange("then=none", request, record, 31);
  EXPECT_EQ(got, std::string("\x05\x01\x01\x1B\x08\x02\x12\x06loaded\x1A\x06" "active\x22\x07running", 31));
}

TEST(AgentTest, HostileAnswersAreWhatTheySay) {
  Record record;
  // 9999 empty frames of 4 bytes, then a 4-byte header with 15 bytes of data: 40015 bytes.
  std::string tiny = exchange("tiny=10000,then=none", kRunUptime, record, 9999 * 4 + 4 + 15);
  EXPECT_EQ(tiny.substr(0, 8), std::string("\x04\x01\x01\x00\x04\x01\x01\x00", 8));
  EXPECT_EQ(tiny.size(), 9999u * 4 + 4 + 15);
  std::string huge = exchange("huge", kRunUptime, record, 1 << 20);
  // The announced length is a varint whose last byte, 0x10 shifted left by 28 bits, gives 2^32,
  // the 4 GiB.
  EXPECT_EQ(huge.substr(0, 8), std::string("\x05\x01\x01\x80\x80\x80\x80\x10", 8));
  EXPECT_GE(huge.size(), 1u << 20);
  EXPECT_EQ(exchange("garbage=300", kRunUptime, record, 300).size(), 300u);
  EXPECT_EQ(exchange("stream0", kRunUptime, record, 3).substr(0, 3), std::string("\x05\x00\x01", 3));
  EXPECT_EQ(exchange("kind=4", kRunUptime, record, 4), std::string("\x09\x01\x01\x00", 4));
  EXPECT_EQ(exchange("shorterror=abc", kRunUptime, record, 7), std::string("\x07\x01\x01\x03" "abc", 7));
  EXPECT_EQ(exchange("hangup", kRunUptime, record, 1), "");
  EXPECT_EQ(record.End(), "hangup");
}

TEST(AgentTest, ResetAbortsThroughTheHookAndSendsNothing) {
  auto behaviour = Behaviour::Parse("reset");
  ASSERT_TRUE(behaviour);
  auto [client, agent] = rpc::NewPipe();
  Record record;
  std::atomic<int> resets = 0;
  std::thread server([&, t = agent.get()] { Serve(*t, *behaviour, &record, [&] { ++resets; }); });
  ASSERT_TRUE(client->Write(kRunUptime));
  char buf[64];
  auto n = client->Read(buf, sizeof buf);
  ASSERT_FALSE(n) << "the agent answered " << *n << " bytes";
  EXPECT_EQ(n.error().Text(), "EOF");
  // Joining before the checks makes the hook count and the record final.
  server.join();
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(record.End(), "reset");
  EXPECT_EQ(record.Name(), "uptime");
}

}  // namespace
}  // namespace zembrant::portalsim
