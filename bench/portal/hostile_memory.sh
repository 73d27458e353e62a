#!/usr/bin/env bash
# The agent's peak resident memory under hostile load, as the end-to-end
# test produces it: 256 connections of a client the allow-list refuses, each
# with an unfinished request of 4 MiB, then 64 calls of 2,097,120 empty
# arguments at once, in a private network namespace.
#   bench/portal/hostile_memory.sh [build dir] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
runs=${2:-3}
uptime
for ((i = 1; i <= runs; i++)); do
  ZEMBRANT_BIN="$build/bin" "$build/bin/portal_agent_test" \
    --gtest_filter='AgentProcessTest.HostileClientsAndCallsHoldLittleMemoryAndStillReadTheirRefusal' |
    grep -E '^agent peak resident memory|SKIPPED|FAILED' || true
done
