/*
 * Delays local TCP traffic on one port by detouring it through a TUN device. Policy routing sends
 * packets to and from the port into the device; a reader thread gives each a due time and queues
 * it, and a writer thread puts it back into the device once that time has come, for the kernel to
 * deliver locally. The two threads share the queue and the stop flag under one mutex. The device
 * is opened before the routing is set up, since the routes name it, and both threads are joined
 * before the rules are undone and the descriptors closed.
 */
#include "tools/fleet-sim/delay_line.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace zembrant::fleetsim {
namespace {

constexpr const char* kDevice = "zdelay0";
constexpr const char* kTable = "1337";
// Larger than the device's MTU of 65535, so one read always takes a whole packet.
constexpr size_t kMaxPacket = 65536;

std::string ipCommand() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  // Without a slash in the name, posix_spawnp searches PATH for it.
  return "ip";
}

// Runs `ip ARGS...`, its output discarded.
base::Status ip(std::vector<std::string> args) {
  args.insert(args.begin(), ipCommand());
  std::vector<char*> argv;
  // These pointers reach into the strings of `args`, which must not change until the spawn is
  // done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string text;
  for (size_t i = 0; i < args.size(); ++i) text += (i ? " " : "") + args[i];
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return base::Fail(fmt::format("{}: {}", text, std::strerror(rc)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Fail(text + ": failed");
  return base::Ok();
}

base::Status writeSetting(const std::string& path, const char* value) {
  std::ofstream out(path);
  out << value;
  // Closing flushes the buffer, so a value the kernel rejects shows up in the check below.
  out.close();
  if (!out) return base::Fail("cannot write " + path);
  return base::Ok();
}

base::Result<int> openTun() {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("/dev/net/tun: {}", std::strerror(errno)));
  ifreq req{};
  // IFF_NO_PI leaves out the extra header, so each read and write is a bare IP packet.
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, kDevice, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("making the TUN device {}: {}", kDevice, std::strerror(err)));
  }
  return fd;
}

// Packets of local sockets to and from the port go out through the device;
// what comes back in from it is delivered locally.
base::Status route(int port) {
  const std::string conf = std::string("/proc/sys/net/ipv4/conf/");
  // By default the kernel drops 127/8 addresses on a device other than loopback, and packets
  // arriving with a local source address.
  for (auto [name, value] : {std::pair{"route_localnet", "1"}, {"accept_local", "1"}, {"rp_filter", "0"}}) {
    if (auto s = writeSetting(conf + kDevice + "/" + name, value); !s) return s;
  }
  // The kernel applies the higher of the "all" and the per-device value, so both must be 0.
  if (auto s = writeSetting(conf + "all/rp_filter", "0"); !s) return s;
  if (auto s = ip({"link", "set", kDevice, "mtu", "65535", "up"}); !s) return s;
  if (auto s = ip({"route", "add", "127.0.0.0/8", "dev", kDevice, "src", "127.0.0.1", "table", kTable}); !s) return s;
  const std::string p = std::to_string(port);
  // "iif lo" matches packets sent by local sockets. Those coming back in through the device do not
  // match, so they reach the local table instead of looping.
  if (auto s = ip({"rule", "add", "pref", "100", "iif", "lo", "ipproto", "tcp", "dport", p, "lookup", kTable}); !s) {
    return s;
  }
  if (auto s = ip({"rule", "add", "pref", "101", "iif", "lo", "ipproto", "tcp", "sport", p, "lookup", kTable}); !s) {
    return s;
  }
  // The local table must come after those rules, or it would claim 127/8 first.
  if (auto s = ip({"rule", "add", "pref", "200", "lookup", "local"}); !s) return s;
  // Removed last, so that a rule for the local table exists throughout.
  return ip({"rule", "del", "pref", "0"});
}

// Gives the namespace its own routing back, so that another fleet in it
// can delay again: the local table first again, the port's rules gone. The
// device's routes go with the device. Best effort: the fleet is ending.
void unroute() {
  (void)ip({"rule", "add", "pref", "0", "lookup", "local"});
  for (const char* pref : {"100", "101", "200"}) (void)ip({"rule", "del", "pref", pref});
}

}  // namespace

base::Result<std::unique_ptr<DelayLine>> DelayLine::Start(DelayOptions options) {
  auto fd = openTun();
  if (!fd) return base::Fail(fd.error());
  if (auto s = route(options.port); !s) {
    ::close(*fd);
    return base::Fail("delaying port " + std::to_string(options.port) + ": " + s.error().Text());
  }
  int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    ::close(*fd);
    return base::Fail(fmt::format("eventfd: {}", std::strerror(errno)));
  }
  // From here on the object owns both descriptors, and its destructor closes them.
  return std::unique_ptr<DelayLine>(new DelayLine(options, *fd, stop));
}

DelayLine::DelayLine(DelayOptions options, int tun_fd, int stop_fd)
    : options_(options), tun_fd_(tun_fd), stop_fd_(stop_fd) {
  reader_ = std::thread([this] { readPackets(); });
  writer_ = std::thread([this] { writePackets(); });
}

DelayLine::~DelayLine() {
  {
    // Set under the mutex, so the writer cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // The condition variable wakes only the writer; the reader sleeps in poll and needs this
  // descriptor to become readable.
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  reader_.join();
  writer_.join();
  unroute();
  ::close(stop_fd_);
  ::close(tun_fd_);
}

void DelayLine::readPackets() {
  std::string buffer(kMaxPacket, '\0');
  // Request and reply each cross the device once, so each gets half: an rtt of 40 ms holds every
  // packet for 20 ms.
  const auto half = std::chrono::duration_cast<Clock::duration>(options_.rtt) / 2;
  const auto jitter = std::chrono::duration_cast<Clock::duration>(options_.jitter);
  for (;;) {
    pollfd fds[2] = {{tun_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // An interrupted poll leaves revents at zero, so the loop simply polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    ssize_t n = ::read(tun_fd_, buffer.data(), buffer.size());
    if (n <= 0) continue;
    Clock::time_point due = Clock::now() + half;
    if (jitter.count() > 0) {
      due += Clock::duration(std::uniform_int_distribution<Clock::rep>(0, jitter.count())(random_));
    }
    // A packet never overtakes the one before it.
    due = std::max(due, last_due_);
    last_due_ = due;
    {
      std::lock_guard lock(mu_);
      held_.push_back(Held{due, buffer.substr(0, size_t(n))});
    }
    cv_.notify_one();
  }
}

void DelayLine::writePackets() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !held_.empty(); });
    // Packets still held at this point are dropped.
    if (stop_) return;
    Clock::time_point due = held_.front().due;
    if (Clock::now() < due) {
      // Due times never decrease along the queue, so a new packet cannot be due before the front
      // one, and only stopping needs to cut this wait short.
      cv_.wait_until(lock, due, [&] { return stop_; });
      continue;
    }
    Held next = std::move(held_.front());
    held_.pop_front();
    // Released during the write so that the reader can go on queueing.
    lock.unlock();
    (void)!::write(tun_fd_, next.packet.data(), next.packet.size());
    lock.lock();
  }
}

}  // namespace zembrant::fleetsim
