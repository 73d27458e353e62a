/*
 * Compares the exact bytes that the text, JSON and fallback handlers write. Small helpers run one
 * handler on a captured descriptor and return what arrived, with the record's time, the counter
 * and, for JSON, the zone pinned. One table holds the expected forms of each record and feeds
 * several tests. The remaining tests cover the plain form of the text lines, the counter, time
 * zones, how a line is split into writes and what happens when a write fails.
 */
#include "pkg/common/log/handlers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/common/log/test_fd.h"
#include "pkg/common/log/test_zone.h"

namespace zembrant::log {
namespace {

using namespace std::chrono;
using testing::CapturedFd;
using testing::ScopedZone;

// 2021-03-04T04:06:07.25Z
const system_clock::time_point kWhen =
    system_clock::time_point(sys_days{year{2021} / 3 / 4} + 4h + 6min + 7s + 250ms);

// Not in name order here, while the expected lines have address, host, state. The state shows both
// sides of an enum value: CHANGED in text, 1 in JSON.
const Fields kHostFields = {
    {"host", "web-1"}, {"state", Value::Enum(1, "CHANGED")}, {"address", "10.0.0.1"}};

// Gives every record the same time, kWhen. Only the JSON form shows it: the text form has its
// counter, and the fallback form stamps the moment of writing.
Record record(Level level, std::string message, Fields fields = {}) {
  return Record{std::move(fields), level, kWhen, std::move(message)};
}

std::string handleText(const Record& r, nanoseconds elapsed = 0ns) {
  CapturedFd out;
  // The clock is a lambda that returns a fixed duration, so the counter does not depend on how
  // long the tests have been running.
  auto handler = NewTextHandler(out.fd(), [elapsed] { return elapsed; });
  EXPECT_TRUE(handler->Handle(r).has_value());
  return out.Contents();
}

std::string handlePlainText(const Record& r) {
  CapturedFd out;
  auto handler = NewTextHandler(out.fd(), [] { return 0ns; }, /*colour=*/false);
  EXPECT_TRUE(handler->Handle(r).has_value());
  return out.Contents();
}

std::string handleJSON(const Record& r) {
  CapturedFd out;
  // Must be in place while Handle runs, because the timestamp is written in the local zone; under
  // UTC0 it ends in Z.
  ScopedZone zone("UTC0");
  EXPECT_TRUE(NewJSONHandler(out.fd())->Handle(r).has_value());
  return out.Contents();
}

// The fallback line with its date-time prefix checked and removed.
std::string handleFallback(const Record& r) {
  CapturedFd out;
  EXPECT_TRUE(NewFallbackHandler(out.fd())->Handle(r).has_value());
  std::string line = out.Contents();
  // The prefix is the current time, so only its shape can be checked. It is 20 characters long,
  // for example "2021/03/04 05:06:07 ".
  EXPECT_GE(line.size(), 20u);
  EXPECT_TRUE(std::regex_match(line.substr(0, 20),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
      << line;
  // The size check above does not stop the function, and substr(20) would throw on a shorter line.
  return line.size() >= 20 ? line.substr(20) : line;
}

// One record with its expected forms. The plain-text test has no column of its own: it derives its
// expectation from the text column, so a change there alters two tests.
struct LineCase {
  const char* name;
  Record in;
  std::string text;      // text form, counter 0
  std::string json;      // JSON form, zone UTC
  std::string fallback;  // fallback form without its prefix
};

// Messages are padded to 25 code points: "first\nsecond" counts 12 with its line break and gets 13
// blanks, while the accented message has 20 code points in 26 bytes and gets 5. One more blank
// comes before each field. Some literals are split in two, as in "\x9f" "e", because a hex escape
// takes every hex digit that follows and would swallow the e.
std::vector<LineCase> lineCases() {
  return {
      {"short message padded without fields", record(Level::kInfo, "Fetching instance list"),
       "\033[34m  INFO\033[0m[0000] Fetching instance list   \n",
       R"({"fields":{},"level":"info","timestamp":"2021-03-04T04:06:07.25Z","message":"Fetching instance list"})"
       "\n",
       " info Fetching instance list   \n"},
      {"host line", record(Level::kInfo, "done", kHostFields),
       "\033[34m  INFO\033[0m[0000] done                     "
       " \033[34maddress\033[0m=10.0.0.1 \033[34mhost\033[0m=web-1 \033[34mstate\033[0m=CHANGED\n",
       R"({"fields":{"address":"10.0.0.1","host":"web-1","state":1},"level":"info","timestamp":"2021-03-04T04:06:07.25Z","message":"done"})"
       "\n",
       " info done                      address=10.0.0.1 host=web-1 state=CHANGED\n"},
      {"long message written whole",
       record(Level::kError, "could not connect to the agent on this host", {{"host", "db"}}),
       "\033[31m ERROR\033[0m[0000] could not connect to the agent on this host"
       " \033[31mhost\033[0m=db\n",
       R"({"fields":{"host":"db"},"level":"error","timestamp":"2021-03-04T04:06:07.25Z","message":"could not connect to the agent on this host"})"
       "\n",
       "error could not connect to the agent on this host host=db\n"},
      {"message of exactly 25", record(Level::kWarn, "abcdefghijklmnopqrstuvwxy"),
       "\033[33m  WARN\033[0m[0000] abcdefghijklmnopqrstuvwxy\n",
       R"({"fields":{},"level":"warn","timestamp":"2021-03-04T04:06:07.25Z","message":"abcdefghijklmnopqrstuvwxy"})"
       "\n",
       " warn abcdefghijklmnopqrstuvwxy\n"},
      {"line breaks raw in text, escaped in JSON",
       record(Level::kDebug, "first\nsecond", {{"out", "a\nb"}}),
       "\033[37m DEBUG\033[0m[0000] first\nsecond" + std::string(13, ' ') +
           " \033[37mout\033[0m=a\nb\n",
       R"({"fields":{"out":"a\nb"},"level":"debug","timestamp":"2021-03-04T04:06:07.25Z","message":"first\nsecond"})"
       "\n",
       "debug first\nsecond              out=a\nb\n"},
      {"accented letters padded by code points",
       // 20 code points, 26 bytes.
       record(Level::kFatal, "Gr\xc3\xbc\xc3\x9f" "e \xc3\xa0 Z\xc3\xbcrich \xc3\xa9t\xc3\xa9!!"),
       "\033[31m FATAL\033[0m[0000] Gr\xc3\xbc\xc3\x9f" "e \xc3\xa0 Z\xc3\xbcrich \xc3\xa9t\xc3\xa9!!     \n",
       R"({"fields":{},"level":"fatal","timestamp":"2021-03-04T04:06:07.25Z","message":")"
       "Gr\xc3\xbc\xc3\x9f" "e \xc3\xa0 Z\xc3\xbcrich \xc3\xa9t\xc3\xa9!!\"}\n",
       "fatal Gr\xc3\xbc\xc3\x9f" "e \xc3\xa0 Z\xc3\xbcrich \xc3\xa9t\xc3\xa9!!     \n"},
      {"unnamed enumerator by number, field names sorted by byte",
       record(Level::kInfo, "x", {{"state", Value::Enum(7, "")}, {"B", "<&>"}, {"a", ""}}),
       "\033[34m  INFO\033[0m[0000] x" + std::string(24, ' ') + " \033[34mB\033[0m=<&>"
       " \033[34ma\033[0m= \033[34mstate\033[0m=7\n",
       R"({"fields":{"B":"\u003c\u0026\u003e","a":"","state":7},"level":"info","timestamp":"2021-03-04T04:06:07.25Z","message":"x"})"
       "\n",
       " info x                         B=<&> a= state=7\n"},
      {"counts as numbers and lists as arrays in JSON, as text elsewhere",
       record(Level::kInfo, "x", {{"n", Value::Number(935)}, {"hosts", Value::List({"a\"", "b"})}, {"none", Value::List({})}}),
       "\033[34m  INFO\033[0m[0000] x" + std::string(24, ' ') + " \033[34mhosts\033[0m=a\",b"
       " \033[34mn\033[0m=935 \033[34mnone\033[0m=\n",
       R"({"fields":{"hosts":["a\"","b"],"n":935,"none":[]},"level":"info","timestamp":"2021-03-04T04:06:07.25Z","message":"x"})"
       "\n",
       " info x                         hosts=a\",b n=935 none=\n"},
      {"empty message", record(Level::kInfo, ""),
       "\033[34m  INFO\033[0m[0000]                          \n",
       R"({"fields":{},"level":"info","timestamp":"2021-03-04T04:06:07.25Z","message":""})"
       "\n",
       " info                          \n"},
  };
}

