#include "cmd/agent/failure_summary.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

namespace zembrant::agent {
namespace {

using namespace std::chrono_literals;
using Clock = FailureSummary::Clock;

// The audit lines written to a pipe, without their time stamps.
class Lines {
 public:
  Lines() {
    EXPECT_EQ(::pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
    ::fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  }
  ~Lines() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  // Waits for `log`'s writer to have written what it was given.
  std::vector<std::string> Take(AuditLog& log) {
    EXPECT_TRUE(log.Flush(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
    std::vector<std::string> out;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(" client=") + 1));
    return out;
  }

 private:
  int fds_[2];
};

AuditEntry failed(const std::string& peer, const std::string& why) {
  return {.peer = peer, .outcome = "handshake failed: " + why};
}

TEST(FailureSummaryTest, OnlyTheFirstFewOfAnAddressAreWrittenAndTheRestSummed) {
  Lines lines;
  AuditLog log(lines.fd());
  FailureSummary summary(&log, {.lines_per_address = 2, .lines_per_second = 100});
  Clock::time_point t0{};
  for (int i = 0; i < 12; ++i) summary.Note(failed("127.0.0.2:1000", "timed out"), "127.0.0.2", t0 + i * 100ms);
  summary.Note(failed("127.0.0.3:1000", "certificate verify failed"), "127.0.0.3", t0 + 1s);
  std::vector<std::string> written = lines.Take(log);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], "client=\"-\" peer=127.0.0.2:1000 call=- request=- outcome=\"handshake failed: timed out\" "
                        "duration=0.000ms");
  summary.Flush(t0 + 10s);
  EXPECT_EQ(lines.Take(log), std::vector<std::string>{"client=\"-\" peer=127.0.0.2 call=- request=- outcome=\"10 "
                                                   "handshakes failed from 127.0.0.2 in the last 10 s: timed out\" "
                                                   "duration=0.000ms"});
  // A new interval writes the first ones again; an interval with nothing
  // summed writes nothing.
  summary.Flush(t0 + 20s);
  EXPECT_TRUE(lines.Take(log).empty());
  summary.Note(failed("127.0.0.2:1001", "timed out"), "127.0.0.2", t0 + 21s);
  EXPECT_EQ(lines.Take(log).size(), 1u);
}

TEST(FailureSummaryTest, LinesPerSecondAreBoundedOverEveryAddressAndSumsFoldBeyondTheirLimit) {
  Lines lines;
  AuditLog log(lines.fd());
  FailureSummary summary(&log, {.lines_per_address = 5, .lines_per_second = 3, .max_summaries = 2});
  Clock::time_point t0{};
  for (int a = 0; a < 6; ++a) {
    std::string address = "10.0.0." + std::to_string(a);
    summary.Note(failed(address + ":1", "EOF"), address, t0 + 10ms * a);
  }
  EXPECT_EQ(lines.Take(log).size(), 3u);
  summary.Note(failed("10.0.0.9:1", "EOF"), "10.0.0.9", t0 + 1s);  // the next second has room again
  EXPECT_EQ(lines.Take(log).size(), 1u);
  summary.Flush(t0 + 4s);
  std::vector<std::string> sums = lines.Take(log);
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_NE(sums[0].find("outcome=\"1 handshake failed from 10.0.0.3 in the last 4 s: EOF\""), std::string::npos);
  EXPECT_NE(sums[2].find("outcome=\"1 handshake failed from 1 other addresses in the last 4 s\""), std::string::npos)
      << sums[2];
}

}  // namespace
}  // namespace zembrant::agent
