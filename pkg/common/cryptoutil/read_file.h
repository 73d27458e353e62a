#pragma once

#include <cstddef>
#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::cryptoutil {

// PEM files are small; a larger file is a mistake.
inline constexpr size_t kMaxPemFileSize = 16 << 20;

// The whole content of the regular file at `path`. Anything else (a named
// pipe, a device, a directory) is refused without blocking on it. Errors
// read like "open ca.crt: no such file or directory" or
// "read fifo: not a regular file".
base::Result<std::string> ReadFile(const std::string& path);

// The permission bits (such as 0644) of the file at `path` when its group
// or other users may read it; 0 when they may not or the file cannot be
// examined. Private keys should be readable by their owner alone.
unsigned ReadableByOthers(const std::string& path);

}  // namespace zembrant::cryptoutil
