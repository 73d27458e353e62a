#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "cmd/zembrant/fleet/action_call.h"
#include "cmd/zembrant/fleet/output_dir.h"
#include "pkg/common/base/result.h"
#include "pkg/common/log/log.h"
#include "pkg/common/pool/task.h"
#include "pkg/common/rpc/invoker.h"
#include "pkg/zembrant/cloud/instance.h"
#include "pkg/zembrant/fanout/connections.h"

namespace zembrant::fleet {

inline constexpr int kAgentPort = 1337;
inline constexpr std::chrono::seconds kCallDeadline{10};

using fanout::Dialer;

// What one host task came to, handed to the completion hook.
struct HostOutcome {
  std::string host;
  std::string address;
  bool ok = false;
  std::string state;  // on success: the state's name, or its number when it has none
  std::string error;  // on failure: the text of the host's error line
  std::chrono::steady_clock::duration duration{};  // from the task's start to its end
  int64_t state_number = 0;                        // on success
  std::string message;  // on success, when HostTaskInputs::keep_message: the agent's message
};

// What every host task of one command shares, read only.
struct HostTaskInputs {
  bool use_private = false;
  Dialer dial;
  const ActionCall* action = nullptr;
  log::Entry logger;  // the entry each host's fields are attached to
  std::chrono::steady_clock::duration call_deadline = kCallDeadline;
  // When set, called once at the very end of every host task, on the thread
  // the task ends on (report_on's, or a loop's: from many threads at once).
  std::function<void(const HostOutcome&)> on_done;
  // The hook needs the agent's message of a success (for --group).
  bool keep_message = false;
  // False: the host's line is not logged, its outcome only reaches the hook.
  bool log_lines = true;
  // When set, every host's answer is also written there; a host whose name
  // is not a safe file name is not contacted and gets an error line.
  const OutputDir* output_dir = nullptr;
  // Where the steps that may block run: the host's line (a terminal or a
  // pipe nobody reads holds it up), its file and the hook. Empty: where the
  // task is.
  pool::Executor report_on;
};

// Contacts one instance: chooses its address, dials it, makes the action's
// call under a fresh deadline, logs exactly one line carrying "host" and
// "address", then cancels the call context and closes the connection, in
// that order. A task: it waits for the dial and the call without holding a
// thread, going on where they end, and logs on report_on. An instance without the chosen address gets an error line and
// is not dialled. With an output directory, the answer (or the error text and
// a newline) is written to the host's file before the line is logged; a
// file that cannot be written turns the line into an error naming it.
pool::Task RunHostTask(cloud::Instance instance, const HostTaskInputs& inputs);

}  // namespace zembrant::fleet
