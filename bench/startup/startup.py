#!/usr/bin/env python3
"""Median start-up time of zembrant's commands, beside /bin/true.

Usage: bench/startup/startup.py [path/to/zembrant ...] [--runs N]

Each run is timed from spawning the process to reaping it (wall clock), with
both outputs sent to /dev/null and HOME pointing to an empty directory. The
CPU time the process used (user + system) is shown beside it: it moves far
less than the wall clock when the machine is busy. Several executables (an
older build, say) are measured in the same run, taking turns run by run, one
row each per command.

The commands: --version, --help, help, completion bash, the completion
request every TAB runs, and the start of a fleet command: `run` with the
insecure profile and credentials whose token endpoint refuses at once on
127.0.0.1, so the run loads everything a listing needs (TLS, the HTTP
client, credentials), makes one refused connection and ends.

For each executable it also prints the shared libraries the dynamic loader
maps for --version and for the fleet command (LD_DEBUG=files).
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

COMMANDS = [
    ["--version"],
    ["--help"],
    ["help"],
    ["completion", "bash"],
    ["__complete", "service", "r"],
    ["run", "uptime", "--insecure"],
]


def time_runs(binaries, args, runs, env):
    """Samples for each binary, the binaries taking turns run by run so that
    a change in the machine's load falls on all of them alike."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    samples = {b: [] for b in binaries}
    cpu = {b: [] for b in binaries}
    try:
        for _ in range(runs + 3):  # three warm-up runs
            for binary in binaries:
                start = time.perf_counter_ns()
                pid = os.posix_spawn(binary, [binary] + args, env,
                                     file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1),
                                                   (os.POSIX_SPAWN_DUP2, devnull, 2)])
                _, status, usage = os.wait4(pid, 0)
                samples[binary].append(time.perf_counter_ns() - start)
                cpu[binary].append((usage.ru_utime + usage.ru_stime) * 1e9)
                if os.waitstatus_to_exitcode(status) != 0:
                    sys.exit(f"{binary} {' '.join(args)} failed with status {status}")
    finally:
        os.close(devnull)
    return {b: (samples[b][3:], cpu[b][3:]) for b in binaries}


def loaded_libraries(binary, args, env):
    """The objects the dynamic loader maps for one run, in load order."""
    debug_env = dict(env, LD_DEBUG="files")
    result = subprocess.run([binary] + args, env=debug_env, capture_output=True, text=True)
    names = []
    for line in result.stderr.splitlines():
        m = re.search(r"file=(\S+) \[0\];\s+needed by|file=(\S+) \[0\];\s+dynamically loaded by", line)
        if m:
            name = m.group(1) or m.group(2)
            if name not in names:
                names.append(name)
    return names


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    argv = sys.argv[1:]
    runs = 50
    if "--runs" in argv:
        i = argv.index("--runs")
        runs = int(argv[i + 1])
        del argv[i:i + 2]
    elif len(argv) == 2 and argv[1].isdigit():  # the older form: path runs
        runs = int(argv.pop())
    binaries = argv or [os.path.join(root, "build", "bin", "zembrant")]
    for binary in binaries:
        if not os.access(binary, os.X_OK):
            sys.exit(f"no executable at {binary}; build it first (ninja -C build zembrant)")
    with tempfile.TemporaryDirectory() as home:
        credentials = os.path.join(home, "refusing.json")
        with open(credentials, "w") as f:
            json.dump({"type": "authorized_user", "client_id": "c", "client_secret": "s",
                       "refresh_token": "r", "token_uri": "http://127.0.0.1:9/token"}, f)
        # Variables with dots cannot be passed by most shells; posix_spawn can.
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "GCP.PROJECTID": "startup-bench",
               "GCP.ENDPOINT": "http://127.0.0.1:9/", "GOOGLE_APPLICATION_CREDENTIALS": credentials}
        print(f"load: {open('/proc/loadavg').read().split()[0:3]}, {os.cpu_count()} cores, {runs} runs each")
        samples, cpu = time_runs(["/bin/true"], [], runs, env)["/bin/true"]
        print(f"{'/bin/true (baseline)':<34} median {statistics.median(samples) / 1e6:6.2f} ms  "
              f"min {min(samples) / 1e6:6.2f} ms  cpu median {statistics.median(cpu) / 1e6:5.2f} ms")
        results = {args[0] + " " + " ".join(args[1:]): time_runs(binaries, args, runs, env) for args in COMMANDS}
        for binary in binaries:
            print(binary)
            for args in COMMANDS:
                samples, cpu = results[args[0] + " " + " ".join(args[1:])][binary]
                label = "  zembrant " + " ".join(args)
                print(f"{label:<34} median {statistics.median(samples) / 1e6:6.2f} ms  "
                      f"min {min(samples) / 1e6:6.2f} ms  cpu median {statistics.median(cpu) / 1e6:5.2f} ms")
            for args in (COMMANDS[0], COMMANDS[-1]):
                libs = loaded_libraries(binary, args, env)
                print(f"  libraries mapped for {' '.join(args)} ({len(libs)}): {' '.join(libs)}")


if __name__ == "__main__":
    main()
