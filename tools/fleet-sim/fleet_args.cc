/*
 * Turns the command line into a FleetPlan and the command to run. Option handlers store their
 * values through references into the FleetArgs being built, while host lists are kept as text
 * until parser.Parse has gone through the words. Then the lists are resolved against the final
 * number of hosts, and combinations that cannot work together are turned down. Failures come back
 * as a message; nothing is printed or started here.
 */
#include "tools/fleet-sim/fleet_args.h"

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "tools/options/options.h"

namespace zembrant::fleetsim {
namespace {

// The defaults in this text are written out by hand, so a change to one in FleetPlan, such as
// hosts_per_agent = 128, has to be made here too.
constexpr std::string_view kUsage =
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
    "  --rtt MS                every packet to and from the agents' port takes half\n"
    "                          of MS to arrive (a network round trip of MS)\n"
    "  --rtt-jitter MS         each such packet up to MS later still, at random\n"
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

// A count or a duration in milliseconds.
base::Status number(const std::string& text, const std::string& flag, int& out) {
  char* end = nullptr;
  // errno is cleared before the call because strtol sets it on overflow but never resets it. It
  // stops at the first character that is no digit, so "12x" fails the end check; the empty text
  // passes that check and needs its own. The upper bound fits an int, so the cast loses nothing,
  // and out is left alone on failure.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < 0 || v > 100000000) {
    return base::Fail(fmt::format("{} wants a number, not \"{}\"", flag, text));
  }
  out = static_cast<int>(v);
  return base::Ok();
}

}  // namespace

std::string_view Usage() { return kUsage; }

