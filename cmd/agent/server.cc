#include "cmd/agent/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cmd/agent/client_allow_list.h"
#include "pkg/common/base/text.h"
#include "pkg/common/cryptoutil/peer_names.h"
#include "pkg/common/event/listen.h"

namespace zembrant::agent {
namespace {

using Clock = std::chrono::steady_clock;

// After the stop, answers still going out get this long beyond the call
// bound and the linger.
constexpr std::chrono::seconds kStopMargin{3};
// Each connection runs on a thread of its own with a small stack: the
// session's buffers live on the heap.
constexpr size_t kConnectionStack = 256 << 10;

using LoopClock = event::Loop::Clock;

LoopClock::time_point onLoopClock(Clock::time_point when) { return LoopClock::now() + (when - Clock::now()); }

}  // namespace

std::string FormatPeer(const void* p) { return event::SocketAddressText(p); }

// A listening socket: accepts whenever it is readable.
class Server::Listener final : public event::Handler {
 public:
  Listener(Server& server, int fd, const StartupLimits::Config& limits)
      : server_(server), fd_(fd), startups_(std::make_shared<StartupLimits>(limits)) {}
  ~Listener() override { ::close(fd_); }
  void OnReady(uint32_t /*events*/) override { server_.accept(*this); }
  int fd() const { return fd_; }
  // Shared with the connections it accepted, which may outlive it.
  std::shared_ptr<StartupLimits> startups() const { return startups_; }

 private:
  Server& server_;
  const int fd_;
  const std::shared_ptr<StartupLimits> startups_;
};

// An accepted connection waiting for its first byte: it costs a descriptor
// and no thread until the client has said something.
class Server::FirstByte final : public event::Handler {
 public:
  FirstByte(Server& server, int fd, std::string peer, std::string address, std::shared_ptr<StartupLimits> startups)
      : server(server), fd(fd), peer(std::move(peer)), address(std::move(address)), startups(std::move(startups)),
        accepted(Clock::now()) {}
  void OnReady(uint32_t /*events*/) override {
    if (!done) server.firstByte(this, false);
  }

  Server& server;
  const int fd;
  const std::string peer, address;
  const std::shared_ptr<StartupLimits> startups;
  const Clock::time_point accepted;
  event::Loop::TimerId timer = 0;
  bool done = false;
};

class Server::StopSignal final : public event::Handler {
 public:
  StopSignal(Server& server, int fd) : server_(server), fd_(fd) {}
  void OnReady(uint32_t /*events*/) override {
    signalfd_siginfo info{};
    (void)!::read(fd_, &info, sizeof info);
    server_.beginStop();
  }

 private:
  Server& server_;
  const int fd_;
};

Server::Server(const Options& options, std::shared_ptr<const cryptoutil::TLSServerConfig> tls, Host& host,
               AuditLog& audit, std::unique_ptr<event::Loop> loop)
    : options_(options), tls_(std::move(tls)), calls_(options_, host, &audit), gate_(options_.max_calls), audit_(audit),
      budget_(options_.receive_budget), failures_(&audit_), loop_(std::move(loop)) {
  context_.calls = &calls_;
  context_.gate = &gate_;
  context_.audit = &audit_;
  context_.allowed_clients = &options_.allowed_clients;
  context_.request_timeout = options_.request_timeout;
  context_.call_timeout = options_.call_timeout;
  context_.max_request = options_.max_request;
  context_.budget = &budget_;
  context_.stopping = &stopping_;
  context_.running = &running_;
  context_.started = &started_;
}

base::Result<std::unique_ptr<Server>> Server::Start(const Options& options,
                                                    std::shared_ptr<const cryptoutil::TLSServerConfig> tls,
                                                    Host& host, AuditLog& audit) {
  auto loop = event::Loop::New();
  if (!loop) return base::Fail(loop.error());
  std::unique_ptr<Server> server(new Server(options, std::move(tls), host, audit, std::move(*loop)));
  if (auto s = server->listen(); !s) return base::Fail(s.error());
  return server;
}

Server::~Server() {
  for (auto& [fd, waiting] : waiting_) ::close(fd);
}

base::Status Server::listen() {
  std::vector<std::string> ips = options_.listen;
  bool every = ips.empty();
  if (every) ips = {"::"};
  for (const std::string& ip : ips) {
    auto fd = event::Listen(ip, options_.port, {.dual_stack = every});
    if (!fd && every) fd = event::Listen("0.0.0.0", options_.port);  // a host without IPv6
    if (!fd) return base::Fail(fd.error());
    listeners_.push_back(std::make_unique<Listener>(
        *this, *fd,
        StartupLimits::Config{.begin = options_.startups_begin, .rate = options_.startups_rate,
                              .full = options_.startups_full, .per_source = options_.per_source_startups}));
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&addr), &len);
    addresses_.push_back(FormatPeer(&addr));
  }
  return base::Ok();
}

