/*
 * Drives the pipe through the Transport interface, checking chunk boundaries, closing and blocking
 * at capacity. The closing test also runs against a socket pair. Blocking is observed by starting
 * a thread and giving it a short time to get stuck.
 */
#include "pkg/common/rpc/pipe_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "pkg/common/rpc/fd_transport.h"

namespace zembrant::rpc {
namespace {

// Turns a failure into text, so one string comparison covers both data and errors.
std::string readSome(Transport& t, size_t size = 100) {
  std::string buf(size, '\0');
  auto n = t.Read(buf.data(), buf.size());
  if (!n) return "error: " + n.error().Text();
  buf.resize(*n);
  return buf;
}

TEST(PipeTest, KeepsWriteBoundariesAndEndsWithEof) {
  auto [a, b] = NewPipe();
  ASSERT_TRUE(a->Write("abc"));
  ASSERT_TRUE(a->Write("de"));
  // The short read leaves "c" behind, and the larger read after it must not run on into "de".
  EXPECT_EQ(readSome(*b, 2), "ab");
  EXPECT_EQ(readSome(*b), "c");
  EXPECT_EQ(readSome(*b), "de");
  ASSERT_TRUE(a->Close());
  EXPECT_EQ(readSome(*b), "error: EOF");
  // The end that closed and the end that lost its peer report different errors.
  EXPECT_EQ(b->Write("x").error().Text(), "broken pipe");
  EXPECT_EQ(a->Write("x").error().Text(), "transport closed");
}

// Close from another thread must wake a blocked Read, for both kinds of transport.
TEST(PipeTest, CloseUnblocksReadOnBothTransports) {
  auto [a, b] = NewPipe();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto sa = NewFdTransport(fds[0]);
  auto sb = NewFdTransport(fds[1]);
  for (Transport* t : {a.get(), sa.get()}) {
    std::string got;
    std::thread reader([&] { got = readSome(*t); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(t->Close());
    // Joining first makes it legal to look at the string the thread wrote.
    reader.join();
    EXPECT_EQ(got.rfind("error: ", 0), 0u) << got;
  }
  // The socket's peer sees end of stream.
  EXPECT_EQ(readSome(*sb), "error: EOF");
}

TEST(PipeTest, WriterBlocksAtCapacityUntilRead) {
  auto [a, b] = NewPipe(4);
  // This fills the capacity of 4 exactly, so the fifth byte has to wait.
  ASSERT_TRUE(a->Write("1234"));
  std::atomic<bool> done = false;
  std::thread writer([&] {
    EXPECT_TRUE(a->Write("5"));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(readSome(*b), "1234");
  // The read above freed the space, so the writer can finish before its byte is read.
  writer.join();
  EXPECT_EQ(readSome(*b), "5");
}

}  // namespace
}  // namespace zembrant::rpc
