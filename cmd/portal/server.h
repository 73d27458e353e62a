#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/portal/audit.h"
#include "cmd/portal/calls.h"
#include "cmd/portal/options.h"
#include "cmd/portal/session.h"
#include "pkg/common/base/result.h"
#include "pkg/common/base/serving_threads.h"
#include "pkg/common/cryptoutil/server_tls.h"

namespace zembrant::agent {

// Closes transports whose deadline has passed. Deadlines are checked every
// few milliseconds; that is precise enough for bounds of seconds.
class Watchdog {
 public:
  Watchdog();
  ~Watchdog();

  struct Entry;
  // Registers `transport` (without a deadline); the handle must be dropped
  // with Remove before the transport is destroyed.
  Entry* Add(rpc::Transport* transport);
  void Set(Entry* entry, std::chrono::steady_clock::time_point deadline);
  void Remove(Entry* entry);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;  // guarded by mu_
  std::vector<std::unique_ptr<Entry>> entries_;  // guarded by mu_
  std::thread thread_;
};

// The agent: listening sockets, one thread per connection (at most
// max_connections), the watchdog, and the call limit.
class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(const Options& options,
                                                     std::shared_ptr<const cryptoutil::TLSServerConfig> tls,
                                                     Host& host, AuditLog& audit);
  ~Server();

  // Accepts connections until `stop_fd` becomes readable (a signalfd in the
  // program), then waits for the connections being served to end, for at
  // most the call bound and a little more. False when some did not end;
  // their threads still run, so the process must then end without
  // destroying the server.
  bool Run(int stop_fd);

  // "ip:port" of every listener.
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  Server(const Options& options, std::shared_ptr<const cryptoutil::TLSServerConfig> tls, Host& host,
         AuditLog& audit);
  base::Status listen();
  void accept(int listener);
  void serve(int fd, std::string peer);

  const Options options_;
  std::shared_ptr<const cryptoutil::TLSServerConfig> tls_;
  Calls calls_;
  CallGate gate_;
  AuditLog& audit_;
  SessionContext context_;
  Watchdog watchdog_;
  std::vector<int> listeners_;
  std::vector<std::string> addresses_;

  std::mutex mu_;
  std::condition_variable idle_;
  int connections_ = 0;  // guarded by mu_
  base::ServingThreads threads_;  // last: its threads use everything above
};

// "1.2.3.4:5" or "[::1]:5"; IPv4-mapped IPv6 addresses as IPv4.
std::string FormatPeer(const void* p);  // p: a sockaddr_storage

}  // namespace zembrant::agent
