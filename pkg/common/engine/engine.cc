#include "pkg/common/engine/engine.h"

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "pkg/common/cryptoutil/endpoint.h"
#include "pkg/common/cryptoutil/loop_tls.h"
#include "pkg/common/cryptoutil/tls_session.h"
#include "pkg/common/cryptoutil/tls_socket.h"
#include "pkg/common/engine/admission.h"
#include "pkg/common/event/loop.h"
#include "pkg/common/rpc/client_driver.h"

namespace zembrant::engine {
namespace {

using cryptoutil::Endpoint;
using cryptoutil::ErrnoText;
using cryptoutil::FormatDuration;
using cryptoutil::TLSConfig;
using cryptoutil::TLSSession;

using namespace std::chrono_literals;

constexpr size_t kReceiveChunk = 16384;
// How often a loop with dials in hand measures its lag and looks again at
// what holds them back (a free descriptor, the receive budget).
constexpr auto kPulse = 10ms;

// One blocked caller, woken once per outcome.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  void Signal() {
    {
      std::lock_guard lock(mu);
      ready = true;
    }
    cv.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ready; });
    ready = false;
  }
};

class Conn;

// What one loop keeps besides its connections: its admission, the dials
// it holds back, and a receive buffer all its connections share.
struct LoopState {
  LoopState(event::Loop& l, Engine::Impl& e, std::atomic<size_t>& open_all, size_t max_open)
      : loop(&l), engine(&e), admission(open_all, max_open) {}

  event::Loop* loop;
  Engine::Impl* engine;
  Admission admission;
  std::deque<std::shared_ptr<Conn>> queue;
  bool admitting = false;
  bool pulse_armed = false;
  std::unique_ptr<char[]> chunk{new char[kReceiveChunk]};
  cryptoutil::LoopTLS tls;  // outlives the loop's thread: the engine frees it after the loops stop

  void Enqueue(std::shared_ptr<Conn> conn);
  void Admit();
  void ArmPulse();
};

}  // namespace

struct Engine::Impl {
  EngineOptions options;
  rpc::ReadBudget budget;
  std::unique_ptr<event::LoopGroup> group;
  std::vector<std::unique_ptr<LoopState>> loops;
  std::atomic<size_t> open_sockets{0};
  std::atomic<size_t> admitted{0};  // dialling or open, over all loops

  std::mutex live_mu;
  std::condition_variable live_cv;
  size_t live = 0;  // guarded by live_mu

  explicit Impl(EngineOptions o) : options(o), budget(o.read_budget) {}
  void Born() {
    std::lock_guard lock(live_mu);
    ++live;
  }
  void Died() {
    {
      std::lock_guard lock(live_mu);
      --live;
    }
    live_cv.notify_all();
  }
};

namespace {

// One connection, owned by its loop; the caller's handle only posts to it
// and waits on its waiter. The loop keeps it alive (self_) while its
// socket is open.
class Conn final : public event::Handler, public std::enable_shared_from_this<Conn> {
 public:
  Conn(LoopState& state, std::string address, const TLSConfig& config, Endpoint ep, std::chrono::nanoseconds timeout)
      : state_(state),
        loop_(*state.loop),
        engine_(*state.engine),
        address_(std::move(address)),
        config_(&config),
        ep_(std::move(ep)),
        timeout_(timeout) {
    engine_.Born();
  }
  ~Conn() override {
    // The driver and the TLS socket go before Died: the driver's reader
    // gives its budget back, which may wake a reader on another loop, and
    // both belong to the loop's library context and the budget, which end
    // with the engine once every connection has died.
    driver_.reset();
    tls_.reset();
    engine_.Died();
  }

  // Loop thread. Starts the dial; false when no descriptor is free but
  // others are in use (the dial waits for one of them).
  bool Start();
  void OnReady(uint32_t events) override;

  void StartCall(const std::shared_ptr<base::Context>& ctx, std::string_view path, rpc::CallCodec& codec);
  void CloseByOwner();

  Waiter waiter;
  std::optional<base::Error> dial_error;  // written by the loop before the waiter wakes
  base::Status call_result = base::Ok();
  event::Loop& loop() { return loop_; }

 private:
  // kQueued: waits in its loop's queue, holds nothing. kConnecting and
  // kHandshaking: holds a socket, the dial's bound and the admission's
  // handshake slot. kReady: holds the socket; a call holds its deadline.
  // kClosed: holds nothing again. Only moveTo changes the phase.
  enum class Phase { kQueued, kConnecting, kHandshaking, kReady, kClosed };

