/*
 * Builds a fleet out of child processes and files in one directory, runs a command against it and
 * collects what was seen. Start goes through setUp: certificates, the optional packet delay, the
 * inventory emulator, the agents and last the configuration file, which needs the emulator's
 * endpoint. The parts find each other by paths under dir_: ready files tell when a child is up,
 * logs explain failures, record files carry the connections to Finish. Run comes between Start and
 * Finish, and the destructor undoes a half-built fleet as well as a whole one.
 */
#include "tools/fleet-sim/fleet.h"

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "tools/fleet-sim/config_file.h"
#include "tools/fleet-sim/connection_sampler.h"

namespace zembrant::fleetsim {
namespace {

// A file that is missing or cannot be read gives an empty string, which awaitLine relies on while
// a child has yet to create its file.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

base::Status writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::trunc);
  out << content;
  // Closing flushes what is still buffered, so a disk that fills up at the last moment shows in
  // the stream's state checked next.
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
  if (status != 0) return base::Fail(fmt::format("{} failed with status {}: {}", argv[0], status, slurp(log)));
  return base::Ok();
}

// Waits until `path` holds a complete line, or the child ends, or 10 s pass.
base::Result<std::string> awaitLine(const std::string& path, Child& child, const std::string& what) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // The file is looked at before the child, so a line already written counts even if the child
    // has ended since. Waiting for the line break keeps a half-written port, 80 of 8080, from
    // being taken for the whole.
    std::string content = slurp(path);
    size_t newline = content.find('\n');
    if (newline != std::string::npos) return content.substr(0, newline);
    int status = 0;
    if (child.Poll(status)) return base::Fail(fmt::format("{} ended with status {} before it was ready", what, status));
    if (std::chrono::steady_clock::now() > end) return base::Fail(what + " did not get ready within 10s");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

nlohmann::json FleetRecord::ToJSON() const {
  return {
      {"max_open", max_open},
      {"samples", samples},
      {"command_peak_rss_kb", command_peak_rss_kb},
      {"connections", connections},
  };
}

Fleet::Fleet(FleetPlan plan) : plan_(std::move(plan)) {
  // say and report call this without a check, and calling an empty std::function throws.
  if (!plan_.report) plan_.report = [](const std::string& text) { std::fprintf(stderr, "fleet-sim: %s\n", text.c_str()); };
}