bool Server::Run(int stop_fd) {
  stop_signal_ = std::make_unique<StopSignal>(*this, stop_fd);
  auto setUp = [&]() -> base::Status {
    if (auto s = loop_->Watch(stop_fd, EPOLLIN, stop_signal_.get()); !s) return s;
    for (auto& l : listeners_) {
      if (auto s = loop_->Watch(l->fd(), EPOLLIN, l.get()); !s) return s;
    }
    return base::Ok();
  };
  if (auto s = setUp(); !s) {
    std::fprintf(stderr, "portal: %s\n", s.error().Text().c_str());
    return true;
  }
  flushFailures();
  loop_->Run();
  failures_.Flush(Clock::now());
  if (forced_) {
    // Whatever has not ended by now has had its bound and more: its line
    // is written here, before the process ends under it.
    for (AuditEntry& entry : started_.Abandon()) {
      entry.outcome = "interrupted: agent stopping";
      audit_.Write(entry);
    }
    return false;
  }
  threads_.JoinAll();
  return true;
}

void Server::flushFailures() {
  loop_->AddTimer(LoopClock::now() + failures_.interval(), [this] {
    failures_.Flush(Clock::now());
    threads_.JoinEnded();
    flushFailures();
  });
}

void Server::accept(Listener& listener) {
  // A listener closed by the stop may still be ready in this turn.
  if (stopping_) return;
  threads_.JoinEnded();
  for (;;) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: the connection waits in the backlog
      // until some are given back (the next connection or the next flush
      // of the failure sums tries again).
      return;
    }
    std::string peer = FormatPeer(&addr);
    std::string address = AddressOf(peer);
    StartupLimits& startups = *listener.startups();
    if (auto refused = startups.Admit(address)) {
      ::close(fd);
      failures_.Note({.peer = peer, .outcome = *refused}, address, Clock::now());
      continue;
    }
    auto waiting = std::make_unique<FirstByte>(*this, fd, peer, address, listener.startups());
    if (auto s = loop_->Watch(fd, EPOLLIN | EPOLLRDHUP, waiting.get()); !s) {
      ::close(fd);
      startups.Release(address);
      failures_.Note({.peer = peer, .outcome = "refused: " + s.error().Text()}, address, Clock::now());
      continue;
    }
    FirstByte* w = waiting.get();
    const auto bound = std::min(options_.first_byte_timeout, options_.handshake_timeout);
    w->timer = loop_->AddTimer(LoopClock::now() + bound, [this, w] { firstByte(w, true); });
    waiting_.emplace(fd, std::move(waiting));
  }
}

void Server::firstByte(FirstByte* w, bool timed_out) {
  w->done = true;
  loop_->Unwatch(w->fd);
  if (!timed_out) loop_->CancelTimer(w->timer);
  auto node = waiting_.extract(w->fd);
  // Events of this turn may still name it: it goes once they are handled.
  loop_->Defer([held = std::move(node)] {});
  const int fd = w->fd;
  const std::string& peer = w->peer;
  const std::string& address = w->address;
  auto fail = [&](const std::string& outcome) {
    ::close(fd);
    w->startups->Release(address);
    failures_.Note({.peer = peer, .outcome = outcome, .duration = Clock::now() - w->accepted}, address, Clock::now());
  };
  if (timed_out) return fail("handshake failed: timed out");
  if (stopping_) return fail("handshake failed: agent stopping");
  {
    std::lock_guard lock(mu_);
    ++threads_running_;
  }
  int err = threads_.Start(kConnectionStack, [this, fd, peer = w->peer, address = w->address,
                                              startups = w->startups, accepted = w->accepted] {
    serve(fd, peer, address, *startups, accepted);
  });
  if (err != 0) {
    {
      std::lock_guard lock(mu_);
      --threads_running_;
    }
    fail(fmt::format("refused: no thread: {}", std::strerror(err)));
  }
}

