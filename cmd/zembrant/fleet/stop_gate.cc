/*
 * Lets host tasks start until an interrupt is recorded or log output is lost, counting those let
 * through so that the shortfall can be reported.
 */
#include "cmd/zembrant/fleet/stop_gate.h"

#include <string>

#include "pkg/common/log/log.h"

namespace zembrant::fleet {

bool StopGate::StopRequested() const { return signal_.load() != 0 || log::Default().output_lost(); }

bool StopGate::StartHostTask() {
  if (StopRequested()) return false;
  started_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void StopGate::ReportStopped(size_t hosts) const {
  size_t started = started_.load();
  // A stop that came after the last host had started left nothing out.
  if (!StopRequested() || started >= hosts) return;
  log::Default()
      .WithFields({{"contacted", std::to_string(started)}, {"not_contacted", std::to_string(hosts - started)}})
      .Warn("Stopped before every host was contacted");
}

}  // namespace zembrant::fleet
