#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/common/base/result.h"
#include "tools/fleet-sim/fleet.h"

namespace zembrant::fleetsim {

// fleet-sim's help screen.
std::string_view Usage();

// What fleet-sim's command line asks for.
struct FleetArgs {
  FleetPlan plan;  // all but bin_dir and report
  std::string record;  // the record file, if any (plan.record is set with it)
  bool netns = true;
  bool require_netns = false;
  bool help = false;  // nothing else was read
  std::vector<std::string> command;  // the words after "--"
};

// The words after the program name. A problem comes back as the text that
// fleet-sim shows above its help screen.
base::Result<FleetArgs> ParseFleetArgs(const std::vector<std::string>& words);

}  // namespace zembrant::fleetsim