void Server::serve(int fd, const std::string& peer, const std::string& address, StartupLimits& startups,
                   Clock::time_point accepted) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto tls = cryptoutil::AcceptTLS(fd, *tls_, peer, accepted + options_.handshake_timeout);
  startups.Release(address);
  if (!tls) {
    failures_.Note({.peer = peer, .outcome = "handshake failed: " + tls.error().Text(),
                    .duration = Clock::now() - accepted},
                   address, Clock::now());
    return connectionEnded();
  }
  bool admitted = false;
  int held = 0;
  {
    std::lock_guard lock(mu_);
    held = authenticated_;
    admitted = authenticated_ < options_.max_connections;
    if (admitted) ++authenticated_;
  }
  Admission admission = AdmitClient(cryptoutil::PeerNames(tls->stream->ssl()), options_.allowed_clients);
  if (!admitted) {
    audit_.Write({.client = admission.client, .peer = peer,
                  .outcome = fmt::format("refused: {} connections already", held), .cn = admission.common_name});
    return connectionEnded();
  }
  Caller caller;
  caller.identity = admission.client;
  caller.common_name = admission.common_name;
  caller.peer = peer;
  caller.allowed = admission.allowed;
  rpc::Transport& transport = *tls->stream;

  // Each bound is a timer of the loop, which closes the transport when it
  // falls due; closing never blocks and wakes the session's read or write.
  struct Deadline {
    std::mutex mu;
    rpc::Transport* transport = nullptr;  // guarded by mu; null once the session is over
    event::Loop::TimerId timer = 0;       // the loop's thread only
  };
  auto deadline = std::make_shared<Deadline>();
  deadline->transport = &transport;
  std::function<void(Clock::time_point)> set = [this, deadline](Clock::time_point when) {
    loop_->Post([this, deadline, at = onLoopClock(when)] {
      loop_->CancelTimer(deadline->timer);
      deadline->timer = loop_->AddTimer(at, [deadline] {
        std::lock_guard lock(deadline->mu);
        if (deadline->transport != nullptr) (void)deadline->transport->Close();
      });
    });
  };
  std::function<void()> half_close = [fd] { ::shutdown(fd, SHUT_WR); };
  ServeConnection(transport, context_, caller, set, half_close);
  {
    std::lock_guard lock(deadline->mu);
    deadline->transport = nullptr;
  }
  loop_->Post([this, deadline] { loop_->CancelTimer(deadline->timer); });
  (void)transport.Close();
  tls->stream.reset();
  {
    std::lock_guard lock(mu_);
    --authenticated_;
  }
  connectionEnded();
}

void Server::connectionEnded() {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    last = --threads_running_ == 0;
  }
  if (last) {
    loop_->Post([this] {
      if (stopping_) loop_->Stop();
    });
  }
}

void Server::beginStop() {
  if (stopping_.exchange(true)) return;
  running_.StopAdmitting();
  for (auto& l : listeners_) loop_->Unwatch(l->fd());
  // Closing the listeners refuses new connections at once.
  loop_->Defer([held = std::move(listeners_)] {});
  listeners_.clear();
  std::vector<FirstByte*> waiting;
  for (auto& [fd, w] : waiting_) waiting.push_back(w.get());
  for (FirstByte* w : waiting) firstByte(w, false);  // closed as stopping
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    idle = threads_running_ == 0;
  }
  if (idle) return loop_->Stop();
  // Calls in flight end within their bounds, their answers within the
  // linger; connections still waiting for a request are given the same
  // time and no more.
  loop_->AddTimer(LoopClock::now() + options_.call_timeout + context_.linger + kStopMargin, [this] {
    forced_ = true;
    // No command of a call outlives the agent: their process groups are
    // killed, and their lines say they were cut.
    running_.CutAll("agent stopping");
    loop_->Stop();
  });
}

}  // namespace zembrant::agent
