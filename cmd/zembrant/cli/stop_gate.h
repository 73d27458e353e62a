#pragma once

#include <cstddef>

namespace zembrant::cli {

// Interrupts and lost output, for a fleet command that must never leave a
// host contacted without its line.
//
// SIGINT and SIGTERM are taken by a thread of their own. Before the fan-out
// an interrupt ends the process at once: no agent has been contacted. During
// the fan-out the first one stops new host tasks from starting, the tasks in
// flight end (each within its own bounds) and log their lines, and the
// process then exits with 128 + the signal's number; a second interrupt
// ends it at once. The process never ends in the middle of a log line.

// Blocks the two signals and starts the thread that takes them. Called once
// at start-up, before any other thread exists, so that every thread
// inherits the mask.
void HandleInterrupts();

// Called by the fan-out before its first host task: from here on an
// interrupt lets the tasks in flight finish. False when an interrupt has
// already come, in which case nothing may start.
bool EnterFanOut();

// Called by a host task before it contacts its host. False once an
// interrupt came or the log output is lost for good: the task must return
// without contacting the host.
bool StartHostTask();

// True once no new host task may start.
bool StopRequested();

// How many host tasks StartHostTask let contact their host.
size_t HostTasksStarted();

// After the fan-out: when it was stopped, warns how many of `hosts` were
// not contacted.
void ReportStoppedFanOut(size_t hosts);

// The exit status the stop calls for: 128 + the signal after an interrupt,
// 1 when the log output was lost for good, 0 when there was no stop.
int StopExitStatus();

}  // namespace zembrant::cli
