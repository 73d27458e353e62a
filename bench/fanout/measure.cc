// measure: runs a command and prints, on standard error, its wall time, CPU
// time (user + system, its whole process tree), peak resident memory (the
// largest single process of the tree), the most threads it ran at once and,
// with --agents, how much CPU the simulated fleet's agents used meanwhile.
//
//   measure [--agents "PID..."] [--out FILE] LABEL COMMAND [ARG...]
//
// --out FILE also writes the figures to FILE as shell assignments (wall=,
// cpu=, peak_mb=, threads=, agents_cpu=, agents_busy=, agent_cores=,
// status=, and start=, the wall-clock start in seconds since the epoch, to
// set against the timestamps of what the command logged) for scripts.
//
// The agents' figure shows whether the fleet limited the run: their CPU
// seconds over the wall time is the number of cores they kept busy, next
// to the number of cores they may use.
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// utime + stime of a whole process (its ended threads included), in seconds.
double processCpu(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int threadCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<pid_t> agents;
  const char* out_path = nullptr;
  int first = 1;
  for (; first + 1 < argc; first += 2) {
    if (std::strcmp(argv[first], "--agents") == 0) {
      std::istringstream pids(argv[first + 1]);
      for (long pid; pids >> pid;) agents.push_back(static_cast<pid_t>(pid));
    } else if (std::strcmp(argv[first], "--out") == 0) {
      out_path = argv[first + 1];
    } else {
      break;
    }
  }
  if (argc < first + 2) {
    std::fprintf(stderr, "usage: measure [--agents \"PID...\"] [--out FILE] LABEL COMMAND [ARG...]\n");
    return 2;
  }
  const char* label = argv[first];
  std::vector<double> agents_before;
  for (pid_t a : agents) agents_before.push_back(processCpu(a));

  auto start = std::chrono::steady_clock::now();
  timespec start_epoch{};
  clock_gettime(CLOCK_REALTIME, &start_epoch);
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[first + 1], argv + first + 1);
    std::perror(argv[first + 1]);
    _exit(127);
  }
  // Counts threads every 20 ms until the command ends.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  int max_threads = 0;
  for (;;) {
    max_threads = std::max(max_threads, threadCount(pid));
    if (pidfd < 0) break;
    pollfd p{pidfd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) break;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  std::fprintf(stderr, "%-10s wall %7.3f s   cpu %7.3f s (user %7.3f s)   peak %7.1f MB   threads %5d   status %d\n",
               label, wall, cpu, seconds(usage.ru_utime), peak_mb, max_threads, exit_status);
  double agents_cpu = 0, busiest = 0;
  int cores = 0;
  if (!agents.empty()) {
    for (size_t i = 0; i < agents.size(); ++i) {
      double used = processCpu(agents[i]) - agents_before[i];
      agents_cpu += used;
      busiest = std::max(busiest, used);
    }
    cpu_set_t set;
    cores = sched_getaffinity(agents[0], sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    std::fprintf(stderr, "%-10s agents cpu %7.3f s = %5.2f of %d cores busy (%zu processes, busiest %6.3f s)\n", "",
                 agents_cpu, wall > 0 ? agents_cpu / wall : 0, cores, agents.size(), busiest);
  }
  if (out_path != nullptr) {
    if (FILE* out = std::fopen(out_path, "w")) {
      std::fprintf(out, "wall=%.3f\ncpu=%.3f\npeak_mb=%.1f\nthreads=%d\nagents_cpu=%.3f\nagents_busy=%.2f\n"
                   "agent_cores=%d\nstatus=%d\nstart=%ld.%09ld\n", wall, cpu, peak_mb, max_threads, agents_cpu,
                   wall > 0 ? agents_cpu / wall : 0, cores, exit_status, static_cast<long>(start_epoch.tv_sec),
                   start_epoch.tv_nsec);
      std::fclose(out);
    }
  }
  return exit_status;
}
