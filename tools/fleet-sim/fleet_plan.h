#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"

namespace zembrant::fleetsim {

// How the agent of one simulated host behaves.
enum class Behaviour {
  kNormal,    // answers at once
  kSlow,      // answers after the slow delay
  kFailing,   // answers every call with an error
  kSilent,    // accepts the call and never answers
  kRefusing,  // nothing listens: connecting is refused
  kDropping,  // SYNs to the agent port go unanswered: connecting hangs
  kStalling,  // TCP connects, but nothing ever answers the TLS handshake
  kScripted,  // its own agent simulator behaviour (HostPlan::agent)
};

struct HostPlan {
  int index = 0;
  std::string name;
  std::string public_address;  // empty: the instance has no external address
  std::string private_address;
  std::map<std::string, std::string> labels;
  Behaviour behaviour = Behaviour::kNormal;
  std::string agent;  // kScripted: the agent simulator behaviour text
};

struct FleetOptions {
  int hosts = 10;
  // Label key -> values; host i gets values[i % size].
  std::map<std::string, std::vector<std::string>> cycled_labels = {
      {"env", {"prod", "staging"}},
      {"tier", {"web", "db", "cache"}},
  };
  std::map<std::string, std::string> labels;  // on every host
  std::set<int> slow, failing, silent, refusing, dropping, stalling, without_public;
  std::map<int, std::string> scripted;  // host index -> agent simulator behaviour
};

// Host i (from 0) has public address 127.1.0.1 + i and private address
// 127.2.0.1 + i, counted across the octets; both distinct loopback hosts.
inline constexpr uint32_t kPublicBase = (127u << 24) | (1u << 16) | 1u;
inline constexpr uint32_t kPrivateBase = (127u << 24) | (2u << 16) | 1u;
inline constexpr int kMostHosts = 60000;
std::string FormatIPv4(uint32_t address);

// Host indexes such as "0,3,10-19"; every index below `hosts`.
base::Result<std::set<int>> ParseIndexList(std::string_view text, int hosts);

base::Result<std::vector<HostPlan>> PlanFleet(const FleetOptions& options);

// The inventory as the emulator loads it: a JSON array of instance objects
// as the Compute Engine API returns them, each with its zone.
std::string InventoryJSON(const std::vector<HostPlan>& plan);

}  // namespace zembrant::fleetsim
