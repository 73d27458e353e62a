/*
 * Keeps one process-wide flag that is set and never cleared, and classifies write errors by errno
 * value; an error without a code is not lost output.
 */
#include "pkg/common/log/lost_output.h"

#include <atomic>
#include <cerrno>

namespace zembrant::log {

namespace {
std::atomic<bool> output_lost{false};
}  // namespace

void NoteOutputLost() { output_lost.store(true, std::memory_order_release); }

bool OutputLost() { return output_lost.load(std::memory_order_acquire); }

bool IsLostOutput(const base::Error& error) {
  std::optional<uint64_t> code = error.Code();
  return code && (*code == EPIPE || *code == ENOSPC || *code == EBADF);
}

}  // namespace zembrant::log
