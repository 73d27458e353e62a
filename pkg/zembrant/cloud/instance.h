#pragma once

#include <map>
#include <string>

namespace zembrant::cloud {

// One server of the fleet, as the inventory lists it. A plain value: lists
// of instances are sequences of values and every consumer owns its copy.
struct Instance {
  std::string PublicAddress;   // natIP of the first access config of the first interface
  std::string PrivateAddress;  // networkIP of the first interface
  std::string Name;
  std::map<std::string, std::string> Labels;

  // PrivateAddress when `use_private` is true, PublicAddress otherwise.
  const std::string& GetAddress(bool use_private) const {
    return use_private ? PrivateAddress : PublicAddress;
  }

  friend bool operator==(const Instance&, const Instance&) = default;
};

}  // namespace zembrant::cloud
