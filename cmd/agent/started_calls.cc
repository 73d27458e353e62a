#include "cmd/agent/started_calls.h"

namespace zembrant::agent {

uint64_t StartedCalls::Begin(const AuditEntry& entry, std::chrono::steady_clock::time_point started) {
  std::lock_guard lock(mu_);
  uint64_t id = next_++;
  running_.emplace(id, std::make_pair(entry, started));
  return id;
}

bool StartedCalls::End(uint64_t id) {
  std::lock_guard lock(mu_);
  return running_.erase(id) == 1;
}

std::vector<AuditEntry> StartedCalls::Abandon() {
  std::lock_guard lock(mu_);
  std::vector<AuditEntry> out;
  const auto now = std::chrono::steady_clock::now();
  for (auto& [id, call] : running_) {
    call.first.duration = now - call.second;
    out.push_back(std::move(call.first));
  }
  running_.clear();
  return out;
}

size_t StartedCalls::running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

}  // namespace zembrant::agent
