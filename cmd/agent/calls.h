#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/agent/audit.h"
#include "cmd/agent/command_runner.h"
#include "cmd/agent/options.h"
#include "cmd/agent/systemd.h"
#include "pkg/common/base/result.h"

namespace zembrant::agent {

// What the calls act on: the host's processes, systemd and its load.
// Tests and fuzzing put fakes in its place.
class Host {
 public:
  virtual ~Host() = default;
  virtual CommandOutcome Run(const std::string& name, const std::vector<std::string>& args,
                             const CommandLimits& limits) = 0;
  virtual base::Result<UnitStatus> Status(const std::string& unit, std::chrono::steady_clock::time_point deadline) = 0;
  virtual base::Result<ActionResult> Act(ServiceAction action, const std::string& unit,
                                         std::chrono::steady_clock::time_point deadline) = 0;
  // The 1-, 5- and 15-minute load averages.
  virtual base::Result<std::vector<double>> LoadAverages() = 0;
};

// The real host.
Host& RealHost();

// The answer to one call.
struct CallResult {
  bool ok = false;
  std::string response;  // the encoded response message, when ok
  std::string error;     // the text of the Error packet, when not ok
  // For the audit line: what was asked and how it ended, in short, with
  // nothing of the command's output.
  std::string method;
  std::string summary;
  std::string outcome;
  bool ran = false;  // the call acted on the host (its audit line must not be lost)
  bool cut = false;  // a command was started and cut short through its CommandCut
};

// Serves the calls of the portal.Portal service. Stateless apart from the
// options; shared by every connection. With an audit log, no call runs
// while that log cannot be written (fail closed).
class Calls {
 public:
  Calls(const Options& options, Host& host, const AuditLog* audit = nullptr)
      : options_(options), host_(host), audit_(audit) {}

  // `path` and `request` as they arrived in the Invoke and Message packets.
  // `cut`, when given, lets another thread end a running command (see
  // CommandCut); the result then has `cut` set and the outcome
  // "interrupted: REASON".
  CallResult Handle(std::string_view path, std::string_view request, CommandCut* cut = nullptr) const;

 private:
  CallResult runCommand(std::string_view request, CommandCut* cut) const;
  CallResult service(std::string_view method, std::string_view request) const;
  CallResult cpuUsage(std::string_view request) const;

  const Options& options_;
  Host& host_;
  const AuditLog* audit_;
};

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD
// (the messages are Protocol Buffers strings, which must be UTF-8).
std::string ValidUtf8(std::string_view text);

// The message of a successful command: its output without the one
// trailing line break, with a note when output was dropped. The output
// part is at most `max_bytes` once made valid UTF-8 (each invalid byte
// takes three), so that the answer stays within the client's packet
// limit; what does not fit counts as dropped.
std::string CommandMessage(const CommandOutcome& outcome, size_t max_bytes = kMaxOutputLimit);

// The name of this agent's own systemd unit, which a call may not stop.
inline constexpr const char* kAgentUnit = "zembrant-portal.service";

}  // namespace zembrant::agent
