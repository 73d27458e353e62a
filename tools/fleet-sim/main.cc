// fleet-sim: a simulated fleet on loopback addresses, for the demo, the
// end-to-end tests and the benchmarks.
//
//   fleet-sim [options] [-- COMMAND [ARG...]]
//
// In a private network namespace (when the system allows one) it makes
// throwaway certificates, starts the inventory emulator with one instance
// per host and the agent simulator on port 1337 of every host's addresses,
// writes a configuration file pointing the tool at them, runs COMMAND (a
// shell when none is given) with HOME set so that the tool finds that file,
// then stops everything it started and removes its files. It exits with
// COMMAND's status.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "tools/fleet-sim/child.h"
#include "tools/fleet-sim/connection_sampler.h"
#include "tools/fleet-sim/dead_listener.h"
#include "tools/fleet-sim/config_file.h"
#include "tools/fleet-sim/fleet_plan.h"
#include "tools/fleet-sim/netns.h"

namespace zembrant::fleetsim {
namespace {

constexpr const char* kUsage =
    "Usage: fleet-sim [options] [-- COMMAND [ARG...]]\n"
    "\n"
    "Runs COMMAND (default: a shell) beside a simulated fleet: an inventory emulator\n"
    "and TLS agents on port 1337 of loopback addresses, with HOME pointing at a\n"
    "configuration that sends the tool to them. Everything stops when COMMAND ends.\n"
    "\n"
    "Options:\n"
    "  --hosts N               hosts in the fleet (default 10)\n"
    "  --label K=V             a label on every host\n"
    "  --label-cycle K=V1,V2   host i gets value i mod count (defaults: env=prod,staging\n"
    "                          and tier=web,db,cache)\n"
    "  --slow LIST             hosts that answer after --slow-delay (LIST: 0,3,10-19)\n"
    "  --slow-delay MS         delay of slow hosts (default 3000)\n"
    "  --failing LIST          hosts whose agent answers with an error\n"
    "  --silent LIST           hosts whose agent never answers\n"
    "  --refusing LIST         hosts where nothing listens\n"
    "  --dropping LIST         hosts whose port drops SYNs: connecting hangs\n"
    "  --stalling LIST         hosts that take the TCP connection and never answer\n"
    "                          the TLS handshake\n"
    "  --host-agent I=TEXT     how host I's agent answers (agent simulator behaviour;\n"
    "                          repeatable)\n"
    "  --no-public LIST        hosts without an external address\n"
    "  --agent TEXT            how every other agent answers (agent simulator behaviour)\n"
    "  --latency MS            every agent waits MS before answering\n"
    "  --hosts-per-agent N     hosts served by one agent simulator process, whose\n"
    "                          certificate names their addresses (default 128)\n"
    "  --cert-per-host         every host's agent presents a certificate naming only\n"
    "                          that host's address, as real agents do (default: one per\n"
    "                          agent simulator, naming all its hosts)\n"
    "  --agent-tickets N       TLS session tickets each agent sends after the handshake\n"
    "                          (default: OpenSSL's, 2; 0 makes a large fleet cheaper)\n"
    "  --private               the configuration dials private addresses (implies\n"
    "                          --serve-private)\n"
    "  --serve-private         agents listen on the private addresses too\n"
    "  --record FILE           at the end, a JSON record: the most connections\n"
    "                          COMMAND held open at once (counted every 5 ms with\n"
    "                          COMMAND paused; it should be the client itself), and\n"
    "                          every connection the agents served (address, call,\n"
    "                          request, how it ended), and COMMAND's peak resident\n"
    "                          memory in KiB\n"
    "  --dir DIR               keep the fleet's files in DIR instead of a temporary one\n"
    "  --no-netns              stay in this network namespace (port 1337 must be free)\n"
    "  --require-netns         exit with status 77 when no private network namespace\n"
    "                          can be made\n"
    "  --quiet                 say nothing about the fleet itself\n"
    "  --real-agent            serve the hosts with the real agent (portal) instead of\n"
    "                          the simulator: real commands, real output (simulator\n"
    "                          behaviours do not apply)\n"
    "  --agent-arg ARG         with --real-agent, an extra option for every agent\n"
    "                          (repeatable, e.g. --agent-arg=--max-calls=2)\n";

struct Args {
  FleetOptions fleet;
  int slow_delay_ms = 3000;
  int latency_ms = 0;
  // Agents are served by several simulator processes, each with a slice of
  // the hosts and a certificate naming only that slice's addresses: one
  // certificate for a whole large fleet would be far larger than any real
  // agent's and would make every handshake pay for it.
  int hosts_per_agent = 128;
  int agent_tickets = -1;  // the agent simulator's default
  bool cert_per_host = false;
  std::string agent;
  bool use_private = false;
  bool serve_private = false;
  std::string record;
  std::string dir;
  bool netns = true;
  bool require_netns = false;
  bool quiet = false;
  bool real_agent = false;
  std::vector<std::string> agent_args;
  std::vector<std::string> command;
};

[[noreturn]] void usageError(const std::string& problem) {
  std::fprintf(stderr, "fleet-sim: %s\n\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

int number(const std::string& text, const std::string& flag) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > 100000000) {
    usageError(fmt::format("{} wants a number, not \"{}\"", flag, text));
  }
  return static_cast<int>(v);
}

Args parseArgs(int argc, char** argv) {
  Args args;
  std::vector<std::pair<std::string, std::string>> lists;  // flag, text: parsed once the count is known
  bool cycles_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--") {
      args.command.assign(argv + i + 1, argv + argc);
      break;
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usageError(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--hosts") {
      args.fleet.hosts = number(value(), flag);
    } else if (flag == "--label" || flag == "--label-cycle") {
      std::string v = value();
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) usageError(flag + " wants KEY=VALUE");
      std::string key = v.substr(0, eq), rest = v.substr(eq + 1);
      if (flag == "--label") {
        args.fleet.labels[key] = rest;
      } else {
        if (!cycles_given) args.fleet.cycled_labels.clear();
        cycles_given = true;
        std::vector<std::string> values;
        std::stringstream ss(rest);
        for (std::string item; std::getline(ss, item, ',');) values.push_back(item);
        args.fleet.cycled_labels[key] = values;
      }
    } else if (flag == "--slow" || flag == "--failing" || flag == "--silent" || flag == "--refusing" ||
               flag == "--dropping" || flag == "--stalling" || flag == "--no-public" || flag == "--host-agent") {
      lists.emplace_back(flag, value());
    } else if (flag == "--slow-delay") {
      args.slow_delay_ms = number(value(), flag);
    } else if (flag == "--hosts-per-agent") {
      args.hosts_per_agent = std::max(1, number(value(), flag));
    } else if (flag == "--cert-per-host") {
      args.cert_per_host = true;
    } else if (flag == "--agent-tickets") {
      args.agent_tickets = number(value(), flag);
    } else if (flag == "--latency") {
      args.latency_ms = number(value(), flag);
    } else if (flag == "--agent") {
      args.agent = value();
    } else if (flag == "--private") {
      args.use_private = true;
      args.serve_private = true;
    } else if (flag == "--serve-private") {
      args.serve_private = true;
    } else if (flag == "--require-netns") {
      args.require_netns = true;
    } else if (flag == "--record") {
      args.record = value();
    } else if (flag == "--dir") {
      args.dir = value();
    } else if (flag == "--no-netns") {
      args.netns = false;
    } else if (flag == "--quiet") {
      args.quiet = true;
    } else if (flag == "--real-agent") {
      args.real_agent = true;
    } else if (flag == "--agent-arg" || flag.starts_with("--agent-arg=")) {
      args.agent_args.push_back(flag == "--agent-arg" ? value() : flag.substr(12));
    } else if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      usageError("unknown option " + flag);
    }
  }
  for (const auto& [flag, text] : lists) {
    if (flag == "--host-agent") {
      size_t eq = text.find('=');
      auto index = ParseIndexList(text.substr(0, eq), args.fleet.hosts);
      // One line of the agents' hosts file carries it.
      if (eq == std::string::npos || !index || index->size() != 1 || text.find_first_of("\r\n") != std::string::npos) {
        usageError(flag + " wants INDEX=BEHAVIOUR on one line");
      }
      args.fleet.scripted[*index->begin()] = text.substr(eq + 1);
      continue;
    }
    auto set = ParseIndexList(text, args.fleet.hosts);
    if (!set) usageError(flag + ": " + set.error().Text());
    std::set<int>& target = flag == "--slow"       ? args.fleet.slow
                            : flag == "--failing"  ? args.fleet.failing
                            : flag == "--silent"   ? args.fleet.silent
                            : flag == "--refusing" ? args.fleet.refusing
                            : flag == "--dropping" ? args.fleet.dropping
                            : flag == "--stalling" ? args.fleet.stalling
                                                   : args.fleet.without_public;
    target.insert(set->begin(), set->end());
  }
  if (args.real_agent && (!args.fleet.slow.empty() || !args.fleet.failing.empty() || !args.fleet.silent.empty() ||
                          !args.fleet.scripted.empty() || !args.agent.empty() || args.latency_ms > 0)) {
    usageError("--real-agent serves real answers: simulator behaviours do not apply");
  }
  if (!args.agent_args.empty() && !args.real_agent) usageError("--agent-arg needs --real-agent");
  return args;
}

