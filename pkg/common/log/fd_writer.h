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

// Marks the log output as lost for good, for the whole process. Whoever
// writes the one report of it (the logger, or the text handler, which never
// returns a failure) does so once per logger or handler.
void NoteOutputLost();
// True once NoteOutputLost was called.
bool OutputLost();

}  // namespace zembrant::log
