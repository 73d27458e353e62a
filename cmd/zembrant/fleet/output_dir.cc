#include "cmd/zembrant/fleet/output_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "pkg/common/base/file_io.h"
#include "pkg/common/base/text.h"

namespace zembrant::fleet {
namespace {

constexpr size_t kLongestName = 255;

std::string failure(std::string_view what, const std::string& path, int error) {
  return fmt::format("{} {}: {}", what, base::Quote(path), std::strerror(error));
}

}  // namespace

base::Result<OutputDir> OutputDir::Open(std::string path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(failure("cannot make the output directory", path, errno));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(failure("cannot open the output directory", path, errno));
  return OutputDir(std::move(path), fd);
}

OutputDir::~OutputDir() {
  if (fd_ >= 0) ::close(fd_);
}

OutputDir::OutputDir(OutputDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), serial_(other.serial_.load(std::memory_order_relaxed)) {
  other.fd_ = -1;
}

bool OutputDir::SafeName(std::string_view host) {
  if (host.empty() || host.size() > kLongestName || host.front() == '.') return false;
  for (char c : host) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

base::Status OutputDir::Write(const std::string& host, std::string_view text) const {
  const std::string file = path_ + "/" + host;
  // A name no host can have (it starts with a dot), unique among this
  // process's writes to the directory.
  const std::string temporary =
      fmt::format(".{}.{}.{}", host.substr(0, 200), ::getpid(), serial_.fetch_add(1, std::memory_order_relaxed));
  int fd = ::openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(failure("cannot write", file, errno));
  base::Status written = base::WriteAll(fd, text);
  int close_error = ::close(fd) != 0 ? errno : 0;
  if (written && close_error == 0 && ::renameat(fd_, temporary.c_str(), fd_, host.c_str()) == 0) return base::Ok();
  int error = !written ? static_cast<int>(written.error().Code().value_or(EIO)) : close_error != 0 ? close_error : errno;
  ::unlinkat(fd_, temporary.c_str(), 0);
  return base::Fail(failure("cannot write", file, error));
}

}  // namespace zembrant::fleet
