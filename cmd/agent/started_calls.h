#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "cmd/agent/audit.h"

namespace zembrant::agent {

// The calls that have started and not yet written their audit line, so
// that a stop which cannot wait for one any longer still writes its line.
// Thread-safe.
class StartedCalls {
 public:
  // A call began at `started`; `entry` is its line so far.
  uint64_t Begin(const AuditEntry& entry, std::chrono::steady_clock::time_point started);
  // The call is about to write its own line: false when the stop has
  // written it already.
  bool End(uint64_t id);
  // The lines of the calls still running (with their durations until
  // now); they no longer write their own.
  std::vector<AuditEntry> Abandon();
  size_t running() const;

 private:
  mutable std::mutex mu_;
  uint64_t next_ = 1;                       // guarded by mu_
  std::map<uint64_t, std::pair<AuditEntry, std::chrono::steady_clock::time_point>> running_;  // guarded by mu_
};

}  // namespace zembrant::agent
