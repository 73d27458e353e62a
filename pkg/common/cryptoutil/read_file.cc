#include "pkg/common/cryptoutil/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/common/base/text.h"

namespace zembrant::cryptoutil {
namespace {

base::Error systemError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason = base::ToLowerAscii(reason.substr(0, 1)) + reason.substr(1);
  return base::Error(std::string(op) + " " + path + ": " + reason);
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking, so that opening a named pipe nobody writes to returns at
  // once and is then refused as what it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Fail(systemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(systemError("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    if (S_ISDIR(st.st_mode)) return base::Fail(systemError("read", path, EISDIR));
    return base::Fail("read " + path + ": not a regular file");
  }
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(systemError("read", path, err));
    }
    if (n == 0) break;
    if (content.size() + size_t(n) > kMaxPemFileSize) {
      ::close(fd);
      return base::Fail("read " + path + ": file is larger than 16 MiB");
    }
    content.append(buf, size_t(n));
  }
  ::close(fd);
  return content;
}

unsigned ReadableByOthers(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace zembrant::cryptoutil
