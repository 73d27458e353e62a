#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cmd/agent/audit.h"
#include "cmd/agent/calls.h"
#include "cmd/agent/running_calls.h"
#include "cmd/agent/started_calls.h"
#include "pkg/common/rpc/read_budget.h"
#include "pkg/common/rpc/transport.h"

namespace zembrant::agent {

// Admits at most `limit` calls at once.
class CallGate {
 public:
  explicit CallGate(int limit) : limit_(limit) {}
  bool TryEnter() {
    int n = active_.load();
    while (n < limit_) {
      if (active_.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }
  void Leave() { active_.fetch_sub(1); }
  int limit() const { return limit_; }

 private:
  const int limit_;
  std::atomic<int> active_{0};
};

// What a session needs besides its transport. Everything is shared by all
// sessions and outlives them.
struct SessionContext {
  const Calls* calls = nullptr;
  CallGate* gate = nullptr;
  AuditLog* audit = nullptr;  // may be null (fuzzing)
  // When not empty, only clients matching one of these names may call.
  const std::vector<std::string>* allowed_clients = nullptr;
  std::chrono::milliseconds request_timeout{5000};
  std::chrono::milliseconds call_timeout{8000};
  // How long to wait for the client to hang up after the answer.
  std::chrono::milliseconds linger{2000};
  // Bytes of a call read from an allowed client (its request with the
  // framing), and from a client the allow-list refused: enough for its
  // Invoke, so that the refusal answers the call.
  size_t max_request = 4 << 20;
  size_t refused_read_limit = 16 << 10;
  // Shared by the receive buffers of every connection; may be null.
  rpc::ReadBudget* budget = nullptr;
  // Once set, calls not yet started are refused; may be null.
  const std::atomic<bool>* stopping = nullptr;
  // Calls between their start and their audit line; may be null.
  StartedCalls* started = nullptr;
  // The running commands, which a stop that can wait no longer cuts; may
  // be null.
  RunningCalls* running = nullptr;
};

// Who is at the other end, from the verified certificate.
struct Caller {
  std::string identity = "-";  // for the audit line: the name admitted
  std::string common_name;     // the certificate's, audited beside it
  std::string peer = "-";
  bool allowed = true;         // passed the client allow-list
};

// Serves the one call of a connection: reads Invoke and Message (and what
// the client sends around them) on one stream, answers with a Message and
// CloseSend, or with one Error packet, then waits for the client to hang
// up. Whatever breaks the protocol ends the connection without an answer.
// `set_deadline` bounds each phase: when the time passes, the owner closes
// the transport, which ends any blocked read or write. Does not close the
// transport itself. A call refused before its request was read whole is
// answered at once; `half_close` (optional) then ends the sending side, so
// that a client still sending reads the refusal and not a reset.
void ServeConnection(rpc::Transport& transport, const SessionContext& context, const Caller& caller,
                     const std::function<void(std::chrono::steady_clock::time_point)>& set_deadline,
                     const std::function<void()>& half_close = {});

// The split size of outgoing packets: larger data is sent as several frames.
inline constexpr size_t kSplitSize = 65536;

}  // namespace zembrant::agent
