#include "tests/fanout/fleet_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tools/fleet-sim/child.h"

namespace zembrant::fanouttest {
namespace {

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

}  // namespace

std::map<std::string, nlohmann::json> FleetRun::HostLines() const {
  std::map<std::string, nlohmann::json> out;
  for (const auto& line : lines) {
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
  char dir_template[] = "/tmp/fanout_test.XXXXXX";
  std::string dir = mkdtemp(dir_template);
  std::string record = dir + "/record.json";
  fleetsim::Child::Launch launch;
  launch.argv = {binDir() + "/fleet-sim", "--quiet", options.own_network ? "--require-netns" : "--no-netns",
               "--record", record};
  launch.argv.insert(launch.argv.end(), options.fleet.begin(), options.fleet.end());
  launch.argv.push_back("--");
  launch.argv.insert(launch.argv.end(), options.prefix.begin(), options.prefix.end());
  launch.argv.push_back(binDir() + "/zembrant");
  launch.argv.insert(launch.argv.end(), options.tool.begin(), options.tool.end());
  // The flag as well as the variable: a shell in between drops variables
  // whose names hold a dot.
  if (options.json) launch.argv.push_back("--json");
  launch.env = options.env;
  launch.env["LOGGING.JSON"] = options.json ? "true" : "false";
  launch.stdout_path = options.stdout_path.empty() ? dir + "/out" : options.stdout_path;
  launch.stderr_path = options.stderr_path.empty() ? dir + "/err" : options.stderr_path;

  FleetRun run;
  // The fleet's credentials file is written by the inventory emulator with
  // the process's mask; private, as a real one is, it draws no warning.
  ::umask(077);
  auto start = std::chrono::steady_clock::now();
  auto child = fleetsim::Child::Spawn(launch);
  if (!child) {
    run.err = child.error().Text();
    return run;
  }
  run.status = child->Wait();
  run.wall = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  run.out = slurp(dir + "/out");
  run.err = slurp(dir + "/err");
  if (options.json) {
    std::stringstream ss(run.out);
    for (std::string line; std::getline(ss, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      run.lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
    }
  }
  auto parsed = nlohmann::json::parse(slurp(record), nullptr, false);
  if (!parsed.is_discarded()) run.record = parsed;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

std::string MaskCounter(std::string line) {
  static const std::regex counter("\\[[0-9]{4,}\\]");
  return std::regex_replace(line, counter, "[NNNN]");
}

}  // namespace zembrant::fanouttest
