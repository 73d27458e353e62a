/*
 * Stress-tests each log handler for whole, unrepeated lines under heavy parallel use. Writer
 * threads share one logger whose handler writes to a pipe, while a reader thread collects the
 * bytes. Once both sides have finished, the text is split at newlines, matched against the
 * handler's pattern and ticked off by thread and line number.
 */
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/common/log/handlers.h"
#include "pkg/common/log/logger.h"

namespace zembrant::log {
namespace {

constexpr int kThreads = 1000;
constexpr int kLinesPerThread = 20;

struct HandlerCase {
  const char* name;
  // A plain function pointer, so the wrappers below give the three factories one signature.
  std::unique_ptr<Handler> (*make)(int fd);
  const char* line;  // a regex for one whole line; group 1 is the line, group 2 the thread

  friend void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }
};

std::unique_ptr<Handler> makeText(int fd) { return NewTextHandler(fd); }
std::unique_ptr<Handler> makeJSON(int fd) { return NewJSONHandler(fd); }
std::unique_ptr<Handler> makeFallback(int fd) { return NewFallbackHandler(fd); }

class ConcurrencyTest : public ::testing::TestWithParam<HandlerCase> {};

// A thousand threads log through one logger into a pipe; every line read back
// must be one whole record, and every record must arrive exactly once.
TEST_P(ConcurrencyTest, LinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string all;
  // The reader must run alongside the writers: a pipe holds a limited amount, and with nobody
  // draining it a blocking write would stall the threads and the joins below.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  });

  {
    // This scope ends the logger's life after its threads are joined and before the write end is
    // closed.
    Logger logger(GetParam().make(fds[1]), Level::kInfo);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        Entry entry = logger.WithFields(
            {{"host", "host-" + std::to_string(t)}, {"address", "10.0." + std::to_string(t)}});
        for (int i = 0; i < kLinesPerThread; ++i) {
          // The patterns expect this enum as the number 1 in JSON and as CHANGED in the other two
          // forms.
          entry.WithFields({{"state", Value::Enum(1, "CHANGED")}})
              .Infof("finished line %s from thread %s", std::to_string(i), std::to_string(t));
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  ::close(fds[1]);
  // Closing the write end lets read return 0 after the last bytes, which ends the loop. Only after
  // this join may `all` be read here.
  reader.join();
  ::close(fds[0]);

  std::regex line(GetParam().line);
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLinesPerThread));
  size_t count = 0;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated tail";
    std::string one = all.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(one, m, line)) << one;
    int i = std::stoi(m[1]);
    int t = std::stoi(m[2]);
    // The range check comes before the indexing below, and a failed ASSERT leaves the test at
    // once.
    ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLinesPerThread) << one;
    EXPECT_FALSE(seen[t][i]) << one;
    seen[t][i] = true;
    ++count;
  }
  // With no repeats and all indices in range, a count of 1000 * 20 = 20000 means that no record is
  // missing.
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLinesPerThread));
}

// Fields are expected in name order, address before host, although the test adds host first.
INSTANTIATE_TEST_SUITE_P(
    Handlers, ConcurrencyTest,
    ::testing::Values(
        HandlerCase{"text", makeText,
                    "\033\\[34m  INFO\033\\[0m\\[[0-9]{4,}\\] finished line ([0-9]+) from thread ([0-9]+) "
                    "\033\\[34maddress\033\\[0m=10\\.0\\.[0-9]+ \033\\[34mhost\033\\[0m=host-[0-9]+ "
                    "\033\\[34mstate\033\\[0m=CHANGED"},
        HandlerCase{"json", makeJSON,
                    R"re(\{"fields":\{"address":"10\.0\.[0-9]+","host":"host-[0-9]+","state":1\},)re"
                    R"re("level":"info","timestamp":"[^"]+","message":"finished line ([0-9]+) from thread ([0-9]+)"\})re"},
        HandlerCase{"fallback", makeFallback,
                    R"re([0-9/]{10} [0-9:]{8}  info finished line ([0-9]+) from thread ([0-9]+) address=10\.0\.[0-9]+ host=host-[0-9]+ state=CHANGED)re"}),
    [](const ::testing::TestParamInfo<HandlerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembrant::log
