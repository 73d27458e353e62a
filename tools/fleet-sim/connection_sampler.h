#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "pkg/common/base/result.h"

namespace zembrant::fleetsim {

// Counts, again and again, the TCP connections of this network namespace
// that clients hold open to `port` (connecting, established, or closed only
// by the far end), as the kernel sees them, and keeps the most seen at once.
// A sample never counts a connection the client has already closed, so the
// peak is never too high; a peak shorter than the sampling interval can be
// missed.
class ConnectionSampler {
 public:
  explicit ConnectionSampler(int port, std::chrono::microseconds interval = std::chrono::microseconds(1000))
      : port_(port), interval_(interval) {}
  ~ConnectionSampler() { Stop(); }

  base::Status Start();
  void Stop();
  int peak() const { return peak_.load(); }
  uint64_t samples() const { return samples_.load(); }

  // One count now.
  static base::Result<int> CountOpen(int port);

 private:
  const int port_;
  const std::chrono::microseconds interval_;
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::atomic<uint64_t> samples_{0};
  std::thread thread_;
};

}  // namespace zembrant::fleetsim
