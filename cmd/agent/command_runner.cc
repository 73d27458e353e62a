#include "cmd/agent/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

extern char** environ;

namespace zembrant::agent {
namespace {

using Clock = std::chrono::steady_clock;

// After the command has exited, output still in flight is read for this
// long; a background process that keeps the pipe open does not hold the
// answer any longer.
constexpr std::chrono::milliseconds kDrainAfterExit{200};

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

CommandOutcome notStarted(std::string why) {
  CommandOutcome out;
  out.end = CommandOutcome::End::kNotStarted;
  out.error = std::move(why);
  return out;
}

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

bool CommandCut::attach(pid_t group) {
  std::lock_guard lock(mu_);
  if (cut_) return false;
  group_ = group;
  return true;
}

void CommandCut::detach() {
  std::lock_guard lock(mu_);
  group_ = -1;
}

void CommandCut::Cut(const std::string& reason) {
  std::lock_guard lock(mu_);
  if (cut_) return;
  cut_ = true;
  reason_ = reason;
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

bool CommandCut::WasCut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

std::string CommandCut::Reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

// One command from spawn to reap. The child stays unreaped (a zombie at
// worst) until Reap, so that its process group can be killed safely until
// then.
class RunningCommand {
 public:
  explicit RunningCommand(const CommandLimits& limits) : limits_(limits), collector_(limits) {}
  ~RunningCommand() {
    if (pidfd_ >= 0) ::close(pidfd_);
    if (pipe_ >= 0) ::close(pipe_);
  }
  RunningCommand(const RunningCommand&) = delete;
  RunningCommand& operator=(const RunningCommand&) = delete;

  // Starts the command; the error text when it cannot start.
  std::optional<std::string> Spawn(const std::string& name, const std::vector<std::string>& args);
  // Reads output until the command has exited and its output is drained,
  // or its time is up.
  void Collect(CommandOutcome& out);
  // Kills what is left when the time ran out, reaps the child and says how
  // it ended.
  void Reap(CommandOutcome& out);

 private:
  const CommandLimits& limits_;
  Collector collector_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int pipe_ = -1;  // the read end
  bool timed_out_ = false;
};

std::optional<std::string> RunningCommand::Spawn(const std::string& name, const std::vector<std::string>& args) {
  if (name.empty()) return "empty command name";
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  pipe_ = pipe_fds[0];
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
  // A process group of its own, so that a timeout or a cut takes its
  // children too; default signal handling and an empty mask, whatever the
  // agent has (glibc leaves its two internal signals ignored, which every
  // glibc program resets at start-up).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int err = ::posix_spawnp(&pid_, name.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  if (err != 0) {
    pid_ = -1;
    return std::string(std::strerror(err));
  }
  pidfd_ = pidfdOpen(pid_);
  // Cut before it could be attached: it goes at once.
  if (limits_.cut != nullptr && !limits_.cut->attach(pid_)) ::kill(-pid_, SIGKILL);
  return std::nullopt;
}

void RunningCommand::Collect(CommandOutcome& out) {
  const Clock::time_point deadline = Clock::now() + limits_.timeout;
  bool exited = false, pipe_open = true;
  Clock::time_point drain_until{};
  char buf[65536];
  while (pipe_open || !exited) {
    Clock::time_point now = Clock::now();
    Clock::time_point until = exited ? std::min(deadline, drain_until) : deadline;
    if (now >= until) {
      if (!exited) timed_out_ = true;
      return;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (pipe_open) fds[n++] = {pipe_, POLLIN, 0};
    int pid_slot = -1;
    if (!exited && pidfd_ >= 0) {
      pid_slot = static_cast<int>(n);
      fds[n++] = {pidfd_, POLLIN, 0};
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a pidfd (old kernels) the exit is looked for every 50 ms.
    if (pidfd_ < 0 && !exited) wait = std::min<long long>(wait, 50);
    int ready = ::poll(fds, n, static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) return;
    if (pipe_open && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t got = ::read(pipe_, buf, sizeof buf);
      if (got > 0) {
        collector_.Add(buf, static_cast<size_t>(got), out);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe_open = false;
      }
    }
    bool pid_ready = pid_slot >= 0 && ready > 0 && (fds[pid_slot].revents & POLLIN) != 0;
    if (!exited && (pid_ready || pidfd_ < 0)) {
      siginfo_t info{};
      // WNOWAIT: the child stays a zombie, so its process group cannot be
      // reused before a kill.
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
        exited = true;
        drain_until = Clock::now() + kDrainAfterExit;
      }
    }
  }
}

void RunningCommand::Reap(CommandOutcome& out) {
  if (timed_out_) ::kill(-pid_, SIGKILL);
  // From here on the group is not killed from outside: the leader is
  // about to be reaped.
  if (limits_.cut != nullptr) limits_.cut->detach();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  collector_.Finish(out);
  if (limits_.cut != nullptr && limits_.cut->WasCut() && !WIFEXITED(status)) {
    out.end = CommandOutcome::End::kCut;
    out.error = limits_.cut->Reason();
  } else if (timed_out_) {
    out.end = CommandOutcome::End::kTimedOut;
  } else if (WIFSIGNALED(status)) {
    out.end = CommandOutcome::End::kSignalled;
    out.code = WTERMSIG(status);
  } else {
    out.end = CommandOutcome::End::kExited;
    out.code = WEXITSTATUS(status);
  }
}

CommandOutcome RunCommandLine(const std::string& name, const std::vector<std::string>& args,
                              const CommandLimits& limits) {
  if (limits.cut != nullptr && limits.cut->WasCut()) {
    CommandOutcome out = notStarted(limits.cut->Reason());
    out.end = CommandOutcome::End::kCut;
    return out;
  }
  RunningCommand command(limits);
  if (auto error = command.Spawn(name, args)) return notStarted(std::move(*error));
  CommandOutcome out;
  command.Collect(out);
  command.Reap(out);
  return out;
}

}  // namespace zembrant::agent
