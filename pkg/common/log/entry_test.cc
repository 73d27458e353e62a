/*
 * Follows log calls from a Logger or Entry through the level filter, the formatting and the field
 * merge to a handler. Most tests use a fixture whose handler keeps the records in memory, and read
 * them back once the calls have returned. The others put real or failing handlers on descriptors
 * and check the bytes. Calls to Fatal run in a death test's child process, because they end the
 * process they run in.
 */
#include "pkg/common/log/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <regex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/common/log/handlers.h"
#include "pkg/common/log/logger.h"
#include "pkg/common/log/test_fd.h"

namespace zembrant::log {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::CapturedFd;

// Keeps every record it is handed; fails with `error` when that is set.
class CapturingHandler : public Handler {
 public:
  // Held by the handler and by the test: the logger takes the handler itself as a unique_ptr, so
  // this is the test's way to the records and to the error switch.
  struct Shared {
    std::mutex mu;
    std::vector<Record> records;
    std::string error;
  };
  explicit CapturingHandler(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  base::Status Handle(const Record& record) override {
    std::lock_guard lock(shared_->mu);
    // Stored before the error check, so a call whose handling fails still leaves its record.
    shared_->records.push_back(record);
    if (!shared_->error.empty()) return base::Fail(shared_->error);
    return base::Ok();
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class EntryTest : public ::testing::Test {
 protected:
  EntryTest()
      : shared_(std::make_shared<CapturingHandler::Shared>()),
        logger_(std::make_unique<CapturingHandler>(shared_), Level::kInfo, errors_.fd()) {}

  // Reads without the mutex, so call it only when no other thread is logging.
  const std::vector<Record>& records() { return shared_->records; }

  // The order of these members matters: logger_ is built from errors_.fd() and shared_, so both
  // must be declared before it. They are also destroyed after it.
  CapturedFd errors_;
  std::shared_ptr<CapturingHandler::Shared> shared_;
  Logger logger_;
};

// Counts how often it is turned into text, to show filtered calls format nothing.
struct Counted {
  // A pointer, because Text() is const and the arguments travel as const references; the count
  // lives in the test.
  int* conversions;
  std::string Text() const {
    ++*conversions;
    return "counted";
  }
};

TEST_F(EntryTest, LevelFilter) {
  logger_.Debug("hidden");
  logger_.Info("info");
  logger_.Warn("warn");
  logger_.Error("error");
  logger_.SetLevel(Level::kError);
  logger_.Warn("hidden");
  logger_.Error("error again");
  logger_.SetLevel(Level::kDebug);
  // The entry holds a pointer to the logger and no level of its own, so the level set just above
  // applies to it.
  logger_.WithFields({{"k", "v"}}).Debug("debug");

  std::vector<std::pair<Level, std::string>> got;
  for (const Record& r : records()) got.emplace_back(r.level, r.message);
  EXPECT_THAT(got, ::testing::ElementsAre(std::pair(Level::kInfo, "info"),
                                          std::pair(Level::kWarn, "warn"),
                                          std::pair(Level::kError, "error"),
                                          std::pair(Level::kError, "error again"),
                                          std::pair(Level::kDebug, "debug")));
}

TEST_F(EntryTest, InvalidLevelLeavesLevelUnchanged) {
  logger_.SetLevel(Level::kWarn);
  logger_.SetLevel(Level::kInvalid);
  EXPECT_EQ(logger_.level(), Level::kWarn);
}

TEST_F(EntryTest, FilteredFormattedCallsFormatNothing) {
  int conversions = 0;
  Counted counted{&conversions};
  logger_.Debugf("%s", counted);
  // An entry asks Enabled before it calls detail::Sprintf, and Text() is called only in there, so
  // a filtered call leaves the count at 0.
  logger_.WithFields({{"k", "v"}}).Debugf("%s", counted);
  EXPECT_EQ(conversions, 0);
  EXPECT_TRUE(records().empty());

  logger_.Infof("got %s", counted);
  EXPECT_EQ(conversions, 1);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].message, "got counted");
}

TEST_F(EntryTest, FormatsTextsAndErrors) {
  base::Error cause = base::Error::Wrap("could not list", base::Error("denied"));
  logger_.Warnf("Config file %s not found: %s", std::string("/x/config.toml"), cause);
  logger_.WithFields({{"host", "h"}}).Infof("%s and %s", "a", std::string_view("b"));
  logger_.Errorf("no verbs");
  // A percent sign is written %% as in printf, so 5 gives "5%".
  logger_.Infof("%d%%", 5);
  ASSERT_EQ(records().size(), 4u);
  EXPECT_EQ(records()[0].message, "Config file /x/config.toml not found: could not list: denied");
  EXPECT_EQ(records()[1].message, "a and b");
  EXPECT_EQ(records()[2].message, "no verbs");
  EXPECT_EQ(records()[3].message, "5%");
}

TEST_F(EntryTest, BadFormatIsLoggedAsIs) {
  // Two verbs for one argument make fmt::sprintf throw; detail::Sprintf catches that and returns
  // the format, so the call still leaves a record.
  logger_.Infof("%s %s", "only one");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].message, "%s %s");
}