std::string selfDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

base::Status writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  out.close();
  if (!out) return base::Fail("cannot write " + path);
  return base::Ok();
}

// Runs a helper to completion; its output goes to `log` in the fleet's directory.
base::Status runTool(const std::vector<std::string>& argv, const std::string& log) {
  Child::Launch launch;
  launch.argv = argv;
  launch.stdout_path = log;
  launch.stderr_path = log;
  auto child = Child::Spawn(launch);
  if (!child) return base::Fail(child.error());
  int status = child->Wait();
  if (status != 0) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return base::Fail(fmt::format("{} failed with status {}: {}", argv[0], status, ss.str()));
  }
  return base::Ok();
}

// Waits until `path` holds a complete line, or the child ends, or 10 s pass.
base::Result<std::string> awaitLine(const std::string& path, Child& child, const std::string& what) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t newline = content.find('\n');
    if (newline != std::string::npos) return content.substr(0, newline);
    int status = 0;
    if (child.Poll(status)) return base::Fail(fmt::format("{} ended with status {} before it was ready", what, status));
    if (std::chrono::steady_clock::now() > end) return base::Fail(what + " did not get ready within 10s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

volatile sig_atomic_t g_stop_signal = 0;
volatile pid_t g_command_pid = -1;

void onStopSignal(int signal) {
  g_stop_signal = signal;
  pid_t pid = g_command_pid;
  if (pid > 0) kill(pid, SIGTERM);
}

class Fleet {
 public:
  explicit Fleet(Args args) : args_(std::move(args)), bin_(selfDirectory()) {}
  ~Fleet() { cleanUp(); }

  int Run();

 private:
  base::Status setUp();
  base::Status startInventory();
  base::Status startAgents();
  void say(const std::string& text) const {
    if (!args_.quiet) std::fprintf(stderr, "fleet-sim: %s\n", text.c_str());
  }
  std::string agentBehaviour(const HostPlan& host) const;
  base::Result<Child> realAgentLaunch(size_t n, const std::vector<std::pair<std::string, std::string>>& served,
                                              size_t first, size_t end, const std::string& ready);
  // The agent simulators' process IDs, space-separated, so that a benchmark
  // can check how busy the fleet was.
  std::string agentPids() const;
  void writeRecord();
  void stopAgents();
  void cleanUp();

  Args args_;
  std::string bin_;
  std::string dir_;
  bool remove_dir_ = false;
  std::vector<HostPlan> plan_;
  Child inventory_;
  std::vector<Child> agents_;
  std::vector<DeadListener> dead_;
  std::vector<std::string> agent_records_;
  int max_open_ = 0;
  uint64_t samples_ = 0;
  long command_peak_rss_kb_ = 0;
  std::string endpoint_;
};



int Fleet::Run() {
  if (auto s = setUp(); !s) {
    std::fprintf(stderr, "fleet-sim: %s\n", s.error().Text().c_str());
    return 1;
  }
  if (g_stop_signal != 0) return 128 + g_stop_signal;
  std::vector<std::string> command = args_.command;
  if (command.empty()) {
    const char* shell = getenv("SHELL");
    command = {shell != nullptr && *shell != '\0' ? shell : "/bin/sh"};
  }
  Child::Launch launch;
  launch.argv = command;
  launch.env = {{"HOME", dir_ + "/home"},
              {"GOOGLE_APPLICATION_CREDENTIALS", dir_ + "/adc.json"},
              {"FLEET_SIM_DIR", dir_},
              {"FLEET_SIM_CONFIG", dir_ + "/home/.zembrant/config.toml"},
              {"FLEET_SIM_ENDPOINT", endpoint_},
              {"FLEET_SIM_AGENT_PIDS", agentPids()}};
  launch.unset_env = {"GCE_METADATA_HOST", "GCP.PROJECTID", "GCP.ENDPOINT", "TLS.INSECURE", "TLS.CA", "TLS.CERT",
                    "TLS.KEY", "PORTAL.USE-PRIVATE-IP"};
  auto child = Child::Spawn(launch);
  if (!child) {
    std::fprintf(stderr, "fleet-sim: %s\n", child.error().Text().c_str());
    return 127;
  }
  g_command_pid = child->pid();
  int status = 0;
  if (args_.record.empty()) {
    status = child->Wait();
  } else {
    // The command is paused for each count, so that it opens and closes
    // nothing while the socket table is read.
    // Pausing a client of thousands of threads takes a while: the pauses
    // are spaced so that the command runs at least four fifths of the time.
    int failures = 0;
    auto pause = std::chrono::steady_clock::duration::zero();
    for (;;) {
      std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), 4 * pause));
      auto before = std::chrono::steady_clock::now();
      bool counted = child->WhileStopped(
          [&] {
            auto n = CountOpenConnections(1337);
            if (!n) {
              ++failures;
              return;
            }
            ++samples_;
            max_open_ = std::max(max_open_, *n);
          },
          status);
      if (!counted) break;
      pause = std::chrono::steady_clock::now() - before;
    }
    if (failures > 0) say(fmt::format("{} connection counts failed", failures));
  }
  g_command_pid = -1;
  command_peak_rss_kb_ = child->peak_rss_kb();
  if (!args_.record.empty()) writeRecord();
  return status;
}

