#pragma once

// A host for tests and fuzzing: commands echo their words, services follow
// a small table, and nothing on the machine is touched.
#include <atomic>
#include <string>
#include <vector>

#include "cmd/agent/calls.h"

namespace zembrant::agent {

class FakeHost : public Host {
 public:
  CommandOutcome Run(const std::string& name, const std::vector<std::string>& args, const CommandLimits&) override {
    ++runs;
    CommandOutcome out;
    if (name == "fail") {
      out.code = 3;
      out.output = out.tail = "it broke\n";
      return out;
    }
    out.output = name;
    for (const std::string& a : args) out.output += " " + a;
    out.output += "\n";
    out.tail = out.output;
    return out;
  }
  base::Result<UnitStatus> Status(const std::string& unit, std::chrono::steady_clock::time_point) override {
    if (unit == "gone.service") return base::Fail("systemd is not available: it is not on the system bus");
    return UnitStatus{"loaded", "active", "running"};
  }
  base::Result<ActionResult> Act(ServiceAction action, const std::string& unit,
                                 std::chrono::steady_clock::time_point) override {
    return ActionResult{action != ServiceAction::kStart, unit + " acted"};
  }
  base::Result<std::vector<double>> LoadAverages() override { return std::vector<double>{0.5, 1.25, 2}; }

  std::atomic<int> runs{0};
};

}  // namespace zembrant::agent
