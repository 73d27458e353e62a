#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/common/base/context.h"
#include "pkg/common/base/result.h"
#include "pkg/common/cryptoutil/endpoint.h"
#include "pkg/common/cryptoutil/tls.h"
#include "pkg/common/cryptoutil/tls_socket.h"
#include "pkg/common/engine/loop_state.h"
#include "pkg/common/event/loop.h"
#include "pkg/common/rpc/client_driver.h"

namespace zembrant::engine {

// One connection, owned by its loop; the caller's handle calls it on the
// loop's thread or posts to it, and is told each outcome (the dial's, a
// call's) once the loop has delivered the events collected with the one
// that ended it (see event::Loop::Defer), after the connection has settled
// into its new phase. The loop keeps it alive (self_) while its socket is
// open. Its last reference may drop on the caller's thread, so
// it lets go of everything it holds on the loop (the watch, the timers)
// when it closes, on the loop's thread.
class LoopConnection final : public event::Handler, public std::enable_shared_from_this<LoopConnection> {
 public:
  LoopConnection(LoopState& state, std::string address, const cryptoutil::TLSConfig& config, cryptoutil::Endpoint ep,
                 std::chrono::nanoseconds timeout)
      : state_(state),
        loop_(*state.loop),
        shared_(*state.shared),
        address_(std::move(address)),
        config_(&config),
        ep_(std::move(ep)),
        timeout_(timeout) {
    shared_.Born();
  }
  ~LoopConnection() override {
    // The driver and the TLS socket go before Died: the driver's reader
    // gives its budget back, which may wake a reader on another loop, and
    // both belong to the loop's library context and the budget, which end
    // with the engine once every connection has died.
    driver_.reset();
    tls_.reset();
    shared_.Died();
  }

  // Loop thread. Starts the dial; false when no descriptor is free but
  // others are in use (the dial waits for one of them).
  bool Start();
  void OnReady(uint32_t events) override;

  // Loop thread; `done` gets the call's outcome through Defer.
  void StartCall(const std::shared_ptr<base::Context>& ctx, std::string_view path, rpc::CallCodec& codec,
                 rpc::Invoker::Done done);
  void CloseByOwner();

  // Set before the dial is queued; runs on the loop once the dial has its
  // outcome: dial_error, or ready for calls.
  std::move_only_function<void()> on_dial;
  std::optional<base::Error> dial_error;  // written by the loop before on_dial runs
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
  // Runs what waits for the dial, or for the call, through the loop's Defer.
  void dialEnded();
  void callEnded(base::Status result);

  LoopState& state_;
  event::Loop& loop_;
  Shared& shared_;
  const std::string address_;
  const cryptoutil::TLSConfig* const config_;  // valid until the dial's outcome: Dial waits for it
  const cryptoutil::Endpoint ep_;
  const std::chrono::nanoseconds timeout_;

  Phase phase_ = Phase::kQueued;
  int fd_ = -1;
  event::FdWatch watch_;
  std::shared_ptr<LoopConnection> self_;
  std::unique_ptr<cryptoutil::TLSSocket> tls_;
  event::Timer dial_timer_;

  std::unique_ptr<rpc::ClientDriver> driver_;  // from the handshake's end

  std::shared_ptr<base::Context> call_ctx_;
  rpc::Invoker::Done call_done_;
  event::Timer deadline_timer_;
  uint64_t cancel_callback_ = 0;
};

}  // namespace zembrant::engine
