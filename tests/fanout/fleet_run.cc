#include "tests/fanout/fleet_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/support/files.h"
#include "tools/fleet-sim/fleet.h"
#include "tools/fleet-sim/fleet_args.h"
#include "tools/netns/netns.h"

namespace zembrant::fanouttest {
namespace {

// A file that can't be opened reads as empty; for the record this ends as a discarded parse, and
// `record` stays null.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string binDir() {
  const char* bin = std::getenv("ZEMBRANT_BIN");
  return bin != nullptr ? bin : "build/bin";
}

// The fleet and the tool, as fleet-sim would run them; what the fleet has
// to say goes to `notes` as fleet-sim would write it on standard error.
void runFleet(const FleetRunOptions& options, const std::string& dir, FleetRun& run, std::string& notes) {
  auto fail = [&](int status, const std::string& text) {
    run.status = status;
    notes += "fleet-sim: " + text + "\n";
  };
  std::vector<std::string> words = {"--quiet"};
  words.insert(words.end(), options.fleet.begin(), options.fleet.end());
  auto args = fleetsim::ParseFleetArgs(words);
  if (!args) return fail(2, args.error().Text());
  fleetsim::FleetPlan plan = std::move(args->plan);
  plan.record = true;
  plan.bin_dir = binDir();
  plan.report = [&notes](const std::string& text) { notes += "fleet-sim: " + text + "\n"; };
  if (auto hosts = fleetsim::PlanFleet(plan.hosts); !hosts) return fail(1, hosts.error().Text());
  if (options.own_network) {
    if (auto s = netns::EnterPrivateNetworkOnce(); !s) return fail(77, s.error().Text());
  }
  auto fleet = fleetsim::Fleet::Start(std::move(plan));
  if (!fleet) return fail(1, fleet.error().Text());

  fleetsim::Child::Launch tool;
  tool.argv = options.prefix;
  tool.argv.push_back(binDir() + "/zembrant");
  // The flag as well as the variable: a shell in between drops variables
  // whose names hold a dot. First, so that it never lands after a "--".
  if (options.json) tool.argv.push_back("--json");
  tool.argv.insert(tool.argv.end(), options.tool.begin(), options.tool.end());
  tool.env = options.env;
  tool.env["LOGGING.JSON"] = options.json ? "true" : "false";
  tool.stdout_path = options.stdout_path.empty() ? dir + "/out" : options.stdout_path;
  tool.stderr_path = options.stderr_path.empty() ? dir + "/err" : options.stderr_path;
  auto status = (*fleet)->Run(std::move(tool));
  if (!status) return fail(127, status.error().Text());
  run.status = *status;
  run.record = (*fleet)->Finish().ToJSON();
}

}  // namespace

std::map<std::string, nlohmann::json> FleetRun::HostLines() const {
  std::map<std::string, nlohmann::json> out;
  for (const auto& line : lines) {
    // A later line for the same host replaces the earlier one; HostLineCount is what reveals
    // duplicates.
    if (line.contains("fields") && line["fields"].contains("host")) out[line["fields"]["host"]] = line;
  }
  return out;
}

size_t FleetRun::HostLineCount() const {
  size_t n = 0;
  for (const auto& line : lines) n += line.contains("fields") && line["fields"].contains("host") ? 1 : 0;
  return n;
}

std::vector<nlohmann::json> FleetRun::ConnectionsTo(const std::string& address) const {
  std::vector<nlohmann::json> out;
  if (!record.contains("connections")) return out;
  for (const auto& c : record["connections"]) {
    if (c.value("address", "") == address) out.push_back(c);
  }
  return out;
}

FleetRun RunInFleet(const FleetRunOptions& options) {
  testsupport::TempDir temp("fanout_test");
  const std::string& dir = temp.path();

  FleetRun run;
  // The fleet's credentials file is written by the inventory emulator with
  // the process's mask; private, as a real one is, it draws no warning.
  ::umask(077);
  std::string notes;
  auto start = std::chrono::steady_clock::now();
  runFleet(options, dir, run, notes);
  run.wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  run.out = slurp(dir + "/out");
  run.err = slurp(dir + "/err") + notes;
  if (options.json) {
    std::stringstream ss(run.out);
    for (std::string line; std::getline(ss, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      run.lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
    }
  }
  return run;
}

std::string MaskCounter(std::string line) {
  // Four digits or more: "[0012]" and "[12345]" are masked, "[123]" is not.
  static const std::regex counter("\\[[0-9]{4,}\\]");
  return std::regex_replace(line, counter, "[NNNN]");
}

}  // namespace zembrant::fanouttest
