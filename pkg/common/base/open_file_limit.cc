/*
 * Prepares the process for many open descriptors: one function raises the soft limit, the other
 * makes the kernel enlarge the descriptor table by briefly occupying a high number. Reserving is
 * capped by the soft limit in force at that moment, so raising comes first if the room is to reach
 * beyond the old limit.
 */
#include "pkg/common/base/open_file_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <charconv>

#include "pkg/common/base/file_io.h"
#include "pkg/common/base/text.h"

namespace zembrant::base {
namespace {

// The kernel's ceiling on a process's open files: one decimal line.
uint64_t kernelCeiling() {
  constexpr size_t kMaxBytes = 32;
  constexpr uint64_t kUsual = 1 << 20;
  auto text = ReadFileBounded("/proc/sys/fs/nr_open", kMaxBytes);
  if (!text) return kUsual;
  std::string_view digits = TrimSpace(*text);
  uint64_t value = 0;
  std::from_chars_result parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Text without a number, a value too big for 64 bits and a zero all end in the usual ceiling.
  if (parsed.ec != std::errc() || value == 0) return kUsual;
  return value;
}

}  // namespace

OpenFileLimit RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kernelCeiling()) : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return {static_cast<uint64_t>(limit.rlim_cur), static_cast<uint64_t>(limit.rlim_max)};
}

void ReserveDescriptors(uint64_t count) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur != RLIM_INFINITY) count = std::min<uint64_t>(count, limit.rlim_cur);
  count = std::min<uint64_t>(count, INT_MAX);
  if (count == 0) return;
  // Opening the highest descriptor sizes the table for all below it.
  const int highest = static_cast<int>(count - 1);
  // F_GETFD fails with EBADF just when the number is free.
  if (::fcntl(highest, F_GETFD) != -1 || errno != EBADF) return;  // in use: the room is there
  const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (any < 0) return;
  if (highest > any) {
    // Takes the lowest free number from `highest` up, so unlike dup2 it cannot replace a
    // descriptor opened meanwhile. For a count of 2048 it asks for 2047 or above.
    const int placed = ::fcntl(any, F_DUPFD_CLOEXEC, highest);
    if (placed >= 0) ::close(placed);
  }
  ::close(any);
}

}  // namespace zembrant::base
