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
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/fleet-sim/fleet.h"
#include "tools/fleet-sim/fleet_args.h"
#include "tools/netns/netns.h"

namespace zembrant::fleetsim {
namespace {

// 0 until a stop signal arrives, then its number.
volatile sig_atomic_t g_stop_signal = 0;
// Positive only while the command runs. The handler must test for that, since kill with -1 would
// signal every process this user may signal.
volatile pid_t g_command_pid = -1;

// Runs in signal context, so it does no more than store values and call kill, which is
// async-signal-safe. SIGHUP, too, is passed on to the command as SIGTERM.
void onStopSignal(int signal) {
  g_stop_signal = signal;
  pid_t pid = g_command_pid;
  if (pid > 0) kill(pid, SIGTERM);
}

// The helper programs are looked up beside this executable, wherever it was started from. If the
// link cannot be read, the current directory is used.
std::string selfDirectory() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

void writeRecord(const FleetRecord& record, const std::string& path) {
  std::ofstream out(path, std::ios::trunc);
  out << record.ToJSON().dump(1) << "\n";
  out.close();
  if (!out) std::fprintf(stderr, "fleet-sim: cannot write %s\n", path.c_str());
}

int run(FleetArgs args) {
  FleetPlan& plan = args.plan;
  plan.bin_dir = selfDirectory();
  // A fleet that cannot be planned is said before any namespace is made.
  if (auto hosts = PlanFleet(plan.hosts); !hosts) {
    std::fprintf(stderr, "fleet-sim: %s\n", hosts.error().Text().c_str());
    return 1;
  }
  if (args.netns || args.require_netns) {
    if (auto s = netns::EnterPrivateNetwork(); !s) {
      if (args.require_netns) {
        std::fprintf(stderr, "fleet-sim: %s\n", s.error().Text().c_str());
        return 77;
      }
      if (!plan.quiet) std::fprintf(stderr, "fleet-sim: %s; staying in this network namespace\n", s.error().Text().c_str());
    }
  }
  auto fleet = Fleet::Start(plan);
  if (!fleet) {
    std::fprintf(stderr, "fleet-sim: %s\n", fleet.error().Text().c_str());
    return 1;
  }
  if (g_stop_signal != 0) return 128 + g_stop_signal;
  Child::Launch command;
  command.argv = args.command;
  auto status = (*fleet)->Run(command, [](pid_t pid) {
    g_command_pid = pid;
    // A signal that came while the command was being started is its too.
    if (g_stop_signal != 0) kill(pid, SIGTERM);
  });
  g_command_pid = -1;
  if (!status) {
    std::fprintf(stderr, "fleet-sim: %s\n", status.error().Text().c_str());
    return 127;
  }
  if (!args.record.empty()) writeRecord((*fleet)->Finish(), args.record);
  return *status;
}

}  // namespace
}  // namespace zembrant::fleetsim

int main(int argc, char** argv) {
  using namespace zembrant::fleetsim;
  auto args = ParseFleetArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    std::fprintf(stderr, "fleet-sim: %s\n\n%s", args.error().Text().c_str(), std::string(Usage()).c_str());
    return 2;
  }
  if (args->help) {
    std::fputs(std::string(Usage()).c_str(), stdout);
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  // Ctrl-C reaches the command itself; the fleet outlives it only to clean up.
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  return run(std::move(*args));
}
