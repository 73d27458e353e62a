/*
 * Gives tests a descriptor backed by memory, closed with the object, and reads back everything
 * written to it.
 */
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace zembrant::log::testing {

// An in-memory file that handlers write to; Contents() reads what arrived.
class CapturedFd {
 public:
  CapturedFd() : fd_(memfd_create("log_test", 0)) { EXPECT_GE(fd_, 0); }
  ~CapturedFd() { ::close(fd_); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  int fd() const { return fd_; }

  std::string Contents() const {
    std::string out;
    char buf[65536];
    off_t offset = 0;
    for (;;) {
      // pread leaves the file offset shared with the writers alone, so reading between two writes
      // does not move the next one.
      ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace zembrant::log::testing
