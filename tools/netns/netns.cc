#include "tools/netns/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace zembrant::netns {
namespace {

bool writeFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

base::Status bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  if (rc == 0 && (req.ifr_flags & IFF_UP) == 0) {
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    rc = ::ioctl(fd, SIOCSIFFLAGS, &req);
  }
  int saved = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(fmt::format("bringing lo up: {}", std::strerror(saved)));
  return base::Ok();
}

}  // namespace

base::Status EnterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace of our own grants the right.
    int first = errno;
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      return base::Fail(fmt::format("no private network namespace: {}; in a user namespace: {}",
                                    std::strerror(first), std::strerror(errno)));
    }
    writeFile("/proc/self/setgroups", "deny");
    if (!writeFile("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !writeFile("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
      return base::Fail("cannot map the user into the new user namespace");
    }
  }
  return bringLoopbackUp();
}

base::Status EnterPrivateNetworkOnce() {
  static std::once_flag once;
  static base::Status outcome = base::Ok();
  std::call_once(once, [] { outcome = EnterPrivateNetwork(); });
  return outcome;
}

}  // namespace zembrant::netns
