#include "pkg/common/cryptoutil/read_file.h"

#include <fcntl.h>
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(systemError("open", path, errno));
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

}  // namespace zembrant::cryptoutil
