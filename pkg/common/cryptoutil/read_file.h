#pragma once

#include <cstddef>
#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::cryptoutil {

// PEM files are small; a larger "file" is a mistake such as /dev/zero.
inline constexpr size_t kMaxPemFileSize = 16 << 20;

// The whole content of the file at `path`. Errors read like
// "open ca.crt: no such file or directory".
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace zembrant::cryptoutil
