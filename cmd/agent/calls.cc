#include "cmd/agent/calls.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "cmd/agent/command_precheck.h"
#include "cmd/agent/unit_name.h"
#include "pkg/common/base/text.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

namespace zembrant::agent {
namespace {

namespace pp = ::zembrant::portal;
using Clock = std::chrono::steady_clock;

class Real final : public Host {
 public:
  CommandOutcome Run(const std::string& name, const std::vector<std::string>& args,
                     const CommandLimits& limits) override {
    return RunCommandLine(name, args, limits);
  }
  base::Result<UnitStatus> Status(const std::string& unit, Clock::time_point deadline) override {
    return GetUnitStatus(unit, deadline);
  }
  base::Result<ActionResult> Act(ServiceAction action, const std::string& unit, Clock::time_point deadline) override {
    return RunServiceAction(action, unit, deadline);
  }
  base::Result<std::vector<double>> LoadAverages() override {
    double load[3];
    if (::getloadavg(load, 3) != 3) return base::Fail("the load averages cannot be read");
    return std::vector<double>(load, load + 3);
  }
};

CallResult refuse(CallResult r, std::string error, std::string outcome) {
  r.ok = false;
  r.error = std::move(error);
  r.outcome = std::move(outcome);
  return r;
}

template <typename Message>
CallResult answer(CallResult r, const Message& message, std::string outcome) {
  auto bytes = pp::kPortalEncoding.Marshal(message);
  if (!bytes) return refuse(std::move(r), "cannot encode the answer: " + bytes.error().Text(), "error: encoding");
  r.ok = true;
  r.response = std::move(*bytes);
  r.outcome = std::move(outcome);
  return r;
}

std::string trimNewline(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  if (s.ends_with('\r')) s.pop_back();
  return s;
}

// A tail may begin inside a character: skip to the next character start.
std::string_view fromCharacterStart(std::string_view s) {
  size_t skip = 0;
  while (skip < s.size() && skip < 3 && (static_cast<unsigned char>(s[skip]) & 0xC0) == 0x80) ++skip;
  return s.substr(skip);
}

std::string seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// A request that does not decode is audited as such, not as an empty field.
constexpr const char* kUndecodable = "<undecodable>";
// Each text of a request summary is cut to this many bytes, and the
// argument list as a whole to kMaxArgumentList (audit lines are bounded).
constexpr size_t kMaxSummaryPart = 256;
constexpr size_t kMaxArgumentList = 2048;

std::string commandSummary(const std::string& name, const std::vector<std::string>& args, bool with_arguments) {
  std::string summary = QuoteCut(name, kMaxSummaryPart);
  if (!with_arguments) return summary + fmt::format(" args={}", args.size());
  std::string list;
  size_t shown = 0;
  for (const std::string& a : args) {
    if (list.size() > kMaxArgumentList) break;
    list += (list.empty() ? "" : ",") + QuoteCut(a, kMaxSummaryPart);
    ++shown;
  }
  if (shown < args.size()) list += fmt::format(",...({} more arguments)", args.size() - shown);
  return summary + " args=[" + list + "]";
}

std::string signalName(int sig) {
  const char* text = ::sigabbrev_np(sig);
  return text != nullptr ? fmt::format("SIG{}", text) : fmt::format("signal {}", sig);
}

// The method's name when `path` is one of this service's, else "-".
std::string knownMethod(std::string_view path) {
  for (std::string_view known : {pp::kRunCommandPath, pp::kServiceStartPath, pp::kServiceStopPath,
                                 pp::kServiceRestartPath, pp::kServiceStatusPath, pp::kCPUusagePath}) {
    if (path == known) return std::string(path.substr(path.rfind('/') + 1));
  }
  return "-";
}

// `text` made valid UTF-8 (see ValidUtf8), cut at a character so that it
// stays within `max` bytes; `rest` is set to the input bytes left out.
std::string validUtf8Within(std::string_view text, size_t max, size_t& rest) {
  std::string out;
  out.reserve(std::min(text.size(), max));
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    bool invalid = r.rune == base::kRuneError && r.width == 1;
    size_t width = invalid ? 3 : r.width;
    if (out.size() + width > max) break;
    if (invalid) {
      base::AppendUtf8(out, base::kRuneError);
    } else {
      out.append(text.substr(0, r.width));
    }
    text.remove_prefix(r.width);
  }
  rest = text.size();
  return out;
}

}  // namespace