base::Status Fleet::setUp() {
  auto plan = PlanFleet(args_.fleet);
  if (!plan) return base::Fail(plan.error());
  plan_ = std::move(*plan);

  if (args_.netns || args_.require_netns) {
    if (auto s = EnterPrivateNetwork(); !s) {
      if (args_.require_netns) {
        std::fprintf(stderr, "fleet-sim: %s\n", s.error().Text().c_str());
        std::exit(77);
      }
      say(s.error().Text() + "; staying in this network namespace");
    }
  }
  if (args_.dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fleet-sim.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return base::Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    dir_ = pattern;
    remove_dir_ = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(args_.dir, ec);
    if (ec) return base::Fail(fmt::format("{}: {}", args_.dir, ec.message()));
    dir_ = std::filesystem::absolute(args_.dir).string();
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "/home/.zembrant", ec);
  std::filesystem::create_directories(dir_ + "/tls", ec);
  if (ec) return base::Fail(fmt::format("{}: {}", dir_, ec.message()));

  if (auto s = runTool({bin_ + "/certgen", "ca", dir_ + "/tls"}, dir_ + "/certgen.log"); !s) return s;
  if (auto s = runTool({bin_ + "/certgen", "client", dir_ + "/tls"}, dir_ + "/certgen.log"); !s) return s;
  if (auto s = startInventory(); !s) return s;
  if (auto s = startAgents(); !s) return s;
  if (!args_.record.empty()) {
    if (auto n = CountOpenConnections(1337); !n) return base::Fail(n.error());
  }

  ToolSettings settings;
  settings.project = "fleet-sim";
  settings.endpoint = endpoint_;
  settings.ca = dir_ + "/tls/ca.crt";
  settings.cert = dir_ + "/tls/cert.crt";
  settings.key = dir_ + "/tls/key.key";
  settings.use_private_ip = args_.use_private;
  if (auto s = writeFile(dir_ + "/home/.zembrant/config.toml", ConfigToml(settings)); !s) return s;
  say(fmt::format("{} hosts up; inventory at {}; files in {}", plan_.size(), endpoint_, dir_));
  return base::Ok();
}

