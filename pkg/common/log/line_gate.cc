#include "pkg/common/log/line_gate.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zembrant::log {
namespace {

// Lines being written, and whether the process is about to end. Both are
// sequentially consistent: a writer either sees `closing` and does not
// start, or ExitBetweenLines sees it among the writers and waits for it.
std::atomic<int> writers{0};
std::atomic<bool> closing{false};

constexpr auto kStuckWriterWait = std::chrono::seconds(1);

}  // namespace

LineWriting::LineWriting() {
  writers.fetch_add(1);
  if (closing.load()) {
    writers.fetch_sub(1);
    // The process is about to end: this line must not begin.
    for (;;) ::pause();
  }
}

LineWriting::~LineWriting() { writers.fetch_sub(1); }

void ExitBetweenLines(int status) {
  closing.store(true);
  auto give_up = std::chrono::steady_clock::now() + kStuckWriterWait;
  while (writers.load() > 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::_exit(status);
}

}  // namespace zembrant::log
