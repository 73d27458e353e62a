#pragma once

#include "pkg/common/base/result.h"

namespace zembrant::log {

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
