#pragma once

// What the host task's tests share: agents of the simulator behind a dialer,
// over in-memory pipes, and a log handler that keeps every record.

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/zembrant/fleet/host_task.h"
#include "pkg/common/pool/pool.h"
#include "pkg/common/log/logger.h"
#include "tests/support/log_capture.h"
#include "pkg/common/rpc/connection.h"
#include "pkg/common/rpc/pipe_transport.h"
#include "tools/portal-sim/agent.h"
#include "tools/portal-sim/behaviour.h"

namespace zembrant::fleet {

// A dialer that waits for its connection.
using BlockingDial = std::function<base::Result<std::unique_ptr<rpc::Connection>>(const std::string& target)>;

// The host task's dialer over one that waits: the task goes on at once.
inline Dialer Waiting(BlockingDial dial) {
  return [dial = std::move(dial)](const std::string& target, fanout::DialDone done) { done(dial(target)); };
}

// Runs a task to its end on this thread (its dials and calls wait), in a
// pool of one so that a fault is contained as in a fan-out.
inline void RunToEnd(pool::Task task) {
  pool::Pool one(1, 1, [](std::move_only_function<void()> step) { step(); });
  (void)one.Submit(std::move(task));
  one.StopAndWait();
}

using testsupport::RecordCapture;

// Serves each connection its dialer makes with one behaviour, by an agent
// thread of its own; keeps the dialled targets and what the agents
// received. Join, or the destructor, waits for every agent to end.
class PipeAgents {
 public:
  PipeAgents() = default;
  PipeAgents(const PipeAgents&) = delete;
  PipeAgents& operator=(const PipeAgents&) = delete;
  ~PipeAgents() { Join(); }

  BlockingDial Dial(const std::string& behaviour) {
    auto parsed = portalsim::Behaviour::Parse(behaviour);
    EXPECT_TRUE(parsed) << behaviour;
    // Each agent keeps its own copy: agents of an earlier dialer may still
    // be ending when the next one is made.
    return [this, chosen = parsed ? *parsed : portalsim::Behaviour()](
               const std::string& target) -> base::Result<std::unique_ptr<rpc::Connection>> {
      std::lock_guard lock(mu_);
      dialled_.push_back(target);
      auto [client, server] = rpc::NewPipe();
      threads_.emplace_back([this, chosen, server = std::move(server)]() mutable {
        portalsim::Serve(*server, chosen, &record_);
      });
      return std::make_unique<rpc::RpcConnection>(std::move(client));
    };
  }

  void Join() {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }
  const portalsim::Record& record() const { return record_; }

 private:
  portalsim::Record record_;
  std::mutex mu_;
  std::vector<std::string> dialled_;  // guarded by mu_
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace zembrant::fleet
