#include "cmd/agent/failure_summary.h"

#include <fmt/format.h>

namespace zembrant::agent {
namespace {

constexpr std::string_view kHandshakeFailed = "handshake failed: ";

std::string reasonOf(const std::string& outcome) {
  return outcome.starts_with(kHandshakeFailed) ? outcome.substr(kHandshakeFailed.size()) : outcome;
}

}  // namespace

std::string FailureSumText(uint64_t count, const std::string& address, std::chrono::seconds over,
                           const std::string& reason) {
  return fmt::format("{} handshake{} failed from {} in the last {} s: {}", count, count == 1 ? "" : "s", address,
                     over.count(), reason);
}

FailureSummary::FailureSummary(AuditLog* log, Config config) : log_(log), config_(config) {}

void FailureSummary::Note(const AuditEntry& entry, const std::string& address, Clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      interval_start_ = now;
    }
    int64_t second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    if (second != second_) {
      second_ = second;
      lines_this_second_ = 0;
    }
    Sum& sum = sums_[address];
    if (sum.written >= static_cast<uint64_t>(config_.lines_per_address) ||
        lines_this_second_ >= config_.lines_per_second) {
      ++sum.summed;
      sum.reason = reasonOf(entry.outcome);
      return;
    }
    ++sum.written;
    ++lines_this_second_;
  }
  if (log_ != nullptr) log_->Write(entry);
}

void FailureSummary::Flush(Clock::time_point now) {
  std::map<std::string, Sum> sums;
  Clock::time_point start;
  {
    std::lock_guard lock(mu_);
    sums.swap(sums_);
    start = started_ ? interval_start_ : now;
    interval_start_ = now;
  }
  auto over = std::chrono::ceil<std::chrono::seconds>(now - start);
  if (over.count() < 1) over = std::chrono::seconds(1);
  size_t lines = 0;
  uint64_t folded = 0, folded_addresses = 0;
  for (const auto& [address, sum] : sums) {
    if (sum.summed == 0) continue;
    if (lines >= config_.max_summaries) {
      folded += sum.summed;
      ++folded_addresses;
      continue;
    }
    ++lines;
    if (log_ != nullptr) {
      log_->Write({.peer = address, .outcome = FailureSumText(sum.summed, address, over, sum.reason)});
    }
  }
  if (folded > 0 && log_ != nullptr) {
    log_->Write({.outcome = fmt::format("{} handshake{} failed from {} other addresses in the last {} s", folded,
                                        folded == 1 ? "" : "s", folded_addresses, over.count())});
  }
}

}  // namespace zembrant::agent
