#include "pkg/common/log/line_gate.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zembrant::log {
namespace {

// Never destroyed: lines may be written while the process exits.
struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  int writers = 0;
  bool closing = false;
};

Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

constexpr auto kStuckWriterWait = std::chrono::seconds(1);

}  // namespace

LineWriting::LineWriting() {
  Gate& g = gate();
  std::unique_lock lock(g.mu);
  if (g.closing) {
    lock.unlock();
    // The process is about to end: this line must not begin.
    for (;;) ::pause();
  }
  ++g.writers;
}

LineWriting::~LineWriting() {
  Gate& g = gate();
  std::lock_guard lock(g.mu);
  if (--g.writers == 0 && g.closing) g.idle.notify_all();
}

void ExitBetweenLines(int status) {
  Gate& g = gate();
  {
    std::unique_lock lock(g.mu);
    g.closing = true;
    g.idle.wait_for(lock, kStuckWriterWait, [&] { return g.writers == 0; });
  }
  ::_exit(status);
}

}  // namespace zembrant::log
