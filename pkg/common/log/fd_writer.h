#pragma once

#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::log {

// Writes all of `data` to `fd` with write(2), resuming after EINTR and short
// writes (and waiting for a non-blocking descriptor to become writable).
base::Status WriteAll(int fd, std::string_view data);

}  // namespace zembrant::log
