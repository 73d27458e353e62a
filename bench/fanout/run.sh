#!/usr/bin/env bash
# The fan-out benchmark: `zembrant run uptime` against a simulated fleet of
# 1,000 and 10,000 hosts whose agents answer after 50 ms, beside the floor
# client (one thread, epoll, the same TLS profile and the same one call per
# host, 1,000 at once). Both clients run pinned to the same cores and the
# agents to the others; each line shows wall time, CPU time (user + system)
# and peak resident memory.
#
#   bench/fanout/run.sh [BUILD_DIR] [CLIENT_CORES] [AGENT_CORES]
#
# Defaults: build, core 0 for the clients (the floor uses one thread, so one
# core makes the wall times comparable), every other core for the agents.
# On a machine shared with other work the figures move from run to run.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cores=$(nproc)
client_cores=${2:-0}
agent_cores=${3:-1-$((cores - 1))}
bin=$PWD/$build/bin

cmake --build "$build" --target zembrant fleet-sim gce-sim portal-sim certgen floor-client measure >/dev/null

echo "clients on cores $client_cores, agents on cores $agent_cores; agents answer after 50 ms"
for hosts in 1000 10000; do
  echo "--- $hosts hosts"
  taskset -c "$agent_cores" "$bin/fleet-sim" --quiet --hosts "$hosts" --hosts-per-agent 32 --latency 50 -- \
    /bin/bash -c '
    set -e
    bin=$1 cores=$2 hosts=$3 tls=$FLEET_SIM_DIR/tls
    env LOGGING.JSON=true taskset -c "$cores" "$bin/measure" zembrant "$bin/zembrant" run uptime \
      >"$FLEET_SIM_DIR/zembrant.out"
    echo "           $(grep -c "\"state\":1" "$FLEET_SIM_DIR/zembrant.out" || true) of $hosts hosts answered"
    taskset -c "$cores" "$bin/measure" floor "$bin/floor-client" --ca "$tls/ca.crt" --cert "$tls/cert.crt" \
      --key "$tls/key.key" --hosts "$hosts" --concurrency 1000
  ' bench "$bin" "$client_cores" "$hosts"
done
