#include "cmd/agent/running_calls.h"

#include <algorithm>

namespace zembrant::agent {

bool RunningCalls::Enter(CommandCut* cut) {
  std::lock_guard lock(mu_);
  if (!admitting_) return false;
  cuts_.push_back(cut);
  return true;
}

void RunningCalls::Leave(CommandCut* cut) {
  std::lock_guard lock(mu_);
  std::erase(cuts_, cut);
  if (cuts_.empty()) idle_.notify_all();
}

void RunningCalls::StopAdmitting() {
  std::lock_guard lock(mu_);
  admitting_ = false;
}

void RunningCalls::CutAll(const std::string& reason) {
  std::lock_guard lock(mu_);
  // Under the lock: a call cannot leave, and its cut go away, meanwhile.
  for (CommandCut* cut : cuts_) cut->Cut(reason);
}

bool RunningCalls::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return cuts_.empty(); });
}

size_t RunningCalls::Count() const {
  std::lock_guard lock(mu_);
  return cuts_.size();
}

}  // namespace zembrant::agent
