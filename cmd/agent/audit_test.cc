#include "cmd/agent/audit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <fmt/format.h>

#include "tests/support/process.h"

namespace zembrant::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

TEST(AuditTest, LongFieldsAreCutWithANoteAndTheLineStaysBounded) {
  AuditEntry e;
  e.client = std::string(5000, '\x01');  // every byte quotes as four
  e.cn = std::string(5000, '\x02');
  e.peer = std::string(5000, '9');
  e.call = std::string(5000, 'c');
  e.request = std::string(4 << 20, 'r');
  e.outcome = std::string(5000, '\x03');
  std::string line = AuditLog::Format(e, std::chrono::system_clock::time_point{});
  EXPECT_LT(line.size(), kMaxAuditLine);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_NE(line.find("...(4872 more bytes) cn="), std::string::npos) << line.substr(0, 700);
  EXPECT_NE(line.find(std::string(3072, 'r') + "...(4191232 more bytes) outcome="), std::string::npos);
  EXPECT_NE(line.find("\"...(4488 more bytes) duration="), std::string::npos);

  AuditEntry plain;
  plain.client = "ops";
  plain.cn = "ops";  // the same name is not written twice
  plain.outcome = "CHANGED";
  EXPECT_EQ(AuditLog::Format(plain, std::chrono::system_clock::time_point{}),
            "1970-01-01T00:00:00.000Z client=\"ops\" peer=- call=- request=- outcome=\"CHANGED\" duration=0.000ms");
  plain.client = "dns:operator";
  plain.cn = "evil";
  EXPECT_EQ(AuditLog::Format(plain, std::chrono::system_clock::time_point{}),
            "1970-01-01T00:00:00.000Z client=\"dns:operator\" cn=\"evil\" peer=- call=- request=- "
            "outcome=\"CHANGED\" duration=0.000ms");
  EXPECT_EQ(QuoteCut("caf\xC3\xA9", 4), "\"caf\"...(2 more bytes)");
}

// Standard error a pipe nobody reads: writers never block, the log stops
// accepting within its bound, lines of calls that ran are kept, the rest
// dropped and counted, and all of it goes out once the pipe is read.
TEST(AuditTest, ABlockedSinkBlocksNoWriterAndLosesNoLineOfACallThatRan) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[1], F_SETPIPE_SZ, 4096);
  {
    AuditLog audit(fds[1], {.stall = 100ms, .queue = 64 << 10, .hard_queue = 1 << 20});
    AuditEntry refused;
    refused.peer = "10.0.0.1:5";
    refused.outcome = "handshake failed: timed out";
    auto start = Clock::now();
    for (int i = 0; i < 20000; ++i) audit.Write(refused);
    EXPECT_LT(Clock::now() - start, 2s);  // nothing waited for the sink
    EXPECT_FALSE(audit.Accepting());
    AuditEntry ran;
    ran.call = "RunCommand";
    ran.outcome = "CHANGED";
    ran.ran = true;
    for (int i = 0; i < 3; ++i) audit.Write(ran);
    // A call that ran nothing (refused, or a protocol error) may be dropped.
    AuditEntry idle;
    idle.call = "RunCommand";
    idle.outcome = "ended before the request: EOF";
    for (int i = 0; i < 5; ++i) audit.Write(idle);
    audit.Notice("portal: stopped");
    EXPECT_FALSE(audit.Flush(Clock::now() + 50ms));
    std::string got;
    std::thread reader([&] { got = readAll(fds[0]); });
    EXPECT_TRUE(audit.Flush(Clock::now() + 10s));
    EXPECT_TRUE(audit.Accepting());
    close(fds[1]);
    reader.join();
    size_t refusedLines = 0, ranLines = 0;
    for (size_t at = 0; (at = got.find("handshake failed", at)) != std::string::npos; ++at) ++refusedLines;
    for (size_t at = 0; (at = got.find("call=RunCommand", at)) != std::string::npos; ++at) ++ranLines;
    EXPECT_EQ(ranLines, 3u);
    EXPECT_GT(refusedLines, 0u);
    EXPECT_LT(refusedLines, 20000u);
    std::string note = fmt::format("outcome=\"audit: {} lines dropped while the audit log could not be written\"",
                                   20000 - refusedLines + 5);
    EXPECT_NE(got.find(note), std::string::npos) << got.substr(got.size() - 300);
    EXPECT_EQ(got.find("ended before the request"), std::string::npos);
    EXPECT_NE(got.find("portal: stopped\n"), std::string::npos);
  }
  close(fds[0]);
}

TEST(AuditTest, ADestroyedLogDoesNotWaitForeverOnABlockedSink) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto start = Clock::now();
  {
    AuditLog audit(fds[1]);
    AuditEntry ran;
    ran.call = "RunCommand";
    ran.outcome = std::string(400, 'x');
    ran.ran = true;
    for (int i = 0; i < 2000; ++i) audit.Write(ran);
  }
  EXPECT_LT(Clock::now() - start, 5s);
  // The writer left behind ends once its writes fail; its descriptor stays
  // open, so that no later file gets its lines.
  close(fds[0]);
}

}  // namespace
}  // namespace zembrant::agent
