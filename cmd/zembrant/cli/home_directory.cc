#include "cmd/zembrant/cli/home_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/common/base/text.h"

extern char** environ;

namespace zembrant::cli {
namespace {

std::string userDatabaseHome() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, and the size is only a hint in any case, hence
  // the fallback and the growing below.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (int tries = 0; tries < 8; ++tries) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE) {
      // ERANGE means the entry did not fit. Doubling at most eight times keeps a misbehaving
      // database from growing the buffer without end.
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // No entry, or a database that cannot be read: the shell is asked next.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return "";
    // pw_dir points into buffer, so it is copied into the returned string before the buffer goes
    // away.
    return found->pw_dir;
  }
  return "";
}

// Runs sh -c "cd && pwd" with standard input and error on /dev/null.
base::Result<std::string> shellHome() {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return base::Fail(std::string("could not run sh: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Both pipe ends close on exec; the copy made on descriptor 1 does not, so the shell holds the
  // pipe only as its standard output.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "sh";
  char arg1[] = "-c";
  char arg2[] = "cd && pwd";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end before reading, or the read loop would never see the end
  // of the output.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return base::Fail(std::string("could not run sh: ") + std::strerror(rc));
  }
  std::string output;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A home directory is a path: a shell that talks on and on is cut off.
    if (output.size() < 65536) output.append(chunk, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  int wstatus = 0;
  // Collects the child so that no zombie stays behind, and tries again when a signal interrupts
  // the wait. The exit status is not used: a failed cd prints no path, and the caller rejects
  // blank output.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return output;
}

}  // namespace

HomeSources SystemHomeSources() {
  return {
      .environment = []() -> std::optional<std::string> {
        const char* home = std::getenv("HOME");
        if (home == nullptr) return std::nullopt;
        return std::string(home);
      },
      .user_database = userDatabaseHome,
      .shell = shellHome,
  };
}

base::Result<FoundHome> FindHomeDirectory(const HomeSources& sources) {
  if (auto home = sources.environment(); home && !home->empty()) return FoundHome{.path = *home};
  if (std::string home = sources.user_database(); !home.empty()) return FoundHome{.path = home};
  auto output = sources.shell();
  if (!output) return std::unexpected(output.error());
  std::string_view home = base::TrimSpace(*output);
  if (home.empty()) return base::Fail("blank output when reading home directory");
  return FoundHome{.path = std::string(home), .from_shell = true};
}

base::Result<std::string> LookupHomeDirectory(const HomeSources& sources) {
  auto found = FindHomeDirectory(sources);
  if (!found) return std::unexpected(found.error());
  return found->path;
}

namespace {

const base::Result<FoundHome>& foundHome() {
  static const base::Result<FoundHome> home = FindHomeDirectory(SystemHomeSources());
  return home;
}

}  // namespace

base::Result<std::string> HomeDirectory() {
  const base::Result<FoundHome>& home = foundHome();
  if (!home) return std::unexpected(home.error());
  return home->path;
}

std::string CredentialsHomeDirectory() {
  const base::Result<FoundHome>& home = foundHome();
  return home && !home->from_shell ? home->path : "";
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += element;
  }
  if (joined.empty()) return "";
  // Decides what a leading ".." means: "/.." cannot rise above the root and becomes "/", while
  // "../x" has to keep it.
  bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it, so "home/./a/../ops" becomes "home/ops". One that was
      // itself kept is not removed, so "../../x" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Elements that cancel out, as in "a/..", mean the current directory; only a list with nothing
  // but empty elements gives an empty string.
  if (out.empty()) return ".";
  return out;
}

}  // namespace zembrant::cli
