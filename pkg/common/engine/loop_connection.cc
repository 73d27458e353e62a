#include "pkg/common/engine/loop_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/common/cryptoutil/tls_session.h"

namespace zembrant::engine {

using cryptoutil::ErrnoText;
using cryptoutil::FormatDuration;
using cryptoutil::TLSSession;

bool LoopConnection::Start() {
  int fd = ::socket(ep_.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    state_.admission.StartFailed();
    if ((err == EMFILE || err == ENFILE) && shared_.open_sockets.load() > 0) return false;
    dial_error = base::Error("dial tcp " + address_ + ": socket: " + ErrnoText(err));
    (void)moveTo(Phase::kClosed);
    dialEnded();
    return true;
  }
  fd_ = fd;
  shared_.open_sockets.fetch_add(1);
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
base::Status LoopConnection::moveTo(Phase next) {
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
    shared_.open_sockets.fetch_sub(1);
    // Freed once the events collected with this one are delivered: one of
    // them may still name this.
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

void LoopConnection::OnReady(uint32_t events) {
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

void LoopConnection::onConnected() {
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

void LoopConnection::handshakeStep() {
  base::Result<bool> step = tls_->Handshake();
  if (!step) return failDial("tls handshake with " + address_ + ": " + step.error().Text());
  if (*step) return dialDone();
  (void)updateInterest();
}

void LoopConnection::failDial(std::string text) {
  dial_error = base::Error(std::move(text));
  (void)moveTo(Phase::kClosed);
  dialEnded();
}

void LoopConnection::dialEnded() {
  loop_.Defer([self = shared_from_this()] {
    if (auto done = std::move(self->on_dial)) done();
  });
}

void LoopConnection::callEnded(base::Status result) {
  loop_.Defer([done = std::move(call_done_), result = std::move(result)]() mutable {
    if (done) done(std::move(result));
  });
}

void LoopConnection::dialDone() {
  // Budget freed for a waiting reader may come from any loop's thread.
  driver_ = std::make_unique<rpc::ClientDriver>(
      *tls_, &shared_.budget,
      [weak = weak_from_this(), loop = &loop_] {
        loop->Post([weak] {
          if (auto self = weak.lock()) self->budgetFreed();
        });
      },
      [this] { return closeTransport(); }, [this] { onCallDone(); });
  (void)moveTo(Phase::kReady);
  dialEnded();
}

// What epoll is asked for follows the phase and, once ready, what the
// reader waits for; with nothing to wait for the socket leaves epoll
// altogether (a reset reported while a reader waits for budget would
// otherwise wake every turn).
base::Status LoopConnection::updateInterest() {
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

void LoopConnection::StartCall(const std::shared_ptr<base::Context>& ctx, std::string_view path, rpc::CallCodec& codec,
                               rpc::Invoker::Done done) {
  call_done_ = std::move(done);
  if (!driver_) return callEnded(base::Fail("the connection is not open"));
  call_ctx_ = ctx;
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

void LoopConnection::onCallDone() {
  deadline_timer_.Cancel();
  if (cancel_callback_ != 0 && call_ctx_) call_ctx_->RemoveCancelCallback(cancel_callback_);
  cancel_callback_ = 0;
  call_ctx_.reset();
  callEnded(driver_->CallResult());
}

void LoopConnection::onDeadline() {
  if (driver_) driver_->ContextEnded(base::Error(base::kContextDeadlineExceeded));
}

void LoopConnection::budgetFreed() {
  if (!driver_ || !driver_->BudgetFreed() || phase_ != Phase::kReady) return;
  driver_->Pump();
  if (phase_ == Phase::kReady) (void)updateInterest();
}

void LoopConnection::CloseByOwner() {
  if (driver_) {
    (void)driver_->Close();
  } else {
    (void)closeTransport();
  }
}

base::Status LoopConnection::closeTransport() {
  // close_notify goes out only while the socket is open.
  if (tls_ && phase_ != Phase::kClosed) (void)tls_->Close();
  (void)moveTo(Phase::kClosed);
  return base::Ok();
}

}  // namespace zembrant::engine