Fleet::~Fleet() {
  // The agents' logs are read from dir_ while they are stopped, so the directory goes last. delay_
  // is destroyed after this body, once the processes here have been dealt with.
  stopAgents();
  inventory_.Stop();
  dead_.clear();
  if (remove_dir_ && !dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

base::Result<std::unique_ptr<Fleet>> Fleet::Start(FleetPlan plan) {
  std::unique_ptr<Fleet> fleet(new Fleet(std::move(plan)));
  // On failure the unique_ptr runs the destructor, which stops whatever setUp had already started
  // and removes a temporary directory.
  if (auto s = fleet->setUp(); !s) return base::Fail(s.error());
  return fleet;
}

void Fleet::say(const std::string& text) const {
  if (!plan_.quiet) plan_.report(text);
}

void Fleet::report(const std::string& text) const { plan_.report(text); }

base::Status Fleet::setUp() {
  auto hosts = PlanFleet(plan_.hosts);
  if (!hosts) return base::Fail(hosts.error());
  hosts_ = std::move(*hosts);

  if (plan_.dir.empty()) {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fleet-sim.XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name. dir_ and remove_dir_
    // are set after it succeeds, so a failure here leaves the destructor nothing to remove.
    if (mkdtemp(pattern.data()) == nullptr) return base::Fail(fmt::format("mkdtemp: {}", std::strerror(errno)));
    dir_ = pattern;
    remove_dir_ = true;
  } else {
    std::error_code ec;
    std::filesystem::create_directories(plan_.dir, ec);
    if (ec) return base::Fail(fmt::format("{}: {}", plan_.dir, ec.message()));
    // Absolute, because the path ends up in the arguments and environment of child processes and
    // must hold whatever directory they work in. remove_dir_ stays false: a directory the caller
    // named is kept.
    dir_ = std::filesystem::absolute(plan_.dir).string();
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_ + "/home/.zembrant", ec);
  std::filesystem::create_directories(dir_ + "/tls", ec);
  if (ec) return base::Fail(fmt::format("{}: {}", dir_, ec.message()));

  const std::string& bin = plan_.bin_dir;
  // The CA comes first; the client certificate and later the agents' certificates depend on it.
  if (auto s = runTool({bin + "/certgen", "--force", "ca", dir_ + "/tls"}, dir_ + "/certgen.log"); !s) return s;
  if (auto s = runTool({bin + "/certgen", "--force", "client", dir_ + "/tls"}, dir_ + "/certgen.log"); !s) return s;
  if (plan_.rtt_ms > 0) {
    auto delay = DelayLine::Start({.rtt = std::chrono::milliseconds(plan_.rtt_ms),
                                   .jitter = std::chrono::milliseconds(plan_.rtt_jitter_ms)});
    if (!delay) return base::Fail(delay.error());
    delay_ = std::move(*delay);
  }
  if (auto s = startInventory(); !s) return s;
  if (auto s = startAgents(); !s) return s;
  if (plan_.record) {
    // A trial count, its value unused: a socket table that cannot be read ends the start here,
    // while in Run it would just add to the failures.
    if (auto n = CountOpenConnections(1337); !n) return base::Fail(n.error());
  }

  ToolSettings settings;
  settings.project = "fleet-sim";
  settings.endpoint = endpoint_;
  settings.ca = dir_ + "/tls/ca.crt";
  settings.cert = dir_ + "/tls/cert.crt";
  settings.key = dir_ + "/tls/key.key";
  settings.use_private_ip = plan_.use_private;
  if (auto s = writeFile(dir_ + "/home/.zembrant/config.toml", ConfigToml(settings)); !s) return s;
  say(fmt::format("{} hosts up; inventory at {}; files in {}", hosts_.size(), endpoint_, dir_));
  return base::Ok();
}

base::Status Fleet::startInventory() {
  std::string inventory = dir_ + "/inventory.json";
  if (auto s = writeFile(inventory, InventoryJSON(hosts_)); !s) return s;
  std::string port_file = dir_ + "/gce-sim.port";
  Child::Launch launch;
  launch.argv = {plan_.bin_dir + "/gce-sim", "--listen", "127.0.0.1:0", "--project", "fleet-sim", "--fleet", inventory,
                 "--write-authorized-user", dir_ + "/adc.json", "--port-file", port_file};
  launch.own_process_group = true;  // Ctrl-C is for the command, not the fleet
  launch.stdout_path = dir_ + "/gce-sim.log";
  launch.stderr_path = dir_ + "/gce-sim.err";
  auto child = Child::Spawn(launch);
  if (!child) return base::Fail(child.error());
  // Moved into the member before the wait, so that a timeout leaves the child to the destructor.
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
  // The prefix for behaviours that still answer. With latency_ms 20 and slow_delay_ms 3000, a
  // failing host gets "delay=20ms,error=2:simulated agent failure" and a slow one "delay=3020ms",
  // one sum rather than two delays.
  std::string latency = plan_.latency_ms > 0 ? fmt::format("delay={}ms,", plan_.latency_ms) : "";
  switch (host.behaviour) {
    case Behaviour::kSlow:
      return fmt::format("delay={}ms", plan_.slow_delay_ms + plan_.latency_ms);
    case Behaviour::kFailing:
      return latency + "error=2:simulated agent failure";
    case Behaviour::kSilent:
      return "silent";
    case Behaviour::kScripted:
      // Passed on as written: the fleet's latency is not added, so a script that wants a delay has
      // to name it.
      return host.agent;
    // startAgents deals with the first three before it asks for a behaviour; a normal host gets
    // the empty string and so the --behaviour fallback, which carries the latency itself.
    case Behaviour::kDropping:
    case Behaviour::kStalling:
    case Behaviour::kRefusing:
    case Behaviour::kNormal:
      break;
  }
  return "";
}

// The agents' process IDs, space-separated, so that a benchmark can check
// how busy the fleet was.
std::string Fleet::agentPids() const {
  std::string pids;
  for (const Child& agent : agents_) pids += (pids.empty() ? "" : " ") + std::to_string(agent.pid());
  return pids;
}

base::Status Fleet::startAgents() {
  std::vector<std::pair<std::string, std::string>> served;  // address, behaviour
  for (const HostPlan& host : hosts_) {
    // The host stays in the inventory but gets no listener, so the kernel refuses the connection.
    if (host.behaviour == Behaviour::kRefusing) continue;
    if (host.behaviour == Behaviour::kDropping || host.behaviour == Behaviour::kStalling) {
      auto kind = host.behaviour == Behaviour::kDropping ? DeadListener::Kind::kDropping : DeadListener::Kind::kStalling;
      for (const std::string& address : {host.public_address, host.private_address}) {
        if (address.empty() || (address == host.private_address && !plan_.serve_private)) continue;
        auto dead = DeadListener::Open(address, 1337, kind);
        if (!dead) return base::Fail(dead.error());
        dead_.push_back(std::move(*dead));
      }
      continue;
    }
    std::string behaviour = agentBehaviour(host);
    if (!host.public_address.empty()) served.emplace_back(host.public_address, behaviour);
    if (plan_.serve_private) served.emplace_back(host.private_address, behaviour);
  }
  // Counted in addresses, not hosts: with both kinds served, 128 hosts per agent make slices of
  // 256, so 300 hosts with two addresses each fill processes of 256, 256 and 88. The floor of 1
  // keeps the loop's step from being zero.
  size_t per = static_cast<size_t>(std::max(1, plan_.hosts_per_agent)) * (plan_.serve_private ? 2 : 1);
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
    if (plan_.real_agent) {
      auto real = realAgentLaunch(n, served, first, std::min(served.size(), first + per), ready);
      if (!real) return base::Fail(real.error());
      agents_.push_back(std::move(*real));
      ready_files.push_back(ready);
      continue;
    }
    Child::Launch launch;
    std::string fallback = plan_.agent.empty() ? "answer" : plan_.agent;
    // An empty plan_.agent and latency_ms 20 give "delay=20ms,answer".
    if (plan_.latency_ms > 0) fallback = fmt::format("delay={}ms,{}", plan_.latency_ms, fallback);
    launch.argv = {plan_.bin_dir + "/portal-sim", "--hosts", hosts, "--behaviour", fallback,
                   "--ca-cert", dir_ + "/tls/ca.crt", "--ca-key", dir_ + "/tls/ca.key",
                   "--client-cert", "require", "--client-ca", dir_ + "/tls/ca.crt", "--ready-file", ready};
    if (plan_.cert_per_host) launch.argv.push_back("--cert-per-address");
    // -1 leaves the option out; 0 is a real choice and is passed on.
    if (plan_.agent_tickets >= 0) {
      launch.argv.insert(launch.argv.end(), {"--tickets", std::to_string(plan_.agent_tickets)});
    }
    if (plan_.record) {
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
  // The waiting begins once all agents are spawned, so they start up side by side. Each push to
  // agents_ has its push to ready_files, so index i names the same process, ready file and log in
  // both loops.
  for (size_t i = 0; i < ready_files.size(); ++i) {
    auto ready = awaitLine(ready_files[i], agents_[i], "the agent simulator");
    if (!ready) {
      std::string log = slurp(fmt::format("{}/agents.{}.log", dir_, i));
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
  // certgen is given one directory for the CA and for what it writes, so each agent gets its own
  // with copies of the CA; in a shared one the next agent would overwrite agent.crt.
  std::string tls = fmt::format("{}/tls/agent.{}", dir_, n);
  std::error_code ec;
  std::filesystem::create_directories(tls, ec);
  std::filesystem::copy_file(dir_ + "/tls/ca.crt", tls + "/ca.crt", ec);
  std::filesystem::copy_file(dir_ + "/tls/ca.key", tls + "/ca.key", ec);
  if (ec) return base::Fail(fmt::format("{}: {}", tls, ec.message()));
  std::vector<std::string> certgen = {plan_.bin_dir + "/certgen", "--force", "agent", tls};
  for (size_t i = first; i < end; ++i) certgen.push_back(served[i].first);
  if (auto s = runTool(certgen, dir_ + "/certgen.log"); !s) return base::Fail(s.error());
  std::filesystem::remove(tls + "/ca.key", ec);
  Child::Launch launch;
  launch.argv = {plan_.bin_dir + "/portal", "--config", "", "--ca", dir_ + "/tls/ca.crt", "--cert", tls + "/agent.crt",
                 "--key", tls + "/agent.key", "--ready-file", ready};
  for (size_t i = first; i < end; ++i) launch.argv.insert(launch.argv.end(), {"--listen", served[i].first});
  // One process stands for many hosts: its limits grow with them, so that a
  // call the tool makes to every host at once is never refused for the
  // others' sake (the agent arguments, which follow, can still set them).
  size_t hosts = end - first;
  // 128 addresses give 256 calls and 512 connections; 10 stay at the floors of 64 and 256. A host
  // served on both its addresses counts twice.
  launch.argv.insert(launch.argv.end(), {"--max-calls", std::to_string(std::max<size_t>(64, 2 * hosts)),
                                         "--max-connections", std::to_string(std::max<size_t>(256, 4 * hosts))});
  launch.argv.insert(launch.argv.end(), plan_.agent_args.begin(), plan_.agent_args.end());
  launch.own_process_group = true;
  launch.stdout_path = fmt::format("{}/agents.{}.log", dir_, n);
  launch.stderr_path = launch.stdout_path;
  return Child::Spawn(launch);
}

base::Result<int> Fleet::Run(Child::Launch command, const std::function<void(pid_t)>& started) {
  if (command.argv.empty()) {
    const char* shell = getenv("SHELL");
    command.argv = {shell != nullptr && *shell != '\0' ? shell : "/bin/sh"};
  }
  command.env.insert_or_assign("HOME", dir_ + "/home");
  command.env.insert_or_assign("GOOGLE_APPLICATION_CREDENTIALS", dir_ + "/adc.json");
  command.env.insert_or_assign("FLEET_SIM_DIR", dir_);
  command.env.insert_or_assign("FLEET_SIM_CONFIG", dir_ + "/home/.zembrant/config.toml");
  command.env.insert_or_assign("FLEET_SIM_ENDPOINT", endpoint_);
  command.env.insert_or_assign("FLEET_SIM_AGENT_PIDS", agentPids());
  // Settings in the caller's own environment must not reach the command beside the fleet's
  // configuration.
  command.unset_env.insert(command.unset_env.end(),
                           {"GCE_METADATA_HOST", "GCP.PROJECTID", "GCP.ENDPOINT", "TLS.INSECURE", "TLS.CA", "TLS.CERT",
                            "TLS.KEY", "PORTAL.USE-PRIVATE-IP"});
  auto child = Child::Spawn(command);
  if (!child) return base::Fail(child.error());
  if (started) started(child->pid());
  int status = 0;
  if (!plan_.record) {
    status = child->Wait();
  } else {
    // The command is paused for each count, so that it opens and closes
    // nothing while the socket table is read.
    // Pausing a client of thousands of threads takes a while: the pauses
    // are spaced so that the command runs at least four fifths of the time.
    int failures = 0;
    auto pause = std::chrono::steady_clock::duration::zero();
    for (;;) {
      // A pause of 10 ms is followed by 40 ms of running, four fifths of the 50; one of 1 ms falls
      // under the floor of 5 ms. The first round starts from zero and so waits 5 ms.
      std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(std::chrono::milliseconds(5), 4 * pause));
      auto before = std::chrono::steady_clock::now();
      // A false result ends the loop, and status, passed by reference, is then what Run returns.
      bool counted = child->WhileStopped(
          [&] {
            auto n = CountOpenConnections(1337);
            if (!n) {
              // A failed count leaves samples and max_open alone, so the record holds real counts
              // only.
              ++failures;
              return;
            }
            ++record_.samples;
            record_.max_open = std::max(record_.max_open, *n);
          },
          status);
      if (!counted) break;
      pause = std::chrono::steady_clock::now() - before;
    }
    if (failures > 0) say(fmt::format("{} connection counts failed", failures));
  }
  record_.command_peak_rss_kb = child->peak_rss_kb();
  return status;
}

// The agents write a connection's line when it ends; they are stopped first
// so that every line is in.
FleetRecord Fleet::Finish() {
  stopAgents();
  for (const std::string& path : agent_records_) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_discarded()) continue;
      std::string local = parsed.value("local", "");
      // Cut at the last colon, so "HOST:1337" gives "HOST" even if HOST has colons of its own;
      // with no colon the whole text stays.
      parsed["address"] = local.substr(0, local.rfind(':'));
      record_.connections.push_back(std::move(parsed));
    }
  }
  // Cleared so that a second call does not read the same files again; the connections gathered so
  // far go to the caller.
  agent_records_.clear();
  return std::move(record_);
}

// An agent that did not end cleanly on SIGTERM had crashed or been stopped
// by a sanitizer report: whatever COMMAND saw of its hosts is not the tool's
// doing, so it is said, with the agent's log.
void Fleet::stopAgents() {
  for (auto& agent : agents_) agent.Signal(SIGTERM);  // all at once, then wait for each
  for (size_t n = 0; n < agents_.size(); ++n) {
    // The destructor calls this again after Finish; agents that have already ended are passed
    // over.
    if (!agents_[n].running()) continue;
    int status = agents_[n].Stop();
    if (status == 0) continue;
    std::string log = slurp(fmt::format("{}/agents.{}.log", dir_, n));
    constexpr size_t kShown = 4096;
    // The end of a log tells most about a crash: of 5000 bytes the last 4096 are shown after
    // "...".
    if (log.size() > kShown) log = "..." + log.substr(log.size() - kShown);
    report(fmt::format("agent {} ended with status {}{}{}", n, status, log.empty() ? "" : ":\n", log));
  }
}

}  // namespace zembrant::fleetsim
