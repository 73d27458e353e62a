#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/agent/audit.h"
#include "cmd/agent/calls.h"
#include "cmd/agent/failure_summary.h"
#include "cmd/agent/options.h"
#include "cmd/agent/running_calls.h"
#include "cmd/agent/session.h"
#include "cmd/agent/started_calls.h"
#include "cmd/agent/startup_limits.h"
#include "pkg/common/base/result.h"
#include "pkg/common/base/serving_threads.h"
#include "pkg/common/cryptoutil/server_tls.h"
#include "pkg/common/event/loop.h"
#include "pkg/common/rpc/read_budget.h"

namespace zembrant::agent {

// The agent. One event loop (the thread that calls Run) accepts, holds
// each new connection until its first byte, and keeps every bound as a
// timer; the handshake and the call of a connection run on a thread of
// its own. Connections before their handshake are admitted by the
// start-up limits, of each listening address apart (a process that stands
// for many hosts in a simulation keeps each host's); authenticated ones by
// max_connections, which the former never take from.
class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const Options& options,
                                                     std::shared_ptr<const cryptoutil::TLSServerConfig> tls,
                                                     Host& host, AuditLog& audit);
  ~Server();

  // Serves until `stop_fd` becomes readable (a signalfd in the program).
  // Then accepts no more connections and refuses every call not yet
  // started, and waits for the calls that run (each ends within its own
  // bound, which kills its command) and for their answers. False when a
  // connection outlived that wait: its thread still runs, so the process
  // must end without destroying the server; every started call has its
  // audit line by then.
  bool Run(int stop_fd);

  // "ip:port" of every listener.
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  class Listener;
  class FirstByte;
  class StopSignal;

  Server(const Options& options, std::shared_ptr<const cryptoutil::TLSServerConfig> tls, Host& host,
         AuditLog& audit, std::unique_ptr<event::Loop> loop);
  base::Status listen();
  void accept(Listener& listener);
  void firstByte(FirstByte* waiting, bool timed_out);
  void serve(int fd, const std::string& peer, const std::string& address, StartupLimits& startups,
             std::chrono::steady_clock::time_point accepted);
  void beginStop();
  void connectionEnded();
  void flushFailures();

  const Options options_;
  std::shared_ptr<const cryptoutil::TLSServerConfig> tls_;
  Calls calls_;
  CallGate gate_;
  AuditLog& audit_;
  rpc::ReadBudget budget_;
  StartedCalls started_;
  RunningCalls running_;
  std::atomic<bool> stopping_{false};
  SessionContext context_;
  FailureSummary failures_;
  std::unique_ptr<event::Loop> loop_;

  // Owned by the loop's thread.
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::unordered_map<int, std::unique_ptr<FirstByte>> waiting_;
  std::unique_ptr<StopSignal> stop_signal_;
  bool forced_ = false;

  std::vector<std::string> addresses_;
  std::mutex mu_;
  int threads_running_ = 0;  // guarded by mu_
  int authenticated_ = 0;    // guarded by mu_
  base::ServingThreads threads_;  // last: its threads use everything above
};

// "1.2.3.4:5" or "[::1]:5"; IPv4-mapped IPv6 addresses as IPv4.
std::string FormatPeer(const void* p);  // p: a sockaddr_storage

}  // namespace zembrant::agent
