// Request messages as the call handling decodes them: the first byte picks
// the method, the rest is the message. A valid answer must decode as the
// method's response; a refusal must be valid UTF-8 (it travels as text).
// What the reading of a RunCommand request without decoding finds agrees
// with decoding: the same name and number of arguments.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/agent/audit.h"
#include "cmd/agent/calls.h"
#include "cmd/agent/command_precheck.h"
#include "cmd/agent/fake_host.h"
#include "cmd/agent/unit_name.h"
#include "pkg/common/base/text.h"
#include "proto/portal/encoding.h"
#include "proto/portal/messages.h"

namespace {

namespace agent = zembrant::agent;
namespace pp = zembrant::portal;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kPaths[] = {pp::kRunCommandPath,   pp::kServiceStartPath,  pp::kServiceStopPath,
                                       pp::kServiceRestartPath, pp::kServiceStatusPath, pp::kCPUusagePath};
  static agent::Options options = [] {
    agent::Options o;
    o.audit_arguments = true;
    o.max_output = 4096;  // small, so that the bound on the encoded answer is reached
    o.allowed_services = {"web-*", "*.target"};
    return o;
  }();
  static agent::FakeHost host;
  static agent::Calls calls(options, host);
  std::string_view request(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* path = kPaths[data[0] % 6];
  agent::CallResult r = calls.Handle(path, request);
  check(zembrant::base::IsValidUtf8(r.error));
  check(r.summary.find('\n') == std::string::npos);
  // Audit lines stay bounded whatever the request held.
  agent::AuditEntry entry{.client = std::string(request), .call = r.method, .request = r.summary, .outcome = r.outcome};
  std::string line = agent::AuditLog::Format(entry, {});
  check(line.size() < agent::kMaxAuditLine && line.find('\n') == std::string::npos);
  // The answer stays within the output bound once encoded (plus the note
  // and the message's framing).
  if (r.ok) check(r.response.size() <= options.max_output + 128);
  if (r.ok) {
    pp::CommandResponse any;  // every response shares the layout of fields 1 and 2 or fewer
    pp::CPUusageResponse load;
    pp::ServiceStatusResponse status;
    bool decodes = std::string(path) == pp::kCPUusagePath      ? bool(pp::kPortalEncoding.Unmarshal(r.response, load))
                   : std::string(path) == pp::kServiceStatusPath ? bool(pp::kPortalEncoding.Unmarshal(r.response, status))
                                                                : bool(pp::kPortalEncoding.Unmarshal(r.response, any));
    check(decodes);
  }
  pp::CommandRequest decoded;
  auto shape = agent::ScanCommandRequest(request);
  if (pp::kPortalEncoding.Unmarshal(request, decoded)) {
    check(shape.has_value());
    check(shape->name == decoded.name() && shape->args == static_cast<size_t>(decoded.args_size()));
  }
  // A command refused before decoding is refused after it too.
  static agent::Options only_echo = [] {
    agent::Options o;
    o.allowed_commands = {"echo"};
    return o;
  }();
  if (auto settled = agent::CheckCommandBeforeDecoding(request, only_echo)) {
    check(!settled->ok && !settled->error.empty() && zembrant::base::IsValidUtf8(settled->error));
  }
  // Unit names from raw bytes: accepted ones are plain and bounded, and a
  // pattern from them never lets a unit of another type through by default.
  auto unit = agent::UnitName(std::string(request));
  if (unit) {
    check(unit->size() <= 255 && unit->find('/') == std::string::npos);
    check(agent::ServiceAllowed(*unit, {}) == unit->ends_with(".service"));
    (void)agent::ServiceAllowed(*unit, {std::string(request)});
  }
  // Binary output: the message is valid UTF-8 within its bound.
  agent::CommandOutcome out;
  out.output = std::string(request);
  std::string message = agent::CommandMessage(out, 64);
  check(zembrant::base::IsValidUtf8(message) && message.size() <= 64 + 64);
  return 0;
}