base::Status Fleet::startInventory() {
  std::string inventory = dir_ + "/inventory.json";
  if (auto s = writeFile(inventory, InventoryJson(plan_)); !s) return s;
  std::string port_file = dir_ + "/gce-sim.port";
  Child::Launch launch;
  launch.argv = {bin_ + "/gce-sim", "--listen", "127.0.0.1:0", "--project", "fleet-sim", "--fleet", inventory,
               "--write-authorized-user", dir_ + "/adc.json", "--port-file", port_file};
  launch.own_process_group = true;  // Ctrl-C is for the command, not the fleet
  launch.stdout_path = dir_ + "/gce-sim.log";
  launch.stderr_path = dir_ + "/gce-sim.err";
  auto child = Child::Spawn(launch);
  if (!child) return base::Fail(child.error());
  inventory_ = std::move(*child);
  auto port = awaitLine(port_file, inventory_, "the inventory emulator");
  if (!port) return base::Fail(port.error());
  endpoint_ = fmt::format("http://127.0.0.1:{}/", *port);
  return base::Ok();
}

// The behaviour of a host with its own, or empty for the fleet's default
// (which may hold line breaks, so it travels as an argument, not in the
// line-based hosts file).
std::string Fleet::agentBehaviour(const HostPlan& host) const {
  std::string latency = args_.latency_ms > 0 ? fmt::format("delay={}ms,", args_.latency_ms) : "";
  switch (host.behaviour) {
    case Behaviour::kSlow:
      return fmt::format("delay={}ms", args_.slow_delay_ms + args_.latency_ms);
    case Behaviour::kFailing:
      return latency + "error=2:simulated agent failure";
    case Behaviour::kSilent:
      return "silent";
    case Behaviour::kScripted:
      return host.agent;
    case Behaviour::kDropping:
    case Behaviour::kStalling:
    case Behaviour::kRefusing:
    case Behaviour::kNormal:
      break;
  }
  return "";
}

