/*
 * Reads a regular file into memory under a bound, and writes a buffer out in full. The reader
 * opens first and then checks the open descriptor, so the checks and the bytes concern the same
 * file even if the path is replaced meanwhile. The size from fstat is only a first guess: reading
 * goes on until read returns 0 or the bound is passed.
 */
#include "pkg/common/base/file_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace zembrant::base {
namespace {

// Closes the descriptor on each early return; a copy would close it a second time.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A plain memset just before the buffer is freed could be optimised away; explicit_bzero is not.
void wipe(std::string& buffer) {
  if (!buffer.empty()) ::explicit_bzero(buffer.data(), buffer.size());
}

std::unexpected<FileReadError> failure(FileReadError::Kind kind, int error_number = 0) {
  return std::unexpected(FileReadError{.kind = kind, .error_number = error_number});
}

}  // namespace

std::expected<std::string, FileReadError> ReadFileBounded(const std::string& path, size_t max_bytes,
                                                          unsigned* mode) {
  using Kind = FileReadError::Kind;
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) return failure(Kind::kOpen, errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failure(Kind::kStat, errno);
  if (S_ISDIR(st.st_mode)) return failure(Kind::kDirectory, EISDIR);
  if (!S_ISREG(st.st_mode)) return failure(Kind::kNotRegular);
  // Set before the size check, so the caller has the mode even when the file is then refused as
  // too large.
  if (mode != nullptr) *mode = st.st_mode & 07777;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return failure(Kind::kTooLarge);

  // Room for the size fstat saw and one byte more, so that the end of the
  // file shows without growing when the size stays the same.
  std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (filled > max_bytes) {
        wipe(content);
        return failure(Kind::kTooLarge);
      }
      // One byte past the bound shows that the file goes on.
      const size_t room = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
      // With a bound of 16 and a reported size of 0, the buffer starts at 1 byte and grows to
      // min(max(2, 4096), 17) = 17; a 17th byte then proves the file too large.
      std::string larger(std::min(std::max(content.size() * 2, size_t{4096}), room), '\0');
      std::memcpy(larger.data(), content.data(), filled);
      // Wiped before the swap, since the old buffer is freed at the end of this block.
      wipe(content);
      content.swap(larger);
    }
    ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      wipe(content);
      return failure(Kind::kRead, err);
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > max_bytes) {
    wipe(content);
    return failure(Kind::kTooLarge);
  }
  // Shrinking keeps the buffer: nothing is copied or left behind.
  content.resize(filled);
  return content;
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The result of poll needs no look: the next write reports whatever is wrong with the
      // descriptor.
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      continue;
    }
    if (n == 0) return Fail(fmt::format("write fd {}: no progress", fd));
    int err = errno;
    return Fail(Error::WithCode(fmt::format("write fd {}: {}", fd, std::strerror(err)), static_cast<uint64_t>(err)));
  }
  return Ok();
}

}  // namespace zembrant::base
