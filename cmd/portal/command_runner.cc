#include "cmd/portal/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zembrant::agent {
namespace {

using Clock = std::chrono::steady_clock;

// After the command has exited, output still in flight is read for this
// long; a background process that keeps the pipe open does not hold the
// answer any longer.
constexpr std::chrono::milliseconds kDrainAfterExit{200};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class Collector {
 public:
  explicit Collector(const CommandLimits& limits) : limits_(limits) {}

  void Add(const char* data, size_t n, CommandOutcome& out) {
    size_t room = limits_.max_output > out.output.size() ? limits_.max_output - out.output.size() : 0;
    size_t keep = std::min(room, n);
    out.output.append(data, keep);
    out.dropped += n - keep;
    tail_.append(data, n);
    if (tail_.size() > 2 * limits_.tail) tail_.erase(0, tail_.size() - limits_.tail);
  }
  void Finish(CommandOutcome& out) {
    if (tail_.size() > limits_.tail) tail_.erase(0, tail_.size() - limits_.tail);
    out.tail = std::move(tail_);
  }

 private:
  const CommandLimits& limits_;
  std::string tail_;
};

}  // namespace

CommandOutcome RunCommandLine(const std::string& name, const std::vector<std::string>& args,
                              const CommandLimits& limits) {
  CommandOutcome out;
  if (name.empty()) {
    out.end = CommandOutcome::End::kNotStarted;
    out.error = "empty command name";
    return out;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    out.end = CommandOutcome::End::kNotStarted;
    out.error = std::string("pipe: ") + std::strerror(errno);
    return out;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // Whatever the agent was started with (or opens without close-on-exec)
  // stays out of the command.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that a timeout takes its children too;
  // default signal handling and an empty mask, whatever the agent has
  // (glibc leaves its two internal signals ignored, which every glibc
  // program resets at start-up).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    out.end = CommandOutcome::End::kNotStarted;
    out.error = std::strerror(err);
    return out;
  }

  const Clock::time_point deadline = Clock::now() + limits.timeout;
  Collector collector(limits);
  int pidfd = pidfdOpen(pid);
  bool exited = false, pipe_open = true, timed_out = false;
  Clock::time_point drain_until{};
  char buf[65536];
  while (pipe_open || !exited) {
    Clock::time_point now = Clock::now();
    Clock::time_point until = exited ? std::min(deadline, drain_until) : deadline;
    if (now >= until) {
      if (!exited) timed_out = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pipe_open) fds[n++] = {pipe_fds[0], POLLIN, 0};
    int pid_slot = -1;
    if (!exited && pidfd >= 0) {
      pid_slot = static_cast<int>(n);
      fds[n++] = {pidfd, POLLIN, 0};
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a pidfd (old kernels) the exit is looked for every 50 ms.
    if (pidfd < 0 && !exited) wait = std::min<long long>(wait, 50);
    int ready = ::poll(fds, n, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) break;
    if (pipe_open && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
      if (got > 0) {
        collector.Add(buf, static_cast<size_t>(got), out);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe_open = false;
      }
    }
    bool pid_ready = pid_slot >= 0 && ready > 0 && (fds[pid_slot].revents & POLLIN) != 0;
    if (!exited && (pid_ready || pidfd < 0)) {
      siginfo_t info{};
      // WNOWAIT: the child stays a zombie, so its process group cannot be
      // reused before a kill below.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        drain_until = Clock::now() + kDrainAfterExit;
      }
    }
  }
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  ::close(pipe_fds[0]);
  collector.Finish(out);
  if (timed_out) {
    out.end = CommandOutcome::End::kTimedOut;
  } else if (WIFSIGNALED(status)) {
    out.end = CommandOutcome::End::kSignalled;
    out.code = WTERMSIG(status);
  } else {
    out.end = CommandOutcome::End::kExited;
    out.code = WEXITSTATUS(status);
  }
  return out;
}

}  // namespace zembrant::agent
