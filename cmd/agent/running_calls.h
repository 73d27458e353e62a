#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/agent/command_runner.h"

namespace zembrant::agent {

// The calls running at a time, for a stopping agent: it stops admitting
// new ones, waits for the running ones within their bound, then cuts what
// is left (killing the commands' process groups). Thread-safe.
class RunningCalls {
 public:
  // Registers the cut of a call about to run; false once the agent stops
  // admitting calls (the call must then be refused without running).
  bool Enter(CommandCut* cut);
  void Leave(CommandCut* cut);

  // Every later Enter fails.
  void StopAdmitting();
  // Cuts every registered call with `reason` ("agent stopping"): a running
  // command's process group is killed at once, one not started yet never
  // starts. Its result then has `cut` set.
  void CutAll(const std::string& reason);
  // True once no call is registered; false when `deadline` came first.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  size_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool admitting_ = true;           // guarded by mu_
  std::vector<CommandCut*> cuts_;   // guarded by mu_
};

}  // namespace zembrant::agent