std::string Fleet::agentPids() const {
  std::string pids;
  for (const Child& agent : agents_) pids += (pids.empty() ? "" : " ") + std::to_string(agent.pid());
  return pids;
}

base::Status Fleet::startAgents() {
  std::vector<std::pair<std::string, std::string>> served;  // address, behaviour
  for (const HostPlan& host : plan_) {
    if (host.behaviour == Behaviour::kRefusing) continue;
    if (host.behaviour == Behaviour::kDropping || host.behaviour == Behaviour::kStalling) {
      auto kind = host.behaviour == Behaviour::kDropping ? DeadListener::Kind::kDropping : DeadListener::Kind::kStalling;
      for (const std::string& address : {host.public_address, host.private_address}) {
        if (address.empty() || (address == host.private_address && !args_.serve_private)) continue;
        auto dead = DeadListener::Open(address, 1337, kind);
        if (!dead) return base::Fail(dead.error());
        dead_.push_back(std::move(*dead));
      }
      continue;
    }
    std::string behaviour = agentBehaviour(host);
    if (!host.public_address.empty()) served.emplace_back(host.public_address, behaviour);
    if (args_.serve_private) served.emplace_back(host.private_address, behaviour);
  }
  size_t per = static_cast<size_t>(args_.hosts_per_agent) * (args_.serve_private ? 2 : 1);
  std::vector<std::string> ready_files;
  for (size_t first = 0, n = 0; first < served.size(); first += per, ++n) {
    std::string hosts = fmt::format("{}/agents.{}.hosts", dir_, n);
    std::string lines;
    for (size_t i = first; i < std::min(served.size(), first + per); ++i) {
      lines += served[i].first + (served[i].second.empty() ? "" : " " + served[i].second) + "\n";
    }
    if (auto s = writeFile(hosts, lines); !s) return s;
    std::string ready = fmt::format("{}/agents.{}.ready", dir_, n);
    std::string record = fmt::format("{}/agents.{}.record", dir_, n);
    if (args_.real_agent) {
      auto real = realAgentLaunch(n, served, first, std::min(served.size(), first + per), ready);
      if (!real) return base::Fail(real.error());
      agents_.push_back(std::move(*real));
      ready_files.push_back(ready);
      continue;
    }
    Child::Launch launch;
    std::string fallback = args_.agent.empty() ? "answer" : args_.agent;
    if (args_.latency_ms > 0) fallback = fmt::format("delay={}ms,{}", args_.latency_ms, fallback);
    launch.argv = {bin_ + "/portal-sim", "--hosts", hosts, "--behaviour", fallback, "--ca-cert", dir_ + "/tls/ca.crt", "--ca-key",
                 dir_ + "/tls/ca.key", "--client-cert", "require", "--client-ca", dir_ + "/tls/ca.crt",
                 "--ready-file", ready};
    if (args_.cert_per_host) launch.argv.push_back("--cert-per-address");
    if (args_.agent_tickets >= 0) {
      launch.argv.insert(launch.argv.end(), {"--tickets", std::to_string(args_.agent_tickets)});
    }
    if (!args_.record.empty()) {
      launch.argv.insert(launch.argv.end(), {"--record", record});
      agent_records_.push_back(record);
    }
    launch.own_process_group = true;
    launch.stdout_path = fmt::format("{}/agents.{}.log", dir_, n);
    launch.stderr_path = launch.stdout_path;
    auto child = Child::Spawn(launch);
    if (!child) return base::Fail(child.error());
    agents_.push_back(std::move(*child));
    ready_files.push_back(ready);
  }
  for (size_t i = 0; i < ready_files.size(); ++i) {
    auto ready = awaitLine(ready_files[i], agents_[i], "the agent simulator");
    if (!ready) {
      std::ifstream in(fmt::format("{}/agents.{}.log", dir_, i));
      std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return base::Fail(ready.error().Text() + (log.empty() ? "" : ": " + log));
    }
  }
  return base::Ok();
}

