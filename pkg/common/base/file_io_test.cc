/*
 * Runs the bounded reader and the full writer against real files, /proc entries, pipes and
 * devices. The reader's cases sit at the bound and one byte past it, where an off-by-one would
 * show. The writer's cases share a fixture holding a pipe; for the large transfers a second thread
 * drains it slowly, so that it fills while WriteAll is still working.
 */
#include "pkg/common/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace zembrant::base {
namespace {

using Kind = FileReadError::Kind;
using testsupport::TempDir;

TEST(ReadFileBoundedTest, ReadsTheWholeFileUpToTheBound) {
  TempDir dir("zembrant-base");
  std::string bytes;
  // 7 is odd, so i * 7 runs through all 256 byte values, zero and newline among them.
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>(i * 7));
  // Contents exactly as long as the bound must pass, down to an empty file with a bound of 0. The
  // string with a zero byte inside shows that the length counts, not a terminator.
  struct Case {
    std::string content;
    size_t bound;
  } cases[] = {{"", 0}, {"", 10}, {"x", 1}, {std::string("a\0b\n", 4), 4}, {bytes, bytes.size()}, {bytes, 1 << 20}};
  for (const Case& c : cases) {
    auto got = ReadFileBounded(dir.Write("f", c.content), c.bound);
    ASSERT_TRUE(got.has_value()) << c.content.size() << " bytes, bound " << c.bound;
    EXPECT_EQ(*got, c.content);
  }
}

TEST(ReadFileBoundedTest, AFileOverTheBoundIsRefused) {
  TempDir dir("zembrant-base");
  // Each size is one more than its bound. For these files fstat already tells the size, so they
  // are refused before the first read.
  for (auto [size, bound] : {std::pair<size_t, size_t>{1, 0}, {11, 10}, {70001, 70000}}) {
    auto got = ReadFileBounded(dir.Write("f", std::string(size, 'x')), bound);
    ASSERT_FALSE(got.has_value()) << size;
    EXPECT_EQ(got.error().kind, Kind::kTooLarge) << size;
  }
}

// /proc files say they are empty and are not: the bound holds while reading.
TEST(ReadFileBoundedTest, TheBoundHoldsForAFileLargerThanItsSize) {
  auto whole = ReadFileBounded("/proc/self/status", 1 << 20);
  ASSERT_TRUE(whole.has_value());
  EXPECT_NE(whole->find("Name:"), std::string::npos);
  // One more than SIZE_MAX would wrap to 0, so this bound takes the branch that grows the buffer
  // without the extra byte.
  auto unbounded = ReadFileBounded("/proc/self/status", SIZE_MAX);
  ASSERT_TRUE(unbounded.has_value());
  EXPECT_NE(unbounded->find("Name:"), std::string::npos);
  // The reported size of 0 passes the check against 16, so only the count kept while reading can
  // refuse this file.
  auto cut = ReadFileBounded("/proc/self/status", 16);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, Kind::kTooLarge);
}

TEST(ReadFileBoundedTest, NamesWhatIsNotARegularFile) {
  TempDir dir("zembrant-base");
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    Kind kind;
    // Stays 0 where the refusal rests on the file's type and no call failed; for a directory the
    // reader supplies EISDIR itself.
    int error_number;
  } cases[] = {
      {dir.Path("missing"), Kind::kOpen, ENOENT},
      {dir.Path("missing/below"), Kind::kOpen, ENOENT},
      {dir.path(), Kind::kDirectory, EISDIR},
      // Nobody writes to it: refused at once rather than waited on.
      {dir.Path("fifo"), Kind::kNotRegular, 0},
      {"/dev/zero", Kind::kNotRegular, 0},
  };
  for (const Case& c : cases) {
    auto got = ReadFileBounded(c.path, 1 << 20);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().kind, c.kind) << c.path;
    EXPECT_EQ(got.error().error_number, c.error_number) << c.path;
  }
}

TEST(ReadFileBoundedTest, GivesThePermissionBitsOfTheFileItRead) {
  TempDir dir("zembrant-base");
  unsigned mode = 0;
  ASSERT_TRUE(ReadFileBounded(dir.Write("key", "k", 0640), 10, &mode).has_value());
  EXPECT_EQ(mode, 0640u);
  // The sticky bit lies outside 0777, so this fails if the reader masks with the rwx bits alone.
  ASSERT_TRUE(ReadFileBounded(dir.Write("sticky", "k", 01600), 10, &mode).has_value());
  EXPECT_EQ(mode, 01600u);
}

// A pipe whose ends close with the test.
class WriteAllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // By default a write to a pipe without a reader kills the process; ignored, the signal gives
    // way to EPIPE, which the failure test expects.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
  }
  void TearDown() override {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (fds_[end] >= 0) ::close(fds_[end]);
    // Lets TearDown close an end that the test body has closed already, without hitting a
    // descriptor number reused since.
    fds_[end] = -1;
  }
  // Everything until the write end closes, read slowly.
  std::string drain() {
    std::string got;
    char chunk[1000];
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) {
      got.append(chunk, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return got;
  }
  void expectAllWritten() {
    std::string data;
    for (int i = 0; i < 1 << 20; ++i) data.push_back(static_cast<char>('a' + i % 26));
    std::string got;
    // The reader needs its own thread: 1 MiB is more than a pipe holds by default, so a writer
    // with nobody reading would wait forever.
    std::thread reader([&] { got = drain(); });
    Status written = WriteAll(fds_[1], data);
    // drain stops only when the write end is closed, so closing comes before join; the other way
    // round, join would never return.
    closeEnd(1);
    reader.join();
    ASSERT_TRUE(written.has_value()) << written.error().Text();
    EXPECT_EQ(got.size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of data.
    EXPECT_TRUE(got == data);
  }
  int fds_[2] = {-1, -1};
};

// More than a pipe holds, so that writes come back short.
TEST_F(WriteAllTest, WritesEverythingThroughShortWrites) { expectAllWritten(); }

// A full non-blocking pipe answers EAGAIN: the writer waits instead of
// dropping the rest.
TEST_F(WriteAllTest, WaitsForAFullNonBlockingPipe) {
  // Only the write end becomes non-blocking; drain still relies on read blocking until data comes.
  ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  expectAllWritten();
}

TEST_F(WriteAllTest, AFailureNamesTheDescriptorAndCarriesErrno) {
  // Without a reader the pipe gives EPIPE, /dev/full answers writes with ENOSPC, and 9999 stands
  // for a number that is not open.
  closeEnd(0);
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  struct Case {
    int fd;
    std::string text;
    uint64_t code;
  } cases[] = {
      {fds_[1], "write fd " + std::to_string(fds_[1]) + ": Broken pipe", EPIPE},
      {full, "write fd " + std::to_string(full) + ": No space left on device", ENOSPC},
      {9999, "write fd 9999: Bad file descriptor", EBADF},
  };
  for (const Case& c : cases) {
    Status written = WriteAll(c.fd, "line\n");
    ASSERT_FALSE(written.has_value()) << c.text;
    EXPECT_EQ(written.error().Text(), c.text);
    EXPECT_EQ(written.error().Code(), c.code) << c.text;
  }
  ::close(full);
}

TEST_F(WriteAllTest, NothingToWriteSucceedsWithoutWriting) {
  // The loop ends before its first write, so even a bad descriptor goes unnoticed.
  EXPECT_TRUE(WriteAll(9999, "").has_value());
}

}  // namespace
}  // namespace zembrant::base
