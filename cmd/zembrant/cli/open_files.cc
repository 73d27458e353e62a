/*
 * Reads and raises the process's limit on open descriptors, and estimates how many a number of
 * connections will take. The two public functions share no state, and comparing their results is
 * left to the caller.
 */
#include "cmd/zembrant/cli/open_files.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>

namespace zembrant::cli {
namespace {

constexpr uint64_t kMargin = 32;

uint64_t kernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t value = 0;
  if (in >> value && value > 0) return value;
  // 1,048,576, used when the file can't be read or holds zero.
  return 1 << 20;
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
  // Both limits come back as 0 when they can't be read.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? static_cast<rlim_t>(kernelCeiling()) : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised = limit;
    raised.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return {static_cast<uint64_t>(limit.rlim_cur), static_cast<uint64_t>(limit.rlim_max)};
}

// With 7 descriptors counted as open, 1000 connections need 1000 + 7 + 32 = 1039.
uint64_t OpenFilesNeeded(size_t connections) { return connections + openNow() + kMargin; }

}  // namespace zembrant::cli