// The real agent for hosts [first, end) of `served`: a certificate of its
// own naming exactly those addresses, signed by the fleet's CA, which also
// vouches for the tool's client certificate.
base::Result<Child> Fleet::realAgentLaunch(size_t n, const std::vector<std::pair<std::string, std::string>>& served,
                                                   size_t first, size_t end, const std::string& ready) {
  std::string tls = fmt::format("{}/tls/agent.{}", dir_, n);
  std::error_code ec;
  std::filesystem::create_directories(tls, ec);
  std::filesystem::copy_file(dir_ + "/tls/ca.crt", tls + "/ca.crt", ec);
  std::filesystem::copy_file(dir_ + "/tls/ca.key", tls + "/ca.key", ec);
  if (ec) return base::Fail(fmt::format("{}: {}", tls, ec.message()));
  std::vector<std::string> certgen = {bin_ + "/certgen", "agent", tls};
  for (size_t i = first; i < end; ++i) certgen.push_back(served[i].first);
  if (auto s = runTool(certgen, dir_ + "/certgen.log"); !s) return base::Fail(s.error());
  std::filesystem::remove(tls + "/ca.key", ec);
  Child::Launch launch;
  launch.argv = {bin_ + "/portal", "--config", "", "--ca", dir_ + "/tls/ca.crt", "--cert", tls + "/agent.crt",
                 "--key", tls + "/agent.key", "--ready-file", ready};
  for (size_t i = first; i < end; ++i) launch.argv.insert(launch.argv.end(), {"--listen", served[i].first});
  // One process stands for many hosts: its limits grow with them, so that a
  // call the tool makes to every host at once is never refused for the
  // others' sake (--agent-arg, which follows, can still set them).
  size_t hosts = end - first;
  launch.argv.insert(launch.argv.end(), {"--max-calls", std::to_string(std::max<size_t>(64, 2 * hosts)),
                                         "--max-connections", std::to_string(std::max<size_t>(256, 4 * hosts))});
  launch.argv.insert(launch.argv.end(), args_.agent_args.begin(), args_.agent_args.end());
  launch.own_process_group = true;
  launch.stdout_path = fmt::format("{}/agents.{}.log", dir_, n);
  launch.stderr_path = launch.stdout_path;
  return Child::Spawn(launch);
}