Host& RealHost() {
  static Real host;
  return host;
}

std::string ValidUtf8(std::string_view text) {
  if (base::IsValidUtf8(text)) return std::string(text);
  size_t rest = 0;
  return validUtf8Within(text, 3 * text.size(), rest);
}

std::string CommandMessage(const CommandOutcome& outcome, size_t max_bytes) {
  size_t rest = 0;
  std::string message = validUtf8Within(trimNewline(outcome.output), max_bytes, rest);
  if (size_t dropped = outcome.dropped + rest; dropped > 0) {
    message += fmt::format("\n[output truncated: {} more bytes not shown]", dropped);
  }
  return message;
}

CallResult Calls::Handle(std::string_view path, std::string_view request, CommandCut* cut) const {
  // Fail closed: a call whose audit line may never be written is not run.
  if (audit_ != nullptr && !audit_->Accepting()) {
    CallResult r;
    r.method = knownMethod(path);
    r.summary = "-";
    return refuse(std::move(r), "the agent's audit log cannot be written; no call runs until it can",
                  "refused: audit log blocked");
  }
  if (path == pp::kRunCommandPath) return runCommand(request, cut);
  if (path == pp::kServiceStartPath || path == pp::kServiceStopPath || path == pp::kServiceRestartPath ||
      path == pp::kServiceStatusPath) {
    return service(path.substr(path.rfind('/') + 1), request);
  }
  if (path == pp::kCPUusagePath) return cpuUsage(request);
  CallResult r;
  r.method = "-";
  r.summary = QuoteCut(path, 200);
  return refuse(std::move(r), "unknown method " + ValidUtf8(path.substr(0, 200)), "refused: unknown method");
}

CallResult Calls::runCommand(std::string_view request, CommandCut* cut) const {
  CallResult r;
  r.method = "RunCommand";
  if (auto settled = CheckCommandBeforeDecoding(request, options_)) return *settled;
  pp::CommandRequest req;
  if (auto s = pp::kPortalEncoding.Unmarshal(request, req); !s) {
    r.summary = kUndecodable;
    return refuse(std::move(r), "bad request: " + s.error().Text(), "refused: bad request");
  }
  const std::string& name = req.name();
  std::vector<std::string> args(req.args().begin(), req.args().end());
  r.summary = commandSummary(name, args, options_.audit_arguments);
  if (name.empty()) return refuse(std::move(r), "no command given", "refused: no command");
  if (name.find('\0') != std::string::npos ||
      std::any_of(args.begin(), args.end(), [](const std::string& a) { return a.find('\0') != std::string::npos; })) {
    return refuse(std::move(r), "a command or argument holds a NUL byte", "refused: NUL byte");
  }
  if (!options_.allowed_commands.empty() &&
      std::find(options_.allowed_commands.begin(), options_.allowed_commands.end(), name) ==
          options_.allowed_commands.end()) {
    return refuse(std::move(r), fmt::format("command {} is not allowed on this host", base::Quote(name)),
                  "refused: command not allowed");
  }
  CommandLimits limits;
  limits.timeout = options_.call_timeout;
  limits.max_output = options_.max_output;
  limits.cut = cut;
  r.ran = true;
  CommandOutcome outcome = host_.Run(name, args, limits);
  std::string tail = ValidUtf8(trimNewline(std::string(fromCharacterStart(outcome.tail))));
  auto withTail = [&](std::string text) { return tail.empty() ? text : text + ": " + tail; };
  using End = CommandOutcome::End;
  switch (outcome.end) {
    case End::kCut:
      r.cut = true;
      return refuse(std::move(r), withTail(fmt::format("command {} was cut short: {}", base::Quote(name), outcome.error)),
                    "interrupted: " + outcome.error);
    case End::kNotStarted:
      return refuse(std::move(r), fmt::format("command {} could not be started: {}", base::Quote(name), outcome.error),
                    "error: not started: " + outcome.error);
    case End::kTimedOut:
      return refuse(std::move(r),
                    withTail(fmt::format("command {} did not finish within {} and was killed", base::Quote(name),
                                         seconds(options_.call_timeout))),
                    "error: timed out");
    case End::kSignalled:
      return refuse(std::move(r),
                    withTail(fmt::format("command {} was killed by {}", base::Quote(name), signalName(outcome.code))),
                    "error: " + signalName(outcome.code));
    case End::kExited:
      if (outcome.code != 0) {
        return refuse(std::move(r),
                      withTail(fmt::format("command {} exited with status {}", base::Quote(name), outcome.code)),
                      fmt::format("error: exit status {}", outcome.code));
      }
      break;
  }
  pp::CommandResponse response;
  response.set_state(pp::CHANGED);
  response.set_message(CommandMessage(outcome, options_.max_output));
  return answer(std::move(r), response, "CHANGED");
}