base::Result<FleetArgs> ParseFleetArgs(const std::vector<std::string>& words) {
  FleetArgs args;
  FleetPlan& plan = args.plan;
  FleetOptions& hosts = plan.hosts;
  // Host lists are read once the number of hosts is known.
  std::vector<std::pair<std::string, std::string>> lists;  // flag, text
  bool cycles_given = false;

  tooloptions::Parser parser;
  // out stays a reference into args, which lives through Parse, but flag is copied: the string
  // made for this call is gone by then.
  auto numberOf = [](const std::string& flag, int& out) {
    return [&out, flag](const std::string& v) { return number(v, flag, out); };
  };
  auto text = [](std::string& out) {
    return [&out](const std::string& v) {
      out = v;
      return base::Ok();
    };
  };
  auto set = [](bool& out) {
    return [&out] {
      out = true;
      return base::Ok();
    };
  };
  parser.Value("--hosts", numberOf("--hosts", hosts.hosts));
  for (const char* flag : {"--label", "--label-cycle"}) {
    // flag is captured as a copy because the loop variable is gone when the handler runs.
    parser.Value(flag, [&, flag = std::string(flag)](const std::string& v) -> base::Status {
      // Split at the first '=': "K=a=b" gives the value "a=b" and "K=" an empty one, while "=b" is
      // refused for want of a key.
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return base::Fail(flag + " wants KEY=VALUE");
      std::string key = v.substr(0, eq), rest = v.substr(eq + 1);
      if (flag == "--label") {
        hosts.labels[key] = rest;
        return base::Ok();
      }
      // The first --label-cycle drops the default cycles, later ones add to the first:
      // "--label-cycle zone=a,b" alone leaves no env or tier.
      if (!cycles_given) hosts.cycled_labels.clear();
      cycles_given = true;
      std::vector<std::string> values;
      std::stringstream ss(rest);
      // "a,,b" gives three values with an empty one in the middle; a comma at the end adds none.
      for (std::string item; std::getline(ss, item, ',');) values.push_back(item);
      hosts.cycled_labels[key] = values;
      return base::Ok();
    });
  }
  for (const char* flag : {"--slow", "--failing", "--silent", "--refusing", "--dropping", "--stalling", "--no-public",
                           "--host-agent"}) {
    // Order on the command line must not matter: read here, the list in "--slow 15 --hosts 20"
    // would be held against the default of 10 hosts.
    parser.Value(flag, [&lists, flag = std::string(flag)](const std::string& v) {
      lists.emplace_back(flag, v);
      return base::Ok();
    });
  }
  parser.Value("--slow-delay", numberOf("--slow-delay", plan.slow_delay_ms));
  parser.Value("--hosts-per-agent", [&](const std::string& v) -> base::Status {
    if (auto s = number(v, "--hosts-per-agent", plan.hosts_per_agent); !s) return s;
    // 0 is taken as 1, one host per process.
    plan.hosts_per_agent = std::max(1, plan.hosts_per_agent);
    return base::Ok();
  });
  parser.Switch("--cert-per-host", set(plan.cert_per_host));
  parser.Value("--agent-tickets", numberOf("--agent-tickets", plan.agent_tickets));
  parser.Value("--latency", numberOf("--latency", plan.latency_ms));
  parser.Value("--rtt", numberOf("--rtt", plan.rtt_ms));
  parser.Value("--rtt-jitter", numberOf("--rtt-jitter", plan.rtt_jitter_ms));
  parser.Value("--agent", text(plan.agent));
  // Dialling private addresses needs agents listening there, so this sets both; --serve-private
  // alone leaves the dialled address as it was.
  parser.Switch("--private", [&] {
    plan.use_private = true;
    plan.serve_private = true;
    return base::Ok();
  });
  parser.Switch("--serve-private", set(plan.serve_private));
  parser.Switch("--require-netns", set(args.require_netns));
  parser.Value("--record", [&](const std::string& v) {
    args.record = v;
    // An empty name turns recording off again.
    plan.record = !v.empty();
    return base::Ok();
  });
  parser.Value("--dir", text(plan.dir));
  parser.Switch("--no-netns", [&] {
    args.netns = false;
    return base::Ok();
  });
  parser.Switch("--quiet", set(plan.quiet));
  parser.Switch("--real-agent", set(plan.real_agent));
  // Values pile up in the order given and go at the end of the real agent's arguments, after the
  // limits that realAgentLaunch works out.
  parser.Value("--agent-arg", [&](const std::string& v) {
    plan.agent_args.push_back(v);
    return base::Ok();
  }, /*glued=*/true);
  for (const char* flag : {"--help", "-h"}) parser.Switch(flag, set(args.help), /*ends=*/true);
  parser.RestAfterDashes();

  auto command = parser.Parse(words);
  if (!command) return base::Fail(command.error());
  // Returned before the checks below, so help works beside options that do not go together.
  if (args.help) return args;
  args.command = std::move(*command);

  for (const auto& [flag, list] : lists) {
    if (flag == "--host-agent") {
      // Just the first '=' splits, so "3=delay=5ms" scripts host 3 with "delay=5ms". Without one,
      // substr takes the whole text and the check below turns it down. A list such as "0-2=silent"
      // fails as well: one entry names one host.
      size_t eq = list.find('=');
      auto index = ParseIndexList(list.substr(0, eq), hosts.hosts);
      // One line of the agents' hosts file carries it.
      if (eq == std::string::npos || !index || index->size() != 1 || list.find_first_of("\r\n") != std::string::npos) {
        return base::Fail(flag + " wants INDEX=BEHAVIOUR on one line");
      }
      hosts.scripted[*index->begin()] = list.substr(eq + 1);
      continue;
    }
    auto indexes = ParseIndexList(list, hosts.hosts);
    if (!indexes) return base::Fail(flag + ": " + indexes.error().Text());
    // The last branch takes --no-public by elimination: a flag added to the list above without a
    // branch here would land in without_public.
    std::set<int>& target = flag == "--slow"       ? hosts.slow
                            : flag == "--failing"  ? hosts.failing
                            : flag == "--silent"   ? hosts.silent
                            : flag == "--refusing" ? hosts.refusing
                            : flag == "--dropping" ? hosts.dropping
                            : flag == "--stalling" ? hosts.stalling
                                                   : hosts.without_public;
    // A repeated option adds to the set: "--slow 0 --slow 3" slows both hosts.
    target.insert(indexes->begin(), indexes->end());
  }
  // Refusing, dropping and stalling hosts stay allowed, as they are made without an agent process,
  // and so does --rtt, which acts on the packets.
  if (plan.real_agent && (!hosts.slow.empty() || !hosts.failing.empty() || !hosts.silent.empty() ||
                          !hosts.scripted.empty() || !plan.agent.empty() || plan.latency_ms > 0)) {
    return base::Fail("--real-agent serves real answers: simulator behaviours do not apply");
  }
  if (!plan.agent_args.empty() && !plan.real_agent) return base::Fail("--agent-arg needs --real-agent");
  // Fleet starts a DelayLine just for an rtt above zero, so jitter alone would have no effect.
  if (plan.rtt_jitter_ms > 0 && plan.rtt_ms == 0) return base::Fail("--rtt-jitter needs --rtt");
  // The delay reroutes every local connection to port 1337.
  if (plan.rtt_ms > 0 && !args.netns) return base::Fail("--rtt needs a private network namespace (no --no-netns)");
  return args;
}

}  // namespace zembrant::fleetsim
