#include "cmd/zembrant/cli/stop_gate.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "pkg/common/log/line_gate.h"
#include "pkg/common/log/log.h"

namespace zembrant::cli {
namespace {

enum class Phase { kPreparing, kFanningOut };

struct State {
  std::mutex mu;  // orders the phase change against an interrupt
  Phase phase = Phase::kPreparing;
  std::atomic<int> signal{0};  // the first interrupt's number, 0 for none
  std::atomic<size_t> started{0};
};

State& state() {
  // Never destroyed: the signal thread outlives main.
  static State* s = new State();
  return *s;
}

int statusFor(int signal) { return 128 + signal; }

void takeSignals(sigset_t set) {
  State& s = state();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    {
      std::lock_guard lock(s.mu);
      if (s.phase == Phase::kPreparing) log::ExitBetweenLines(statusFor(signal));
      int first = 0;
      if (!s.signal.compare_exchange_strong(first, signal)) log::ExitBetweenLines(statusFor(first));
    }
    log::Default().Warn("Interrupted: no further hosts are contacted, waiting for the calls in flight "
                        "(interrupt again to stop at once)");
  }
}

}  // namespace

void HandleInterrupts() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    std::thread taker(takeSignals, set);
    taker.detach();
  } catch (const std::system_error&) {
    // No thread to take them: the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

bool EnterFanOut() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.signal.load() != 0) return false;
  s.phase = Phase::kFanningOut;
  return true;
}

bool StopRequested() { return state().signal.load() != 0 || log::Default().output_lost(); }

bool StartHostTask() {
  if (StopRequested()) return false;
  state().started.fetch_add(1, std::memory_order_relaxed);
  return true;
}

size_t HostTasksStarted() { return state().started.load(); }

void ReportStoppedFanOut(size_t hosts) {
  size_t started = state().started.load();
  if (!StopRequested() || started >= hosts) return;
  log::Default()
      .WithFields({{"contacted", std::to_string(started)}, {"not_contacted", std::to_string(hosts - started)}})
      .Warn("Stopped before every host was contacted");
}

int StopExitStatus() {
  if (int signal = state().signal.load(); signal != 0) return statusFor(signal);
  return log::Default().output_lost() ? 1 : 0;
}

}  // namespace zembrant::cli
