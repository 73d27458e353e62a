#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>

namespace zembrant::agent {

// Admission of connections that have not completed their handshake, apart
// from the capacity of authenticated ones, so that a flood of connections
// that never authenticate cannot keep an operator out: from `begin` held
// connections on, a new one is dropped with `rate` percent, rising linearly
// to every one at `full`; one source address holds at most `per_source`.
// Thread-safe.
class StartupLimits {
 public:
  struct Config {
    int begin = 64;
    int rate = 30;  // percent
    int full = 256;
    int per_source = 16;
  };
  explicit StartupLimits(Config config, uint64_t seed = std::random_device{}());

  // Takes a place for a connection from `address` (without its port), or
  // says why there is none.
  std::optional<std::string> Admit(const std::string& address);
  // Gives back a place taken by Admit.
  void Release(const std::string& address);

  int held() const;

 private:
  const Config config_;
  mutable std::mutex mu_;
  int held_ = 0;                                  // guarded by mu_
  std::unordered_map<std::string, int> by_source_;  // guarded by mu_
  std::mt19937_64 random_;                        // guarded by mu_
};

// The address part of "ip:port" or "[ip]:port".
std::string AddressOf(const std::string& peer);

}  // namespace zembrant::agent