TEST_F(EntryTest, LaterSetWinsAndSetsStaySeparate) {
  Entry host = logger_.WithFields({{"host", "web-1"}, {"address", "10.0.0.1"}});
  Entry changed = host.WithFields({{"state", Value::Enum(1, "CHANGED")}, {"host", "web-2"}});
  Entry again = changed.WithFields({{"address", "10.0.0.9"}});
  host.Info("first");
  changed.Info("second");
  again.Info("third");
  logger_.Info("bare");

  ASSERT_EQ(records().size(), 4u);
  EXPECT_EQ(records()[0].fields, (Fields{{"host", "web-1"}, {"address", "10.0.0.1"}}));
  EXPECT_EQ(records()[1].fields,
            (Fields{{"host", "web-2"}, {"address", "10.0.0.1"}, {"state", Value::Enum(1, "CHANGED")}}));
  EXPECT_EQ(records()[2].fields,
            (Fields{{"host", "web-2"}, {"address", "10.0.0.9"}, {"state", Value::Enum(1, "CHANGED")}}));
  // WithFields returns new entries, so the logger itself still has no fields.
  EXPECT_TRUE(records()[3].fields.empty());
}

TEST_F(EntryTest, SetIsReferredToNotCopied) {
  auto set = std::make_shared<const Fields>(Fields{{"host", "a"}});
  Entry entry = logger_.WithFields(set);
  // One reference is the test's own, the other sits in the entry's set node.
  EXPECT_EQ(set.use_count(), 2);
  Entry copy = entry;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the subject
  // Copying an entry shares the node instead of making a second one, so the count of the fields
  // stays at 2.
  EXPECT_EQ(set.use_count(), 2);
  copy.Info("m");
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].fields, *set);
}

TEST_F(EntryTest, RecordCarriesTimestampOfTheCall) {
  auto before = std::chrono::system_clock::now();
  logger_.Info("m");
  auto after = std::chrono::system_clock::now();
  ASSERT_EQ(records().size(), 1u);
  EXPECT_GE(records()[0].timestamp, before);
  EXPECT_LE(records()[0].timestamp, after);
}

TEST_F(EntryTest, HandlerErrorIsReportedAndLoggingGoesOn) {
  shared_->error = "disk on fire";
  logger_.Info("lost");
  // From here the handler succeeds. The pattern below must match the whole output, so it also
  // proves that the second call reported nothing.
  shared_->error.clear();
  logger_.Info("kept");
  ASSERT_EQ(records().size(), 2u);
  EXPECT_THAT(errors_.Contents(),
              MatchesRegex(R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] error logging: disk on fire)" "\n"));
}

TEST(LoggerTest, JSONWriteFailureReachesStandardErrorWriter) {
  CapturedFd errors;
  // On Linux every write to /dev/full fails with ENOSPC, which gives a write failure without
  // filling a disk.
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  Logger logger(NewJSONHandler(full), Level::kInfo, errors.fd());
  logger.Info("m");
  EXPECT_THAT(errors.Contents(),
              MatchesRegex(R"(.{20}error logging: write fd [0-9]+: No space left on device)" "\n"));
  ::close(full);
}

TEST(LoggerTest, DefaultStartsWithFallbackOnStandardErrorAtInfo) {
  EXPECT_EQ(Default().level(), Level::kInfo);
  ::testing::internal::CaptureStderr();
  Default().Debug("hidden");
  // Expected below: "careful" has 7 characters, so 18 blanks pad it to 25 and one more separates
  // the field. This holds only while nothing else in the process has changed the default logger.
  Default().WithFields({{"host", "h"}}).Warn("careful");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, MatchesRegex(R"([0-9]{4}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]  warn careful                   host=h)" "\n"));
}

TEST(FatalDeathTest, ExitsWithStatusOneAfterItsLine) {
  auto fatal = [] {
    // Text already handed to stdio is not lost by the exit.
    static char buffer[256];
    // With full buffering the text below stays in stdio while the handler writes straight to
    // descriptor 2. The fatal line therefore comes out first, and the buffered text follows when
    // Fatal flushes. The buffer is static because stdio keeps using it after this call.
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    std::fputs("buffered before\n", stderr);
    Logger logger(NewFallbackHandler(2), Level::kInfo);
    logger.WithFields({{"k", "v"}}).Fatal("no home");
    std::fputs("after fatal\n", stderr);
  };
  // The {19} is 18 blanks of padding after the 7 characters of "no home" plus the separator. The
  // closing $ shows that "after fatal" was never written.
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} fatal no home {19}k=v\nbuffered before\n$");
}

TEST(FatalDeathTest, FormattedFatalAndFailingHandlerStillExitOne) {
  class Failing : public Handler {
    base::Status Handle(const Record&) override { return base::Fail("broken"); }
  };
  auto fatal = [] {
    Logger logger(std::make_unique<Failing>(), Level::kInfo);
    logger.Fatalf("invalid level %s", std::string("loud"));
  };
  // Searched for anywhere in the output, as a date-time prefix comes before it.
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "error logging: broken\n");
}

TEST(FatalDeathTest, ErrorLevelDoesNotFilterFatal) {
  auto fatal = [] {
    Logger logger(NewTextHandler(2), Level::kFatal);
    logger.Error("hidden");
    logger.Fatal("shown");
  };
  // Anchored at the start, so a line from the filtered Error call would make it fail. The counter
  // is matched by shape because this handler runs on the real clock.
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1), "^\033\\[31m FATAL\033\\[0m\\[[0-9]{4}\\] shown");
}

}  // namespace
}  // namespace zembrant::log
