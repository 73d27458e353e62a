#pragma once

#include <string>

#include "tools/netns/netns.h"

namespace zembrant::tlstest {

// The process's private network namespace (netns::EnterPrivateNetworkOnce)
// as the TLS tests ask for it: false, with the reason, when the system does
// not allow one and the caller should skip.
inline bool EnterPrivateNetwork(std::string* why) {
  base::Status entered = netns::EnterPrivateNetworkOnce();
  if (!entered && why != nullptr) *why = entered.error().Text();
  return static_cast<bool>(entered);
}

}  // namespace zembrant::tlstest
