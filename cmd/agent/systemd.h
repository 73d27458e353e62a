#pragma once

#include <chrono>
#include <string>

#include "pkg/common/base/result.h"

namespace zembrant::agent {

// Service control through systemd's D-Bus API on the system bus (the bus
// named by DBUS_SYSTEM_BUS_ADDRESS when set). Every call opens its own bus
// connection and closes it before returning: nothing is kept between calls,
// and calls may run in several threads at once.

enum class ServiceAction { kStart, kStop, kRestart };

struct UnitStatus {
  std::string load_state;
  std::string active_state;
  std::string sub_state;
};

struct ActionResult {
  bool changed = false;  // the unit's active state changed (a restart always does)
  std::string message;
};

// `unit` is a full unit name (see UnitName). Both wait at most until
// `deadline`. Errors are one line: "systemd is not available: ..." when
// there is no bus or no systemd on it, else what went wrong with the unit.
base::Result<UnitStatus> GetUnitStatus(const std::string& unit, std::chrono::steady_clock::time_point deadline);
base::Result<ActionResult> RunServiceAction(ServiceAction action, const std::string& unit,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace zembrant::agent