TEST(HandlersTest, TextLines) {
  for (const LineCase& c : lineCases()) {
    SCOPED_TRACE(c.name);
    // Run with the default elapsed time of zero, hence [0000] in every expected line.
    EXPECT_EQ(handleText(c.in), c.text);
  }
}

TEST(HandlersTest, JSONLines) {
  for (const LineCase& c : lineCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handleJSON(c.in), c.json);
  }
}

TEST(HandlersTest, FallbackLines) {
  for (const LineCase& c : lineCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handleFallback(c.in), c.fallback);
  }
}

// Each level's line in the three forms: its label and colour in the text
// form, its name in the JSON and fallback forms.
TEST(HandlersTest, EachLevelHasItsOwnLine) {
  struct Case {
    Level level;
    std::string text, json, fallback;
  };
  // The message "m" takes one of the 25 columns, which leaves 24 blanks.
  const std::string pad(24, ' ');
  // Starts with the quote that closes the level's name, so each case below leaves its JSON string
  // open after the name.
  const std::string json_tail = R"(","timestamp":"2021-03-04T04:06:07.25Z","message":"m"})" "\n";
  const Case cases[] = {
      {Level::kDebug, "\033[37m DEBUG\033[0m[0000] m" + pad + "\n", R"({"fields":{},"level":"debug)" + json_tail,
       "debug m" + pad + "\n"},
      {Level::kInfo, "\033[34m  INFO\033[0m[0000] m" + pad + "\n", R"({"fields":{},"level":"info)" + json_tail,
       " info m" + pad + "\n"},
      {Level::kWarn, "\033[33m  WARN\033[0m[0000] m" + pad + "\n", R"({"fields":{},"level":"warn)" + json_tail,
       " warn m" + pad + "\n"},
      {Level::kError, "\033[31m ERROR\033[0m[0000] m" + pad + "\n", R"({"fields":{},"level":"error)" + json_tail,
       "error m" + pad + "\n"},
      {Level::kFatal, "\033[31m FATAL\033[0m[0000] m" + pad + "\n", R"({"fields":{},"level":"fatal)" + json_tail,
       "fatal m" + pad + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    Record r = record(c.level, "m");
    EXPECT_EQ(handleText(r), c.text);
    EXPECT_EQ(handleJSON(r), c.json);
    EXPECT_EQ(handleFallback(r), c.fallback);
  }
}

