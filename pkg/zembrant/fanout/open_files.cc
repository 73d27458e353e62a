#include "pkg/zembrant/fanout/open_files.h"

#include <dirent.h>

namespace zembrant::fanout {
namespace {

constexpr uint64_t kMargin = 32;

uint64_t openNow() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return kMargin;
  uint64_t count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;  // counts ".", ".." and the directory's own descriptor: a small overestimate
}

}  // namespace

uint64_t OpenFilesNeeded(size_t connections) { return connections + openNow() + kMargin; }

}  // namespace zembrant::fanout