  void onConnected();
  void handshakeStep();
  void failDial(std::string text);
  void dialDone();
  base::Status moveTo(Phase next);
  base::Status updateInterest();
  base::Status closeTransport();
  void onCallDone();
  void onDeadline();
  void budgetFreed();

  LoopState& state_;
  event::Loop& loop_;
  Engine::Impl& engine_;
  const std::string address_;
  const TLSConfig* const config_;  // valid until the dial's outcome: Dial waits for it
  const Endpoint ep_;
  const std::chrono::nanoseconds timeout_;

  Phase phase_ = Phase::kQueued;
  int fd_ = -1;
  event::FdWatch watch_;
  std::shared_ptr<Conn> self_;
  std::unique_ptr<cryptoutil::TLSSocket> tls_;
  event::Timer dial_timer_;

  std::unique_ptr<rpc::ClientDriver> driver_;  // from the handshake's end

  std::shared_ptr<base::Context> call_ctx_;
  event::Timer deadline_timer_;
  uint64_t cancel_callback_ = 0;
};

void LoopState::Enqueue(std::shared_ptr<Conn> conn) {
  queue.push_back(std::move(conn));
  Admit();
}

void LoopState::Admit() {
  if (admitting) return;  // the outer call goes on with what was freed
  admitting = true;
  while (!queue.empty() && admission.TryStart(engine->budget.Short())) {
    std::shared_ptr<Conn> conn = queue.front();
    queue.pop_front();
    if (!conn->Start()) {
      // No descriptor free while others are in use: the pulse tries again.
      queue.push_front(std::move(conn));
      break;
    }
  }
  admitting = false;
  ArmPulse();
}

// While dials wait or handshakes run, the loop measures its lag once per
// turn that runs the pulse, and admits what that and the budget allow.
void LoopState::ArmPulse() {
  if (pulse_armed || (queue.empty() && admission.handshaking() == 0)) return;
  pulse_armed = true;
  loop->AddTimer(loop->Now() + kPulse, [this] {
    pulse_armed = false;
    admission.NoteLag(loop->Lag());
    Admit();
  });
}

bool Conn::Start() {
  int fd = ::socket(ep_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    state_.admission.StartFailed();
    if ((err == EMFILE || err == ENFILE) && engine_.open_sockets.load() > 0) return false;
    dial_error = base::Error("dial tcp " + address_ + ": socket: " + ErrnoText(err));
    (void)moveTo(Phase::kClosed);
    loop_.Defer([self = shared_from_this()] { self->waiter.Signal(); });
    return true;
  }
  fd_ = fd;
  engine_.open_sockets.fetch_add(1);
  self_ = shared_from_this();
  watch_ = event::FdWatch(loop_, fd_, this);
  base::Status watched = moveTo(Phase::kConnecting);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&ep_.addr), ep_.len) != 0 && errno != EINPROGRESS &&
      errno != EINTR) {
    int err = errno;
    failDial("dial tcp " + address_ + ": connect: " + ErrnoText(err));
    return true;
  }
  if (!watched) failDial("dial tcp " + address_ + ": " + watched.error().Text());
  return true;
}