// A coloured line less its escapes, with four blanks after each of its line
// breaks but the last, its own.
std::string plainOf(const std::string& coloured) {
  // Matches ESC, "[", digits and "m", the shape of both the colour and the reset escapes in the
  // expected lines.
  std::string bare = std::regex_replace(coloured, std::regex("\033\\[[0-9]+m"), "");
  std::string out;
  for (size_t i = 0; i < bare.size(); ++i) {
    out.push_back(bare[i]);
    // The last line break ends the handler's own line and gets no blanks: "a\nb\n" becomes "a\n
    // b\n". A value that itself ends in a line break still gets them, since the handler's break
    // follows.
    if (bare[i] == '\n' && i + 1 < bare.size()) out += "    ";
  }
  return out;
}

// Without colour no escape marks where a line starts: every line break of a
// message or a value is followed by four blanks, more than any label has
// before it, so that a made-up line in a text cannot pass for one of the
// handler's. Apart from those blanks the line is the coloured one less its
// escapes, padding included.
TEST(HandlersTest, PlainTextIndentsTheLinesATextContinues) {
  struct Case {
    const char* name;
    Record in;
    std::string text;
  };
  // The four added blanks do not count towards the width, so "first\nsecond" still gets 13 blanks.
  // In the made-up line, the four join the two already in the message, which puts INFO behind six.
  // In the last case the carriage return is shown as the two characters \r, so the message is 4
  // wide with its two line breaks and gets 21 blanks.
  const Case cases[] = {
      {"no line break", record(Level::kInfo, "done", kHostFields),
       "  INFO[0000] done                      address=10.0.0.1 host=web-1 state=CHANGED\n"},
      {"message and value over two lines, padded as with colour",
       record(Level::kDebug, "first\nsecond", {{"out", "a\nb"}}),
       " DEBUG[0000] first\n    second" + std::string(13, ' ') + " out=a\n    b\n"},
      {"a made-up line in the message",
       record(Level::kError, "x\n  INFO[0000] ran: uptime", {{"host", "web-1"}}),
       " ERROR[0000] x\n      INFO[0000] ran: uptime host=web-1\n"},
      {"a made-up line in a value, a break at its end",
       record(Level::kInfo, "ran: uptime", {{"host", "web-1"}, {"output", "up\n ERROR[0000] failed\n"}}),
       "  INFO[0000] ran: uptime               host=web-1 output=up\n     ERROR[0000] failed\n    \n"},
      {"line breaks only, carriage return escaped", record(Level::kWarn, "\n\r\n", {{"e", "\n"}}),
       "  WARN[0000] \n    \\r\n    " + std::string(21, ' ') + " e=\n    \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handlePlainText(c.in), c.text);
    // Ties the two modes together: besides matching the literal above, the plain line must equal
    // the coloured one after plainOf.
    EXPECT_EQ(handlePlainText(c.in), plainOf(handleText(c.in)));
  }
  for (const LineCase& c : lineCases()) {
    SCOPED_TRACE(c.name);
    // Starts from the expected coloured text rather than from a handler's output, so the shared
    // rows also cover padding by code points and long messages.
    EXPECT_EQ(handlePlainText(c.in), plainOf(c.text));
  }
}

TEST(HandlersTest, TextCounterIsWholeSecondsZeroPadded) {
  struct Case {
    nanoseconds elapsed;
    std::string_view counter;
  };
  // Fractions are cut off, not rounded: 999'999'999ns is still 0 and 42.9 seconds count as 42.
  // Four digits are a minimum, so 10000 seconds show five.
  const Case cases[] = {
      {0ns, "[0000]"},      {999'999'999ns, "[0000]"}, {1s, "[0001]"},
      {42s + 900ms, "[0042]"}, {9999s, "[9999]"},       {10000s, "[10000]"},
      {123456s, "[123456]"},
  };
  for (const Case& c : cases) {
    std::string line = handleText(record(Level::kInfo, "m"), c.elapsed);
    EXPECT_EQ(line, "\033[34m  INFO\033[0m" + std::string(c.counter) +
                        " m                        \n");
  }
}

TEST(HandlersTest, JSONTimestampInLocalZone) {
  CapturedFd out;
  {
    // In POSIX zone strings the sign is reversed: CET-1 is one hour ahead of UTC, so 04:06:07 is
    // written as 05:06:07+01:00. Each zone has a block of its own, so it ends before the next
    // begins.
    ScopedZone zone("CET-1");
    ASSERT_TRUE(NewJSONHandler(out.fd())->Handle(record(Level::kInfo, "m")).has_value());
  }
  {
    // Five hours behind UTC, which moves 04:06:07 to 23:06:07 on the previous day.
    ScopedZone zone("EST5");
    Record whole = record(Level::kInfo, "m");
    // Drops the 250 ms. The expected time then has no fraction at all, where the first line has
    // ".25".
    whole.timestamp = floor<seconds>(whole.timestamp);
    ASSERT_TRUE(NewJSONHandler(out.fd())->Handle(whole).has_value());
  }
  EXPECT_EQ(out.Contents(),
            R"({"fields":{},"level":"info","timestamp":"2021-03-04T05:06:07.25+01:00","message":"m"})"
            "\n"
            R"({"fields":{},"level":"info","timestamp":"2021-03-03T23:06:07-05:00","message":"m"})"
            "\n");
}

// Every write on a SOCK_SEQPACKET socket arrives as one message, which shows
// how a handler split its line into writes.
std::vector<std::string> writesOf(Handler& handler, const Record& r, int read_end) {
  // Runs to its end before anything is read, so all the writes of one line must fit into the
  // socket's buffer.
  EXPECT_TRUE(handler.Handle(r).has_value());
  std::vector<std::string> writes;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(read_end, buf, sizeof buf, MSG_DONTWAIT);
    // MSG_DONTWAIT makes recv fail once the queue is empty instead of blocking, and that ends the
    // loop. Both ends must still be open: with the other end closed recv returns 0, which does not
    // end it.
    if (n < 0) break;
    writes.emplace_back(buf, static_cast<size_t>(n));
  }
  return writes;
}

