#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "cmd/agent/audit.h"

namespace zembrant::agent {

// Audit lines of connections that ended before authorisation. Anyone who
// can reach the port can make such connections by the thousand, so their
// lines are bounded: per source address only the first few of an interval
// are written one by one, all of them together at most so many a second;
// the rest are summed per address and written at the end of the interval
// as "N handshakes failed from ADDRESS in the last 10 s: REASON".
// Calls of authenticated clients do not come here. Thread-safe.
class FailureSummary {
 public:
  using Clock = std::chrono::steady_clock;
  struct Config {
    std::chrono::seconds interval{10};
    int lines_per_address = 5;   // written one by one per interval
    int lines_per_second = 20;   // of every address together
    size_t max_summaries = 64;   // lines per interval; the rest are folded into one
  };
  explicit FailureSummary(AuditLog* log, Config config);
  explicit FailureSummary(AuditLog* log) : FailureSummary(log, Config()) {}

  // A connection from `address` ended before authorisation.
  void Note(const AuditEntry& entry, const std::string& address, Clock::time_point now);
  // Writes the sums of the interval that began at the last flush.
  void Flush(Clock::time_point now);

  std::chrono::seconds interval() const { return config_.interval; }

 private:
  struct Sum {
    uint64_t written = 0;  // lines written one by one this interval
    uint64_t summed = 0;   // not written, counted
    std::string reason;    // of the last one summed
  };

  AuditLog* const log_;
  const Config config_;
  std::mutex mu_;
  Clock::time_point interval_start_;  // guarded by mu_
  bool started_ = false;              // guarded by mu_
  int64_t second_ = -1;               // guarded by mu_
  int lines_this_second_ = 0;         // guarded by mu_
  std::map<std::string, Sum> sums_;   // guarded by mu_
};

// The line of a sum: "N handshakes failed from ADDRESS in the last S s: REASON".
std::string FailureSumText(uint64_t count, const std::string& address, std::chrono::seconds over,
                           const std::string& reason);

}  // namespace zembrant::agent
