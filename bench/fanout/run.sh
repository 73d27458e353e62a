#!/usr/bin/env bash
# The fan-out benchmark: `zembrant run uptime` against a simulated fleet of
# 1,000 and 10,000 hosts whose agents answer after 50 ms, beside the floor
# client (one thread, epoll, the same TLS and the same one call per host,
# 1,000 at once). Both run pinned to the same cores, the agents to others,
# and each line shows wall time, CPU time (user + system) and peak memory.
#
#   bench/fanout/run.sh [BUILD_DIR] [CLIENT_CORES] [AGENT_CORES]
#
# Defaults: build, cores 0-1 for the clients, all other cores for the agents.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cores=$(nproc)
client_cores=${2:-0-1}
agent_cores=${3:-2-$((cores - 1))}
bin=$PWD/$build/bin

cmake --build "$build" --target zembrant fleet-sim gce-sim portal-sim certgen floor-client measure >/dev/null

echo "clients on cores $client_cores, agents on cores $agent_cores; agents answer after 50 ms"
for hosts in 1000 10000; do
  echo "--- $hosts hosts"
  taskset -c "$agent_cores" "$bin/fleet-sim" --quiet --hosts "$hosts" --latency 50 -- /bin/bash -c '
    set -e
    bin=$1 cores=$2 hosts=$3 tls=$FLEET_SIM_DIR/tls
    taskset -c "$cores" "$bin/measure" zembrant "$bin/zembrant" run uptime >"$FLEET_SIM_DIR/zembrant.out"
    lines=$(grep -c "state=" "$FLEET_SIM_DIR/zembrant.out" || true)
    echo "           $lines of $hosts hosts answered"
    taskset -c "$cores" "$bin/measure" floor "$bin/floor-client" --ca "$tls/ca.crt" --cert "$tls/cert.crt" \
      --key "$tls/key.key" --hosts "$hosts" --concurrency 1000 >/dev/null
  ' bench "$bin" "$client_cores" "$hosts"
done
