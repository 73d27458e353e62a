#!/usr/bin/env python3
"""Median start-up time of `zembrant --version` and `zembrant --help`.

Usage: bench/startup/startup.py [path/to/zembrant] [runs]

Each run is timed from spawning the process to reaping it (wall clock), with
standard output sent to /dev/null and HOME pointing to an empty directory.
The CPU time the process used (user + system) is shown beside it: it moves
far less than the wall clock when the machine is busy.
"""

import os
import statistics
import sys
import tempfile
import time


def time_runs(binary, args, runs, env):
    devnull = os.open(os.devnull, os.O_WRONLY)
    samples = []
    cpu = []
    try:
        for _ in range(runs + 3):  # three warm-up runs
            start = time.perf_counter_ns()
            pid = os.posix_spawn(binary, [binary] + args, env,
                                 file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                               (os.POSIX_SPAWN_DUP2, devnull, 2)])
            _, status, usage = os.wait4(pid, 0)
            samples.append(time.perf_counter_ns() - start)
            cpu.append((usage.ru_utime + usage.ru_stime) * 1e9)
            if os.waitstatus_to_exitcode(status) != 0:
                sys.exit(f"{binary} {' '.join(args)} failed with status {status}")
    finally:
        os.close(devnull)
    return samples[3:], cpu[3:]


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build", "bin", "zembrant")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    if not os.access(binary, os.X_OK):
        sys.exit(f"no executable at {binary}; build it first (ninja -C build zembrant)")
    with tempfile.TemporaryDirectory() as home:
        env = {"HOME": home, "PATH": "/usr/bin:/bin"}
        # What spawning any process costs on this machine right now.
        rows = [("/bin/true (baseline)", "/bin/true", [])]
        rows += [(f"zembrant {args[0]}", binary, args) for args in (["--version"], ["--help"])]
        for label, program, args in rows:
            samples, cpu = time_runs(program, args, runs, env)
            median = statistics.median(samples) / 1e6
            low = min(samples) / 1e6
            high = max(samples) / 1e6
            cpu_median = statistics.median(cpu) / 1e6
            print(f"{label:<21} median {median:6.2f} ms  min {low:6.2f} ms  max {high:6.2f} ms  "
                  f"cpu median {cpu_median:5.2f} ms  ({runs} runs)")


if __name__ == "__main__":
    main()
