#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/zembrant/fleet/fleet_action.h"
#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"

namespace zembrant::portal {
class PortalClient;
}

namespace zembrant::fleet {

// What a host logs when its call succeeded: the message and the response's
// state (its number, and its name or empty when the number has none).
struct HostSuccess {
  std::string message;
  int64_t state = 0;
  std::string state_name;
};

// The one remote call of a fleet command, made once per command before any
// host task starts and then only read, from every host task at once.
class ActionCall {
 public:
  // `run`: RunCommand with the first word as name and the others as args.
  // `words` is never empty (BuildWordList of at least one argument).
  static ActionCall RunCommand(std::vector<std::string> words);
  // A `service` subcommand: the operation and the positional arguments, of
  // which each host builds the service name.
  static ActionCall Service(ServiceOperation operation, std::vector<std::string> args);

  using Done = std::move_only_function<void(base::Result<HostSuccess>)>;
  // Builds this host's request and makes the call under `ctx`; `done` gets
  // what the host logs, on the thread that ends the call.
  void Call(portal::PortalClient& client, const std::shared_ptr<base::Context>& ctx, Done done) const;

 private:
  enum class Kind { kRun, kService };
  ActionCall(Kind kind, ServiceOperation operation, std::vector<std::string> inputs)
      : kind_(kind), operation_(operation), inputs_(std::move(inputs)) {}

  Kind kind_;
  ServiceOperation operation_;
  std::vector<std::string> inputs_;  // the word list, or the service arguments
};

}  // namespace zembrant::fleet
