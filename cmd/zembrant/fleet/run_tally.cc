/*
 * Gathers host outcomes under one mutex and turns them into summary log lines. Add files a success
 * under its state and a failure under its error text with addresses folded out, so that one fault
 * met on many hosts becomes one entry. LogSummary reads the same maps and times under the same
 * lock, so it covers only the outcomes added before it. The done and ok counters are atomics
 * changed outside the lock, so reading progress never waits for it.
 */
#include "cmd/zembrant/fleet/run_tally.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace zembrant::fleet {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a dotted-quad IPv4 address at the start of `text`, with a
// ":port" after it; 0 when there is none.
size_t ipv4Length(std::string_view text) {
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return 0;
      ++i;
    }
    size_t digits = 0;
    while (i < text.size() && isDigit(text[i]) && digits < 3) ++i, ++digits;
    if (digits == 0) return 0;
  }
  if (i < text.size() && isDigit(text[i])) return 0;
  if (i + 1 < text.size() && text[i] == '.' && isDigit(text[i + 1])) return 0;
  if (i + 1 < text.size() && text[i] == ':' && isDigit(text[i + 1])) {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  return i;
}

}  // namespace

std::string FoldAddresses(std::string_view text, std::string_view address) {
  constexpr std::string_view kPlaceholder = "ADDRESS";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A match may not begin inside a longer number; otherwise 1234.5.6.7 would be folded from its
    // second digit.
    bool boundary = i == 0 || (!isDigit(text[i - 1]) && text[i - 1] != '.');
    // An empty address would match everywhere and advance `i` by 0, so the loop would not end.
    if (boundary && !address.empty() && text.substr(i).starts_with(address)) {
      out += kPlaceholder;
      i += address.size();
      if (i + 1 < text.size() && text[i] == ':' && isDigit(text[i + 1])) {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
      }
      continue;
    }
    if (size_t n = boundary ? ipv4Length(text.substr(i)) : 0; n > 0) {
      out += kPlaceholder;
      i += n;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string FormatSeconds(std::chrono::steady_clock::duration duration) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  if (ms < 0) ms = 0;
  return fmt::format("{}.{:03}s", ms / 1000, ms % 1000);
}

std::chrono::steady_clock::duration Percentile(std::vector<std::chrono::steady_clock::duration>& times, int p) {
  // For 10 times, p = 99 gives (990 + 99) / 100 = 10, the last one, and p = 50 gives 599 / 100 =
  // 5, index 4.
  size_t rank = (times.size() * static_cast<size_t>(p) + 99) / 100;  // 1-based, rounded up
  size_t index = rank == 0 ? 0 : rank - 1;
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(index), times.end());
  return times[index];
}

void RunTally::Add(const HostOutcome& outcome) {
  {
    std::lock_guard lock(mu_);
    times_.push_back(outcome.duration);
    // Starting from -1, even a first duration of 0 names a host; on a tie the earlier host stays.
    if (outcome.duration > slowest_) {
      slowest_ = outcome.duration;
      slowest_host_ = outcome.host;
    }
    if (outcome.ok) {
      ++states_[outcome.state];
    } else {
      Failure& failure = failures_[FoldAddresses(outcome.error, outcome.address)];
      ++failure.count;
      if (failure.hosts.size() < kHostsPerFailure) failure.hosts.push_back(outcome.host);
    }
  }
  if (outcome.ok) ok_.fetch_add(1, std::memory_order_relaxed);
  done_.fetch_add(1, std::memory_order_relaxed);
}

void RunTally::LogSummary(const log::Entry& logger, std::chrono::steady_clock::duration elapsed,
                          size_t contacted) const {
  std::lock_guard lock(mu_);
  // A host whose task was contacted but never reported (it ended by an
  // exception the pool caught) did not succeed either.
  contacted = std::min(contacted, hosts_);
  // Capped so that the subtraction below cannot wrap: 10 hosts, 8 contacted and 6 ok give 2 failed
  // and 2 not contacted.
  size_t ok_hosts = std::min(ok(), contacted);
  // Counts are numbers in JSON; their text form is their digits.
  auto number = [](size_t n) { return log::Value::Number(static_cast<int64_t>(n)); };
  log::Fields counts{
      {"hosts", number(hosts_)},
      {"ok", number(ok_hosts)},
      {"failed", number(contacted - ok_hosts)},
      {"elapsed", FormatSeconds(elapsed)},
  };
  if (contacted < hosts_) counts.insert_or_assign("not_contacted", number(hosts_ - contacted));
  // Set to 0 first so that these states are logged even when no host reported them.
  for (const char* state : {"UNKNOWN", "CHANGED", "UNCHANGED"}) counts.insert_or_assign(state, number(0));
  for (const auto& [state, count] : states_) counts.insert_or_assign(state, number(count));
  if (!slowest_host_.empty()) {
    counts.insert_or_assign("slowest", slowest_host_);
    counts.insert_or_assign("slowest-time", FormatSeconds(slowest_));
  }
  if (!times_.empty()) {
    std::vector<std::chrono::steady_clock::duration> times = times_;
    for (int p : {50, 90, 99}) counts.insert_or_assign(fmt::format("p{}", p), FormatSeconds(Percentile(times, p)));
  }
  logger.WithFields(std::move(counts)).Info("Summary");

  std::vector<std::pair<std::string, const Failure*>> order;
  // These pointers into the map are used until the method ends, so mu_ has to stay held while the
  // lines are logged.
  for (const auto& [text, failure] : failures_) order.emplace_back(text, &failure);
  // Equal counts keep the map's order, by error text.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second->count > b.second->count; });
  for (const auto& [text, failure] : order) {
    std::string hosts;
    for (const std::string& host : failure->hosts) hosts += (hosts.empty() ? "" : ",") + host;
    logger
        .WithFields({{"error", text}, {"count", log::Value::Number(static_cast<int64_t>(failure->count))}, {"hosts", hosts}})
        .Error("Hosts failed");
  }
}

}  // namespace zembrant::fleet
