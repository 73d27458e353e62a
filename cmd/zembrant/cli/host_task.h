#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/zembrant/cli/action_call.h"
#include "pkg/common/base/result.h"
#include "pkg/common/log/log.h"
#include "pkg/common/rpc/transport.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::cli {

inline constexpr int kAgentPort = 1337;
inline constexpr std::chrono::seconds kCallDeadline{10};

// Opens a connected, handshaken TLS stream to "address:port".
using Dialer = std::function<base::Result<std::unique_ptr<rpc::Transport>>(const std::string& target)>;

// What one host task came to, handed to the completion hook.
struct HostOutcome {
  std::string host;
  std::string address;
  bool ok = false;
  std::string state;  // on success: the state's name, or its number when it has none
  std::string error;  // on failure: the text of the host's error line
  std::chrono::steady_clock::duration duration{};  // from the task's start to its end
};

// What every host task of one command shares, read only.
struct HostTaskInputs {
  bool use_private = false;
  Dialer dial;
  const ActionCall* action = nullptr;
  log::Entry logger;  // the entry each host's fields are attached to
  std::chrono::steady_clock::duration call_deadline = kCallDeadline;
  // When set, called once at the very end of every host task, on the task's
  // own thread (so from many threads at once).
  std::function<void(const HostOutcome&)> on_done;
};

// Contacts one instance: chooses its address, dials it, makes the action's
// call under a fresh deadline, logs exactly one line carrying "host" and
// "address", then cancels the call context and closes the connection, in
// that order. An instance without the chosen address gets an error line and
// is not dialled.
void RunHostTask(const cloud::Instance& instance, const HostTaskInputs& inputs);

}  // namespace zembrant::cli
