/*
 * Moves the process into a fresh network namespace and brings up its loopback interface. The
 * exported function runs the helper through a once flag, so the first outcome and its failure text
 * stay in statics and answer later calls.
 */
#include "tests/tls/netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zembrant::tlstest {
namespace {

bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

bool enter(std::string* why) {
  if (::unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace of our own grants the right.
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    // Both ids are read before this call: inside a new user namespace they show as the overflow id
    // until the maps below are written.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = std::string("cannot make a private network namespace: ") + std::strerror(errno);
      return false;
    }
    // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this comes
    // first.
    writeText("/proc/self/setgroups", "deny");
    // Maps one id to itself: uid 1000 writes "1000 1000 1".
    writeText("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    writeText("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  // IFF_UP is added to the flags just read, so the others are kept.
  req.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  if (!ok) *why = std::string("cannot bring lo up: ") + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

bool EnterPrivateNetwork(std::string* why) {
  static std::once_flag once;
  static bool entered = false;
  static std::string reason;
  std::call_once(once, [] { entered = enter(&reason); });
  if (!entered && why != nullptr) *why = reason;
  return entered;
}

}  // namespace zembrant::tlstest