// The agents write a connection's line when it ends; they are stopped first
// so that every line is in.
void Fleet::writeRecord() {
  stopAgents();
  nlohmann::json connections = nlohmann::json::array();
  for (const std::string& path : agent_records_) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_discarded()) continue;
      std::string local = parsed.value("local", "");
      parsed["address"] = local.substr(0, local.rfind(':'));
      connections.push_back(std::move(parsed));
    }
  }
  nlohmann::json record = {
      {"max_open", max_open_},
      {"samples", samples_},
      {"command_peak_rss_kb", command_peak_rss_kb_},
      {"connections", std::move(connections)},
  };
  if (auto s = writeFile(args_.record, record.dump(1) + "\n"); !s) {
    std::fprintf(stderr, "fleet-sim: %s\n", s.error().Text().c_str());
  }
}

// An agent that did not end cleanly on SIGTERM had crashed or been stopped
// by a sanitizer report: whatever COMMAND saw of its hosts is not the tool's
// doing, so it is said, with the agent's log, on standard error.
void Fleet::stopAgents() {
  for (auto& agent : agents_) agent.Signal(SIGTERM);  // all at once, then wait for each
  for (size_t n = 0; n < agents_.size(); ++n) {
    if (!agents_[n].running()) continue;
    int status = agents_[n].Stop();
    if (status == 0) continue;
    std::ifstream in(fmt::format("{}/agents.{}.log", dir_, n));
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    constexpr size_t kShown = 4096;
    if (log.size() > kShown) log = "..." + log.substr(log.size() - kShown);
    std::fprintf(stderr, "fleet-sim: agent %zu ended with status %d%s%s\n", n, status, log.empty() ? "" : ":\n",
                 log.c_str());
  }
}

void Fleet::cleanUp() {
  stopAgents();
  inventory_.Stop();
  dead_.clear();
  if (remove_dir_ && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    remove_dir_ = false;
  }
}

}  // namespace
}  // namespace zembrant::fleetsim

int main(int argc, char** argv) {
  using namespace zembrant::fleetsim;
  Args args = parseArgs(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Ctrl-C reaches the command itself; the fleet outlives it only to clean up.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  int status;
  {
    Fleet fleet(std::move(args));
    status = fleet.Run();
  }
  return status;
}
