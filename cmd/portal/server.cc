#include "cmd/portal/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cmd/portal/client_allow_list.h"
#include "pkg/common/base/text.h"
#include "pkg/common/cryptoutil/peer_names.h"

namespace zembrant::agent {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kWatchdogTick{20};
// Each connection runs on a thread of its own with a small stack: the
// session's buffers live on the heap.
constexpr size_t kConnectionStack = 256 << 10;

base::Result<int> listenOn(const std::string& ip, int port, bool dual_stack) {
  sockaddr_storage addr{};
  socklen_t len;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return base::Fail(fmt::format("listen: {} is not an IP address", base::Quote(ip)));
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("listen on {}: socket: {}", ip, std::strerror(errno)));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.ss_family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual_stack ? &zero : &one, sizeof one);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("listen on {}: {}", FormatPeer(&addr), std::strerror(err)));
  }
  return fd;
}

}  // namespace

std::string FormatPeer(const void* p) {
  const auto& addr = *static_cast<const sockaddr_storage*>(p);
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
      return fmt::format("{}:{}", text, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
  }
  return "-";
}

struct Watchdog::Entry {
  rpc::Transport* transport;
  Clock::time_point deadline = Clock::time_point::max();
  bool closed = false;
};

Watchdog::Watchdog() : thread_([this] { loop(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

Watchdog::Entry* Watchdog::Add(rpc::Transport* transport) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::make_unique<Entry>(Entry{transport}));
  return entries_.back().get();
}

void Watchdog::Set(Entry* entry, Clock::time_point deadline) {
  std::lock_guard lock(mu_);
  entry->deadline = deadline;
}

void Watchdog::Remove(Entry* entry) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [entry](const std::unique_ptr<Entry>& e) { return e.get() == entry; });
}

void Watchdog::loop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    wake_.wait_for(lock, kWatchdogTick);
    Clock::time_point now = Clock::now();
    for (auto& e : entries_) {
      // Closing never blocks: it shuts the socket down, which wakes the
      // session's blocked read or write.
      if (!e->closed && e->deadline <= now) {
        e->closed = true;
        (void)e->transport->Close();
      }
    }
  }
}

Server::Server(const Options& options, std::shared_ptr<const cryptoutil::TLSServerConfig> tls, Host& host,
               AuditLog& audit)
    : options_(options), tls_(std::move(tls)), calls_(options_, host, &audit), gate_(options_.max_calls), audit_(audit) {
  context_.calls = &calls_;
  context_.gate = &gate_;
  context_.audit = &audit_;
  context_.allowed_clients = &options_.allowed_clients;
  context_.request_timeout = options_.request_timeout;
  context_.call_timeout = options_.call_timeout;
}

base::Result<std::unique_ptr<Server>> Server::Start(const Options& options,
                                                    std::shared_ptr<const cryptoutil::TLSServerConfig> tls,
                                                    Host& host, AuditLog& audit) {
  std::unique_ptr<Server> server(new Server(options, std::move(tls), host, audit));
  if (auto s = server->listen(); !s) return base::Fail(s.error());
  return server;
}

Server::~Server() {
  for (int fd : listeners_) ::close(fd);
}

base::Status Server::listen() {
  std::vector<std::string> ips = options_.listen;
  bool every = ips.empty();
  if (every) ips = {"::"};
  for (const std::string& ip : ips) {
    auto fd = listenOn(ip, options_.port, every);
    if (!fd && every) fd = listenOn("0.0.0.0", options_.port, false);  // a host without IPv6
    if (!fd) return base::Fail(fd.error());
    listeners_.push_back(*fd);
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len);
    addresses_.push_back(FormatPeer(&addr));
  }
  return base::Ok();
}

bool Server::Run(int stop_fd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto watch = [ep](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  };
  watch(stop_fd);
  for (int fd : listeners_) watch(fd);
  bool stopping = false;
  while (!stopping) {
    epoll_event events[16];
    int n = ::epoll_wait(ep, events, 16, -1);
    if (n < 0 && errno != EINTR) break;
    threads_.JoinEnded();
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == stop_fd) {
        stopping = true;
      } else {
        accept(events[i].data.fd);
      }
    }
  }
  ::close(ep);
  for (int fd : listeners_) ::close(fd);
  listeners_.clear();
  // Calls in flight end within their bounds; connections still waiting for
  // a request are given the same time and no more.
  {
    std::unique_lock lock(mu_);
    if (!idle_.wait_for(lock, options_.call_timeout + std::chrono::seconds(3), [this] { return connections_ == 0; })) {
      return false;
    }
  }
  threads_.JoinAll();
  return true;
}

void Server::accept(int listener) {
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: the connection waits in the backlog
        // until some are given back.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    std::string peer = FormatPeer(&addr);
    {
      std::lock_guard lock(mu_);
      if (connections_ >= options_.max_connections) {
        ::close(fd);
        audit_.Write({.peer = peer, .outcome = fmt::format("refused: {} connections already", connections_)});
        continue;
      }
      ++connections_;
    }
    int err = threads_.Start(kConnectionStack, [this, fd, peer]() mutable { serve(fd, std::move(peer)); });
    if (err != 0) {
      audit_.Write({.peer = peer, .outcome = fmt::format("refused: no thread: {}", std::strerror(err))});
      ::close(fd);
      std::lock_guard lock(mu_);
      --connections_;
      idle_.notify_all();
    }
  }
}

void Server::serve(int fd, std::string peer) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const Clock::time_point accepted = Clock::now();
  auto tls = cryptoutil::AcceptTLS(fd, *tls_, peer, accepted + options_.handshake_timeout);
  if (!tls) {
    audit_.Write({.peer = peer,
                  .outcome = "handshake failed: " + tls.error().Text(),
                  .duration = Clock::now() - accepted});
  } else {
    Admission admission = AdmitClient(cryptoutil::PeerNames(tls->stream->ssl()), options_.allowed_clients);
    Caller caller;
    caller.identity = admission.client;
    caller.common_name = admission.common_name;
    caller.peer = peer;
    caller.allowed = admission.allowed;
    rpc::Transport& transport = *tls->stream;
    Watchdog::Entry* entry = watchdog_.Add(&transport);
    std::function<void(Clock::time_point)> set = [&](Clock::time_point d) { watchdog_.Set(entry, d); };
    ServeConnection(transport, context_, caller, set);
    watchdog_.Remove(entry);
    (void)transport.Close();
    tls->stream.reset();
  }
  std::lock_guard lock(mu_);
  --connections_;
  idle_.notify_all();
}

}  // namespace zembrant::agent
