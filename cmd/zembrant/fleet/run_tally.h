#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zembrant/fleet/host_task.h"
#include "pkg/common/log/log.h"

namespace zembrant::fleet {

// The outcomes of one fleet command's hosts as they finish: counts for the
// progress line, and what the summary reports. Add is called from many host
// tasks at once; the counts may be read at any time from any thread.
class RunTally {
 public:
  explicit RunTally(size_t hosts) : hosts_(hosts) {}

  void Add(const HostOutcome& outcome);

  size_t hosts() const { return hosts_; }
  size_t done() const { return done_.load(std::memory_order_relaxed); }
  size_t ok() const { return ok_.load(std::memory_order_relaxed); }
  // Hosts that finished without success.
  size_t failed() const { return done() - ok(); }

  // Once every task has ended: one info line with the counts ("hosts", "ok",
  // "failed", one per state name; numbers in JSON), the elapsed time, the
  // slowest host and the hosts' times at the 50th, 90th and 99th percentile,
  // then one error line per distinct failure, most frequent first.
  // `contacted` is how many of the hosts were contacted: fewer when the run
  // was stopped, and then the rest are counted as "not_contacted", not as
  // failed.
  void LogSummary(const log::Entry& logger, std::chrono::steady_clock::duration elapsed, size_t contacted) const;

 private:
  struct Failure {
    size_t count = 0;
    std::vector<std::string> hosts;  // the first few
  };

  const size_t hosts_;
  std::atomic<size_t> done_{0};
  std::atomic<size_t> ok_{0};

  mutable std::mutex mu_;
  std::map<std::string, size_t> states_;     // guarded by mu_
  std::map<std::string, Failure> failures_;  // by folded error text; guarded by mu_
  std::string slowest_host_;                 // guarded by mu_
  std::chrono::steady_clock::duration slowest_{-1};  // guarded by mu_
  std::vector<std::chrono::steady_clock::duration> times_;  // guarded by mu_
};

// The error text with every IPv4 address (and its port) and every
// occurrence of `address` replaced by "ADDRESS", so that one failure on many
// hosts reads the same.
std::string FoldAddresses(std::string_view text, std::string_view address);

// Seconds with millisecond precision: "2.046s".
std::string FormatSeconds(std::chrono::steady_clock::duration duration);

// The time at the p-th percentile of `times` by nearest rank (the least
// time that at least p % of them do not exceed); `times` is reordered and
// must not be empty.
std::chrono::steady_clock::duration Percentile(std::vector<std::chrono::steady_clock::duration>& times, int p);

// Host names shown per distinct failure.
inline constexpr size_t kHostsPerFailure = 3;

}  // namespace zembrant::fleet
