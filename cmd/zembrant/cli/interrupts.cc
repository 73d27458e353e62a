#include "cmd/zembrant/cli/interrupts.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "pkg/common/log/line_gate.h"
#include "pkg/common/log/log.h"

namespace zembrant::cli {
namespace {

sigset_t interruptSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int statusFor(int signal) { return 128 + signal; }

}  // namespace

Interrupts::Interrupts() {
  const sigset_t set = interruptSignals();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
  try {
    taker_ = std::thread([this] { take(); });
  } catch (const std::system_error&) {
    // No thread to take them: the signals keep their default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

Interrupts::~Interrupts() {
  if (!taker_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Blocked everywhere, the signal waits for the taker's sigwait, which
  // then finds it is stopping.
  pthread_kill(taker_.native_handle(), SIGINT);
  taker_.join();
}

void Interrupts::Claim(std::atomic<int>& first) {
  std::lock_guard lock(mu_);
  claimed_ = &first;
}

void Interrupts::Release() {
  std::lock_guard lock(mu_);
  claimed_ = nullptr;
}

void Interrupts::take() {
  const sigset_t set = interruptSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      if (claimed_ == nullptr) log::ExitBetweenLines(statusFor(signal));
      int first = 0;
      if (!claimed_->compare_exchange_strong(first, signal)) log::ExitBetweenLines(statusFor(first));
    }
    log::Default().Warn("Interrupted: no further hosts are contacted, waiting for the calls in flight "
                        "(interrupt again to stop at once)");
  }
}

}  // namespace zembrant::cli
