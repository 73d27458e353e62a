#pragma once

#include <string_view>

#include "pkg/common/base/result.h"

namespace zembrant::log {

// Writes all of `data` to `fd` with write(2), resuming after EINTR and short
// writes (and waiting for a non-blocking descriptor to become writable).
// A failure carries errno as its code.
base::Status WriteAll(int fd, std::string_view data);

// True for a write failure that every later write will share: the reader
// is gone (EPIPE), the disk is full (ENOSPC) or there is no such descriptor
// (EBADF).
bool IsLostOutput(const base::Error& error);

// Records that the log output is lost for good and writes "error logging: "
// and the error's text to standard error, the first time only: one report,
// however many lines are lost after it.
void ReportLostOutput(const base::Error& error);
// True once ReportLostOutput was called.
bool OutputLost();

}  // namespace zembrant::log