// The one place the phase changes, and with it what the connection holds:
// the epoll interest, the dial's bound and the deadline, the admission's
// slots. Returns what asking epoll for the new interest gave.
base::Status Conn::moveTo(Phase next) {
  const Phase was = phase_;
  if (was == Phase::kClosed || was == next) return base::Ok();
  phase_ = next;
  const bool dialling = was == Phase::kConnecting || was == Phase::kHandshaking;
  switch (next) {
    case Phase::kQueued:
    case Phase::kHandshaking:
      break;
    case Phase::kConnecting: {
      const std::string bound = FormatDuration(timeout_);
      dial_timer_ = loop_.Arm(loop_.Now() + timeout_, [this, bound] {
        if (phase_ == Phase::kConnecting) {
          return failDial("dial tcp " + address_ + ": connect: timed out after " + bound);
        }
        if (phase_ != Phase::kHandshaking) return;
        handshakeStep();  // what has arrived counts before the clock
        if (phase_ == Phase::kHandshaking) failDial("tls handshake with " + address_ + ": timed out after " + bound);
      });
      break;
    }
    case Phase::kReady:
      dial_timer_.Cancel();
      break;
    case Phase::kClosed:
      dial_timer_.Cancel();
      deadline_timer_.Cancel();
      break;
  }
  base::Status interest = updateInterest();
  if (next == Phase::kClosed && fd_ >= 0) {
    // Unread bytes would turn the close into a reset.
    while (::recv(fd_, state_.chunk.get(), kReceiveChunk, MSG_DONTWAIT) > 0) {
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    engine_.open_sockets.fetch_sub(1);
    // Freed at the end of the turn, after any event of it still naming this.
    loop_.Defer([self = std::move(self_)] {});
  }
  const bool handshake_ended = dialling && next != Phase::kHandshaking;
  const bool closed = was != Phase::kQueued && next == Phase::kClosed;
  if (handshake_ended) state_.admission.HandshakeEnded();
  if (closed) state_.admission.Closed();
  // A dial that waits for a handshake slot or a descriptor.
  if (handshake_ended || closed) state_.Admit();
  return interest;
}

void Conn::OnReady(uint32_t events) {
  switch (phase_) {
    case Phase::kQueued:
    case Phase::kClosed:
      return;
    case Phase::kConnecting:
      return onConnected();
    case Phase::kHandshaking:
      return handshakeStep();
    case Phase::kReady:
      if ((events & EPOLLOUT) != 0) tls_->Flush();
      if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) driver_->Pump();
      if (phase_ == Phase::kReady) (void)updateInterest();
      return;
  }
}

void Conn::onConnected() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return failDial("dial tcp " + address_ + ": connect: " + ErrnoText(err));
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  // The loop's own context of the configuration: no lock of another loop.
  base::Result<std::unique_ptr<TLSSession>> session = state_.tls.NewClientSession(*config_, ep_.host);
  if (!session) return failDial("tls handshake with " + address_ + ": " + session.error().Text());
  tls_ = std::make_unique<cryptoutil::TLSSocket>(fd_, std::move(*session), address_, state_.chunk.get(), kReceiveChunk);
  (void)moveTo(Phase::kHandshaking);
  handshakeStep();
}

void Conn::handshakeStep() {
  base::Result<bool> step = tls_->Handshake();
  if (!step) return failDial("tls handshake with " + address_ + ": " + step.error().Text());
  if (*step) return dialDone();
  (void)updateInterest();
}

void Conn::failDial(std::string text) {
  dial_error = base::Error(std::move(text));
  (void)moveTo(Phase::kClosed);
  waiter.Signal();
}

void Conn::dialDone() {
  // Budget freed for a waiting reader may come from any loop's thread.
  driver_ = std::make_unique<rpc::ClientDriver>(
      *tls_, &engine_.budget,
      [weak = weak_from_this(), loop = &loop_] {
        loop->Post([weak] {
          if (auto self = weak.lock()) self->budgetFreed();
        });
      },
      [this] { return closeTransport(); }, [this] { onCallDone(); });
  (void)moveTo(Phase::kReady);
  waiter.Signal();
}

// What epoll is asked for follows the phase and, once ready, what the
// reader waits for; with nothing to wait for the socket leaves epoll
// altogether (a reset reported while a reader waits for budget would
// otherwise wake every turn).
base::Status Conn::updateInterest() {
  uint32_t want = 0;
  switch (phase_) {
    case Phase::kQueued:
    case Phase::kClosed:
      break;
    case Phase::kConnecting:
      want = EPOLLOUT;
      break;
    case Phase::kHandshaking:
    case Phase::kReady:
      if (phase_ == Phase::kHandshaking || driver_->WantsRead()) want |= EPOLLIN;
      if (tls_ && tls_->WantsWrite()) want |= EPOLLOUT;
      break;
  }
  return watch_.Want(want);
}

void Conn::StartCall(const std::shared_ptr<base::Context>& ctx, std::string_view path, rpc::CallCodec& codec) {
  call_ctx_ = ctx;
  if (!driver_) {
    call_result = base::Fail("the connection is not open");
    call_ctx_.reset();
    return waiter.Signal();
  }
  driver_->StartCall(ctx, path, codec);
  if (driver_->CallInProgress()) {
    if (auto deadline = ctx->Deadline()) deadline_timer_ = loop_.Arm(*deadline, [this] { onDeadline(); });
    cancel_callback_ = ctx->AddCancelCallback([self = shared_from_this()] {
      self->loop().Post([self] {
        if (self->driver_ && self->call_ctx_) {
          auto err = self->call_ctx_->Err();
          self->driver_->ContextEnded(err ? *err : base::Error(base::kContextCanceled));
        }
      });
    });
  }
  if (phase_ == Phase::kReady) (void)updateInterest();
}

