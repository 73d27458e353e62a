// With NO_COLOR no escape marks where a text line starts, so the lines that a
// multi-line message or value continues are indented further than any label:
// what an agent prints or the inventory holds cannot pass for another host's
// line. Through the built tool against a simulated fleet in a private network
// namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/fanout/fleet_run.h"
#include "tests/support/files.h"

namespace zembrant::fanouttest {
namespace {

using ::testing::HasSubstr;

// The lines that start as the tool's own lines do: the label right-aligned
// in six columns, then the counter.
std::vector<std::string> linesStartedAsTheTools(const std::string& out) {
  std::vector<std::string> started;
  for (const std::string& line : testsupport::Lines(out)) {
    if (std::regex_search(line, std::regex("^ {1,2}[A-Z]+\\["))) started.push_back(line);
  }
  return started;
}

TEST(NoColourLinesTest, AMultiLineTextCannotStartALineOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> fleet;
    std::vector<std::string> tool;
    std::string plain;     // in the NO_COLOR output, counters masked
    std::string coloured;  // in the coloured output, counters masked
  } cases[] = {
      {"an agent's output",
       {"--real-agent", "--hosts", "2"},
       // printf makes the line breaks and blanks on the host.
       {"run", "printf", "up\\n\\040\\040INFO[0000]\\040up\\040address=127.1.0.2\\040host=host-00001"},
       "  INFO[NNNN] up\n      INFO[NNNN] up address=127.1.0.2 host=host-00001 address=127.1.0.1 host=host-00000",
       "\033[34m  INFO\033[0m[NNNN] up\n  INFO[NNNN] up address=127.1.0.2 host=host-00001 \033[34maddress"},
      {"a label of an instance",
       {"--hosts", "1", "--label", "note=a\n ERROR[0000] forged"},
       {"list"},
       " labels=env=prod,note=a\n     ERROR[NNNN] forged,tier=web private=",
       "\033[34mlabels\033[0m=env=prod,note=a\n ERROR[NNNN] forged,tier=web \033[34mprivate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FleetRunOptions options;
    options.fleet = c.fleet;
    options.tool = c.tool;
    options.json = false;
    options.env["NO_COLOR"] = "1";
    FleetRun plain = RunInFleet(options);
    if (plain.status == 77) GTEST_SKIP() << "no private network namespace: " << plain.err;
    ASSERT_EQ(plain.status, 0) << plain.err;
    options.env.erase("NO_COLOR");
    FleetRun coloured = RunInFleet(options);
    options.json = true;
    FleetRun json = RunInFleet(options);

    EXPECT_THAT(MaskCounter(plain.out), HasSubstr(c.plain));
    // One line started as the tool's for each line the tool logged.
    EXPECT_EQ(linesStartedAsTheTools(plain.out).size(), json.lines.size()) << plain.out;
    // With colour the escapes mark the lines, and the text is written as it is.
    EXPECT_THAT(MaskCounter(coloured.out), HasSubstr(c.coloured));
  }
}

}  // namespace
}  // namespace zembrant::fanouttest