TEST(HandlersTest, WritesPerLine) {
  int fds[2];
  // Handlers write to fds[0] and the test reads from fds[1]. Each call to writesOf drains the
  // socket, so the three handlers can use the same pair in turn.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  Record r = record(Level::kInfo, "done", kHostFields);
  ScopedZone zone("UTC0");

  auto text = NewTextHandler(fds[0], [] { return 0ns; });
  // Five writes for three fields: the padded head, one per field with its leading blank, and the
  // newline by itself.
  EXPECT_THAT(writesOf(*text, r, fds[1]),
              ::testing::ElementsAre("\033[34m  INFO\033[0m[0000] done                     ",
                                     " \033[34maddress\033[0m=10.0.0.1",
                                     " \033[34mhost\033[0m=web-1",
                                     " \033[34mstate\033[0m=CHANGED", "\n"));

  auto json = NewJSONHandler(fds[0]);
  std::vector<std::string> json_writes = writesOf(*json, r, fds[1]);
  ASSERT_EQ(json_writes.size(), 1u);
  // The newline belongs to the same single write as the object.
  EXPECT_EQ(json_writes[0].back(), '\n');

  auto fallback = NewFallbackHandler(fds[0]);
  std::vector<std::string> fallback_writes = writesOf(*fallback, r, fds[1]);
  ASSERT_EQ(fallback_writes.size(), 1u);
  // Only the end is compared, since the line begins with the current time.
  EXPECT_THAT(fallback_writes[0],
              ::testing::EndsWith(" info done                      address=10.0.0.1 host=web-1 "
                                  "state=CHANGED\n"));
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(HandlersTest, JSONReportsFailedWriteOthersDoNot) {
  // Opens normally, but every write to it fails with ENOSPC.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Record r = record(Level::kInfo, "m");
  base::Status json = NewJSONHandler(full)->Handle(r);
  ASSERT_FALSE(json.has_value());
  EXPECT_THAT(json.error().Text(), ::testing::HasSubstr("No space left on device"));
  // Success here does not mean the line was written: these two handlers keep write failures out of
  // the status, so a caller cannot learn of them from Handle.
  EXPECT_TRUE(NewTextHandler(full)->Handle(r).has_value());
  EXPECT_TRUE(NewFallbackHandler(full)->Handle(r).has_value());
  ::close(full);
}

}  // namespace
}  // namespace zembrant::log
