/*
 * Starts a program with fork and exec and looks after it until it has been reaped. Spawn returns a
 * Child only once exec has succeeded, as far as the report pipe tells. From then on pid_ is the
 * shared state: positive while there is a process to wait for, -1 once it has been reaped or moved
 * away. Wait, Poll and WhileStopped collect the status through reap and clear pid_, so a reused
 * process number is not signalled. Stop is built on Poll and Wait, and the destructor calls it.
 */
#include "tools/fleet-sim/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace zembrant::fleetsim {
namespace {

// Follows the shell's convention: exit 3 gives 3, and death by SIGKILL (9) gives 128 + 9 = 137.
int statusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return 1;
}

}  // namespace

base::Result<Child> Child::Spawn(const Launch& launch) {
  if (launch.argv.empty()) return base::Fail("nothing to run");
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    // Overridden variables are dropped here as well as unset ones; otherwise the child would get
    // two entries for the same key.
    bool drop = launch.env.contains(key);
    for (const auto& u : launch.unset_env) drop = drop || u == key;
    if (!drop) env_storage.push_back(std::move(entry));
  }
  for (const auto& [key, value] : launch.env) env_storage.push_back(key + "=" + value);
  // These arrays point into the strings' own storage, so they are filled only after env_storage is
  // complete; a later push_back could move the strings and leave the pointers dangling.
  std::vector<char*> envp, argv;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_storage = launch.argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_fd = -1, err_fd = -1;
  if (!launch.stdout_path.empty()) {
    out_fd = open(launch.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out_fd < 0) return base::Fail(fmt::format("{}: {}", launch.stdout_path, std::strerror(errno)));
  }
  if (!launch.stderr_path.empty()) {
    err_fd = open(launch.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err_fd < 0) {
      if (out_fd >= 0) close(out_fd);
      return base::Fail(fmt::format("{}: {}", launch.stderr_path, std::strerror(errno)));
    }
  }
  // A pipe closed on exec tells the parent whether exec worked.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return base::Fail(fmt::format("pipe: {}", std::strerror(errno)));
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(report[0]);
    close(report[1]);
    if (out_fd >= 0) close(out_fd);
    if (err_fd >= 0) close(err_fd);
    return base::Fail(fmt::format("fork: {}", std::strerror(saved)));
  }
  if (pid == 0) {
    close(report[0]);
    // The death signal covers only a parent that dies after this call. If it died between fork and
    // here, the child already has another parent, and the getppid check ends it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // In its own group the child does not get a Ctrl-C that the terminal sends to this tool's
    // group.
    if (launch.own_process_group) setpgid(0, 0);
    // A blocked signal mask is also inherited across exec, and would keep SIGTERM from Stop
    // pending.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dispositions set to ignore survive exec; the child starts afresh.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(sig, SIG_DFL);
    // dup2 clears close-on-exec on the copy, so only descriptors 1 and 2 reach the program and the
    // originals close at exec.
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    if (std::strchr(argv[0], '/') != nullptr) {
      execve(argv[0], argv.data(), envp.data());
    } else {
      // The search uses PATH from this process's environment, not a PATH set in launch.env.
      execvpe(argv[0], argv.data(), envp.data());
    }
    int e = errno;
    (void)!write(report[1], &e, sizeof e);
    _exit(127);
  }
  // While the parent held this end open, the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = read(report[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int is the child's errno from a failed exec; end of file gives 0. The waitpid keeps
  // the failed child from staying a zombie.
  if (n == sizeof exec_errno) {
    waitpid(pid, nullptr, 0);
    return base::Fail(fmt::format("cannot run {}: {}", launch.argv[0], std::strerror(exec_errno)));
  }
  Child child;
  child.pid_ = pid;
  child.name_ = launch.argv[0];
  return child;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old process is ended first, since its number is about to be overwritten.
    if (running()) Stop();
    pid_ = other.pid_;
    name_ = std::move(other.name_);
    peak_rss_kb_ = other.peak_rss_kb_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (running()) Stop();
}

pid_t Child::reap(int* raw, int options) {
  rusage usage{};
  pid_t r = wait4(pid_, raw, options, &usage);
  // A stop is not an end, and with WNOHANG a result of 0 leaves `raw` unset, so neither updates
  // the peak.
  if (r > 0 && !WIFSTOPPED(*raw)) peak_rss_kb_ = usage.ru_maxrss;
  return r;
}

int Child::Wait() {
  if (!running()) return 0;
  int raw = 0;
  while (reap(&raw, 0) < 0) {
    if (errno != EINTR) {
      pid_ = -1;
      return 1;
    }
  }
  pid_ = -1;
  return statusOf(raw);
}

bool Child::Poll(int& status) {
  if (!running()) {
    status = 0;
    return true;
  }
  int raw = 0;
  pid_t r = reap(&raw, WNOHANG);
  if (r == 0) return false;
  pid_ = -1;
  status = r < 0 ? 1 : statusOf(raw);
  return true;
}

bool Child::WhileStopped(const std::function<void()>& while_stopped, int& status) {
  if (!running()) {
    status = 0;
    return false;
  }
  kill(pid_, SIGSTOP);
  // The parent hears of a stop only once every thread of the child has stopped.
  for (;;) {
    int raw = 0;
    // WUNTRACED makes the wait return for a stop as well as for an end.
    pid_t r = reap(&raw, WUNTRACED);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      pid_ = -1;
      status = 1;
      return false;
    }
    if (WIFSTOPPED(raw)) break;
    pid_ = -1;
    status = statusOf(raw);
    return false;
  }
  while_stopped();
  kill(pid_, SIGCONT);
  return true;
}

void Child::Signal(int signal) {
  if (running()) kill(pid_, signal);
}

// Polls every 5 ms so that a quick exit is noticed early. A process that outlasts `grace` is
// killed and normally yields 137.
int Child::Stop(std::chrono::milliseconds grace) {
  if (!running()) return 0;
  kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (!Poll(status)) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      return Wait();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

}  // namespace zembrant::fleetsim
