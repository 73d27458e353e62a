#pragma once

#include <atomic>
#include <cstddef>

namespace zembrant::fleet {

// When one fleet command stops contacting hosts: after an interrupt, or
// once the log output is lost for good. The interrupt is recorded by the
// front end's signal thread (cli::Interrupts) in the slot this gate lends
// it while the hosts are contacted; a second interrupt ends the process at
// once there. Safe from any thread.
class StopGate {
 public:
  // Where the first interrupt's number goes; 0 for none.
  std::atomic<int>& InterruptSlot() { return signal_; }

  // True once no new host task may start.
  bool StopRequested() const;

  // Called by a host task before it contacts its host. False once the run
  // was stopped: the task must return without contacting the host.
  bool StartHostTask();

  // How many host tasks StartHostTask let contact their host.
  size_t HostTasksStarted() const { return started_.load(); }

  // After the fan-out: when it was stopped, warns how many of `hosts` were
  // not contacted.
  void ReportStopped(size_t hosts) const;

  // The first interrupt's number, 0 for none.
  int Interrupted() const { return signal_.load(); }

 private:
  std::atomic<int> signal_{0};
  std::atomic<size_t> started_{0};
};

}  // namespace zembrant::fleet
