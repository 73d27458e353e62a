#include "pkg/zembrant/fanout/open_files.h"

#include <dirent.h>
#include <sys/resource.h>

#include <charconv>

#include "pkg/common/base/file_io.h"
#include "pkg/common/base/text.h"

namespace zembrant::fanout {
namespace {

constexpr uint64_t kMargin = 32;

// The kernel's ceiling on a process's open files: one decimal line.
uint64_t kernelCeiling() {
  constexpr size_t kMaxBytes = 32;
  constexpr uint64_t kUsual = 1 << 20;
  auto text = base::ReadFileBounded("/proc/sys/fs/nr_open", kMaxBytes);
  if (!text) return kUsual;
  std::string_view digits = base::TrimSpace(*text);
  uint64_t value = 0;
  std::from_chars_result parsed = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (parsed.ec != std::errc() || value == 0) return kUsual;
  return value;
}

uint64_t openNow() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return kMargin;
  uint64_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;  // counts ".", ".." and the directory's own descriptor: a small overestimate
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

uint64_t OpenFilesNeeded(size_t connections) { return connections + openNow() + kMargin; }

}  // namespace zembrant::fanout
