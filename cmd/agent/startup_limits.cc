#include "cmd/agent/startup_limits.h"

#include <fmt/format.h>

namespace zembrant::agent {

StartupLimits::StartupLimits(Config config, uint64_t seed) : config_(config), random_(seed) {}

std::optional<std::string> StartupLimits::Admit(const std::string& address) {
  std::lock_guard lock(mu_);
  int& mine = by_source_[address];
  if (mine >= config_.per_source) {
    if (mine == 0) by_source_.erase(address);
    return fmt::format("refused: {} connections from this address before their handshake", config_.per_source);
  }
  if (held_ >= config_.full) {
    if (mine == 0) by_source_.erase(address);
    return fmt::format("refused: {} connections before their handshake", held_);
  }
  if (held_ >= config_.begin) {
    // As a remote-shell server's start-up limit: the chance of a drop grows
    // from `rate` at the start mark to certainty at the full mark.
    double span = config_.full - config_.begin;
    double p = config_.rate / 100.0 + (1 - config_.rate / 100.0) * ((held_ - config_.begin) / (span > 0 ? span : 1));
    if (std::uniform_real_distribution<double>(0, 1)(random_) < p) {
      if (mine == 0) by_source_.erase(address);
      return fmt::format("refused: {} connections before their handshake (random early drop)", held_);
    }
  }
  ++mine;
  ++held_;
  return std::nullopt;
}

void StartupLimits::Release(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = by_source_.find(address);
  if (it != by_source_.end() && --it->second <= 0) by_source_.erase(it);
  --held_;
}

int StartupLimits::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::string AddressOf(const std::string& peer) {
  if (peer.starts_with('[')) {
    size_t end = peer.find(']');
    return end == std::string::npos ? peer : peer.substr(1, end - 1);
  }
  size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

}  // namespace zembrant::agent
