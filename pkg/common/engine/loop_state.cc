#include "pkg/common/engine/loop_state.h"

#include <chrono>

#include "pkg/common/engine/loop_connection.h"

namespace zembrant::engine {
namespace {

using namespace std::chrono_literals;

// How often a loop with dials in hand measures its lag and looks again at
// what holds them back (a free descriptor, the receive budget).
constexpr auto kPulse = 10ms;

}  // namespace

void LoopState::Enqueue(std::shared_ptr<LoopConnection> conn) {
  queue.push_back(std::move(conn));
  Admit();
}

void LoopState::Admit() {
  if (admitting) return;  // the outer call goes on with what was freed
  admitting = true;
  while (!queue.empty() && admission.TryStart(shared->budget.Short())) {
    std::shared_ptr<LoopConnection> conn = queue.front();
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

}  // namespace zembrant::engine