CallResult Calls::service(std::string_view method, std::string_view request) const {
  CallResult r;
  r.method = std::string(method);
  pp::ServiceRequest req;
  if (auto s = pp::kPortalEncoding.Unmarshal(request, req); !s) {
    r.summary = kUndecodable;
    return refuse(std::move(r), "bad request: " + s.error().Text(), "refused: bad request");
  }
  r.summary = QuoteCut(req.name(), kMaxSummaryPart);
  auto unit = UnitName(req.name());
  if (!unit) return refuse(std::move(r), unit.error().Text(), "refused: invalid unit name");
  if (!ServiceAllowed(*unit, options_.allowed_services)) {
    std::string why = options_.allowed_services.empty() ? " (only .service units unless allowed-services names it)" : "";
    return refuse(std::move(r), fmt::format("unit {} is not allowed on this host{}", *unit, why),
                  "refused: unit not allowed");
  }
  if (method == "ServiceStop" && *unit == kAgentUnit) {
    return refuse(std::move(r),
                  fmt::format("{} is this agent: stopping it would refuse every later call; stop it on the host", *unit),
                  "refused: stopping the agent");
  }
  const Clock::time_point deadline = Clock::now() + options_.call_timeout;
  r.ran = true;
  if (method == "ServiceStatus") {
    auto status = host_.Status(*unit, deadline);
    if (!status) return refuse(std::move(r), status.error().Text(), "error: " + status.error().Text());
    pp::ServiceStatusResponse response;
    response.set_state(pp::UNCHANGED);
    response.set_loadstate(ValidUtf8(status->load_state));
    response.set_activestate(ValidUtf8(status->active_state));
    response.set_substate(ValidUtf8(status->sub_state));
    return answer(std::move(r), response,
                  fmt::format("UNCHANGED {}/{}/{}", status->load_state, status->active_state, status->sub_state));
  }
  ServiceAction action = method == "ServiceStart"  ? ServiceAction::kStart
                         : method == "ServiceStop" ? ServiceAction::kStop
                                                   : ServiceAction::kRestart;
  auto result = host_.Act(action, *unit, deadline);
  if (!result) return refuse(std::move(r), result.error().Text(), "error: " + result.error().Text());
  pp::ServiceResponse response;
  response.set_state(result->changed ? pp::CHANGED : pp::UNCHANGED);
  response.set_message(ValidUtf8(result->message));
  return answer(std::move(r), response, result->changed ? "CHANGED" : "UNCHANGED");
}

CallResult Calls::cpuUsage(std::string_view request) const {
  CallResult r;
  r.method = "CPUusage";
  r.summary = "-";
  pp::CPUusageRequest req;
  if (auto s = pp::kPortalEncoding.Unmarshal(request, req); !s) {
    r.summary = kUndecodable;
    return refuse(std::move(r), "bad request: " + s.error().Text(), "refused: bad request");
  }
  r.ran = true;
  auto load = host_.LoadAverages();
  if (!load || load->size() != 3) {
    return refuse(std::move(r), load ? "the load averages cannot be read" : load.error().Text(), "error: loadavg");
  }
  // The schema's fields are whole numbers: the averages go in hundredths
  // (a load of 1.25 is 125), as precise as /proc/loadavg itself.
  auto hundredths = [](double v) {
    double h = std::round(v * 100);
    return static_cast<int32_t>(std::clamp(h, 0.0, 2147483647.0));
  };
  pp::CPUusageResponse response;
  response.set_loadavg1(hundredths((*load)[0]));
  response.set_loadavg5(hundredths((*load)[1]));
  response.set_loadavg15(hundredths((*load)[2]));
  return answer(std::move(r), response, "OK");
}

}  // namespace zembrant::agent