void Conn::onCallDone() {
  deadline_timer_.Cancel();
  if (cancel_callback_ != 0 && call_ctx_) call_ctx_->RemoveCancelCallback(cancel_callback_);
  cancel_callback_ = 0;
  call_result = driver_->CallResult();
  call_ctx_.reset();
  waiter.Signal();
}

void Conn::onDeadline() {
  if (driver_) driver_->ContextEnded(base::Error(base::kContextDeadlineExceeded));
}

void Conn::budgetFreed() {
  if (!driver_ || !driver_->BudgetFreed() || phase_ != Phase::kReady) return;
  driver_->Pump();
  if (phase_ == Phase::kReady) (void)updateInterest();
}

void Conn::CloseByOwner() {
  if (driver_) {
    (void)driver_->Close();
  } else {
    (void)closeTransport();
  }
}

base::Status Conn::closeTransport() {
  // close_notify goes out only while the socket is open.
  if (tls_ && phase_ != Phase::kClosed) (void)tls_->Close();
  (void)moveTo(Phase::kClosed);
  return base::Ok();
}

// The caller's side of a connection.
class EngineConnection final : public rpc::Connection {
 public:
  explicit EngineConnection(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  ~EngineConnection() override { (void)Close(); }

  base::Status InvokeCodec(const std::shared_ptr<base::Context>& ctx, std::string_view path,
                           rpc::CallCodec& codec) override {
    std::lock_guard lock(call_mu_);
    // The caller waits, so the path and the codec outlive the call.
    conn_->loop().Post([conn = conn_, ctx, path, &codec] { conn->StartCall(ctx, path, codec); });
    conn_->waiter.Wait();
    return conn_->call_result;
  }

  base::Status Close() override {
    if (!closed_.exchange(true)) conn_->loop().Post([conn = conn_] { conn->CloseByOwner(); });
    return base::Ok();
  }

 private:
  std::shared_ptr<Conn> conn_;
  std::mutex call_mu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Engine>> Engine::Start(EngineOptions options) {
  // Large answers pass through buffers that live for one call. With the
  // allocator's sliding threshold they would come from the heaps of the
  // thousand threads that freed them last and stay there; mapped on their
  // own, a freed one goes back to the system at once, so that memory stays
  // near what the receive budget allows.
  static std::once_flag mapped_large;
  std::call_once(mapped_large, [] { mallopt(M_MMAP_THRESHOLD, 64 << 10); });
  size_t loops = options.loops != 0 ? options.loops : std::min(event::UsableCores(), kMaxLoops);
  auto impl = std::make_unique<Impl>(options);
  auto group = event::LoopGroup::Start(loops);
  if (!group) return base::Fail(group.error());
  impl->group = std::move(*group);
  for (size_t i = 0; i < impl->group->size(); ++i) {
    size_t max_open = options.max_connections != 0 ? options.max_connections : SIZE_MAX;
    impl->loops.push_back(std::make_unique<LoopState>(impl->group->at(i), *impl, impl->admitted, max_open));
  }
  return std::unique_ptr<Engine>(new Engine(std::move(impl)));
}

Engine::~Engine() {
  {
    std::unique_lock lock(impl_->live_mu);
    impl_->live_cv.wait(lock, [&] { return impl_->live == 0; });
  }
  impl_->group.reset();
}

rpc::ReadBudget& Engine::budget() { return impl_->budget; }

base::Result<std::unique_ptr<rpc::Connection>> Engine::Dial(const std::string& address, const TLSConfig& config,
                                                            std::chrono::nanoseconds timeout) {
  base::Result<Endpoint> ep = cryptoutil::ParseAddress(address);
  if (!ep) return base::Fail("dial tcp " + address + ": " + ep.error().Text());
  // The loop of the caller's core: the caller and the loop wake each other
  // several times per connection.
  LoopState& state = *impl_->loops[impl_->group->HereIndex()];
  auto conn = std::make_shared<Conn>(state, address, config, std::move(*ep), timeout);
  state.loop->Post([conn, &state] { state.Enqueue(conn); });
  conn->waiter.Wait();
  if (conn->dial_error) return base::Fail(*conn->dial_error);
  return std::unique_ptr<rpc::Connection>(new EngineConnection(std::move(conn)));
}

}  // namespace zembrant::engine
