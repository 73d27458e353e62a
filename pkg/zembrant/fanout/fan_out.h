#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "pkg/common/log/log.h"
#include "pkg/common/pool/task.h"
#include "pkg/zembrant/cloud/instance.h"

namespace zembrant::fanout {

inline constexpr size_t kMostHostsAtOnce = 1000;
inline constexpr size_t kWaitingHosts = 10000;

// How the hosts of one run are taken: how many at once, and in waves or not.
struct Plan {
  size_t parallel = kMostHostsAtOnce;  // 1 to kMostHostsAtOnce
  // Waves of this many hosts (at least 1), taken in the order of their
  // names; a wave starts once every host of the one before has ended, and
  // `wave_wait` after it. None: one wave, in the list's order.
  std::optional<size_t> wave;
  std::chrono::milliseconds wave_wait{0};

  // The most hosts in flight at once.
  size_t Window() const;
};

// What the fan-out asks of the run it serves, which decides when to stop
// (an interrupt, lost output, a spent failure budget). Called from the
// fan-out's own thread and from host tasks on many threads at once.
class Gate {
 public:
  // Before the first host is taken; false: the run is stopped already and
  // nothing starts.
  virtual bool Open() = 0;
  // True once no further host may be taken.
  virtual bool Halted() const = 0;
  // By a host's task, before it contacts its host; false: the host is left
  // alone. Called from the threads tasks start on.
  virtual bool Admit() = 0;

 protected:
  ~Gate() = default;
};

// Contacts one host and logs its line: a task (a coroutine) that waits for
// its network without holding a thread.
using HostTask = std::function<pool::Task(cloud::Instance instance)>;

// Runs `task` once per instance on a pool of at most `plan.Window()` tasks
// at once (a sliding window: a host starts when another ends) and a queue
// of kWaitingHosts, and returns once the last task has ended. Each task's
// first step runs where `start` puts it (the connections' loops). Warns once on `logger` when the open-file limit cannot hold that
// many connections, naming how many it can; hosts then wait for a free
// descriptor. A host the gate does not admit is skipped.
void FanOut(std::vector<cloud::Instance> instances, const Plan& plan, Gate& gate, const HostTask& task,
            const pool::Executor& start, const log::Entry& logger);

// The order waves take hosts in: by name, then by address, so that a
// rollout is the same from run to run whatever the listing's order.
void SortForWaves(std::vector<cloud::Instance>& instances);

}  // namespace zembrant::fanout
