#!/usr/bin/env bash
# The fan-out benchmark: `zembrant run uptime` against a simulated fleet
# (tools/fleet-sim) whose agents answer after 50 ms, beside the floor client
# (bench/fanout/floor_client.cc: one thread and epoll per process, the same
# TLS profile and client certificate, the same one call per host, 1,000
# connections at once in all). In each comparison both clients run in the
# same fleet, pinned to the same client cores; the agents run on the other
# cores. Every run prints wall time, CPU time (user + system), peak resident
# memory, the most threads at once, hosts answered and failed, and how busy
# the agents were (their CPU seconds over the wall time, against the cores
# they have: near that number, the fleet and not the client limited the run).
#
#   bench/fanout/run.sh [--build DIR] [--tool PATH] [--repeat N] [CASE...]
#
# Cases (default: 1k):
#   1k        1,000 hosts on one client core, tool and floor
#   10k       10,000 hosts on one client core, tool and floor (with the tool's
#             thread count)
#   cores     CORES_HOSTS (10,000) hosts on 1, 2, 4 and 8 client cores
#             (CORES_LIST), the tool beside the floor in three forms: one
#             process per core (the hosts split between them), and one
#             process with a thread per core whose threads share one
#             library context, or have one each
#   50k       50,000 hosts (the tool keeps 10,000 waiting in its queue) on
#             BIG_CORES client cores (default 1), tool and floor
#   hostile   HOSTILE_HOSTS (1,000) hostile agents at once, for each of
#             HOSTILE_KINDS: huge (4 GiB frames), drip, garbage, mixed (the
#             three by turns); the tool's peak memory and lines
#   pause     3,000 healthy hosts; the tool is stopped (SIGSTOP) PAUSE_AFTER
#             seconds in for PAUSE_SECONDS (15) and continued; counts hosts
#             logged "context deadline exceeded" and every other failure
#   nofile    3,000 hosts under `ulimit -n 256`: hosts failed
#   nproc     3,000 hosts as user nobody under `ulimit -u NPROC_LIMIT` (1500;
#             root ignores the limit): hosts failed
#   wan       WAN_HOSTS (10,000) hosts over a network whose round trip is each
#             of WAN_RTTS (50 100 200 ms; every packet to and from the agents'
#             port held half of it each way, see fleet-sim --rtt), on each of
#             WAN_CORES (1 4) client cores, tool and floor: wall, CPU and the
#             most connections open at once for each, and the ratios
#   large     real agents (portal) with large answers: LARGE_1M_HOSTS (1,000)
#             answering 1,000,000 bytes, then LARGE_3M_HOSTS (500) answering
#             3 MiB, on one client core: the tool's peak memory and hosts failed
#   all       every case above
#
# Knobs (environment): LATENCY (ms, 50), HOSTS_PER_AGENT (32), CLIENT_NICE
# (-20) and FLEET_NICE (-20): clients and agents win their cores from other
# work on a shared machine (at normal priority a loaded machine starves the
# agents, and the clients wait for them),
# PAUSE_AFTER (2), PAUSE_SECONDS (15), LIMITED_LATENCY
# (ms, 1000, for pause, nofile and nproc: many hosts wait at once),
# AGENT_TICKETS (0: the agents send no TLS session tickets, which the client
# never uses; OpenSSL's default of 2 costs the agents ~30 % more CPU per host
# and each client ~15 % more for the two records it reads and discards).
# CERT_PER_HOST (1: every agent presents a certificate naming only its own
# host's address, as real agents do; 0: one certificate per agent simulator
# naming its HOSTS_PER_AGENT hosts, which the clients pay for in every
# handshake, ~20 % of their CPU at 32 names).
# --tool measures another build of the tool (e.g. another worktree's) with
# this tree's floor client and fleet. On a machine shared with other work
# the figures move from run to run: repeat, and read `uptime` with them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${1:-} == --inside-fleet ]]; then
  shift
  # shellcheck source=bench/fanout/inside_fleet.sh
  source "$here/inside_fleet.sh"
  "$@"
  exit
fi

build=build
tool=""
repeat=1
cases=()
while (($#)); do
  case $1 in
    --build) build=$2; shift 2 ;;
    --tool) tool=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) cases+=("$1"); shift ;;
  esac
done
((${#cases[@]})) || cases=(1k)
[[ ${cases[*]} == all ]] && cases=(1k 10k cores 50k hostile pause nofile nproc wan large)

[[ $build == /* ]] || build=$root/$build
bin=$build/bin
cmake --build "$build" --target zembrant fleet-sim gce-sim portal-sim portal certgen floor-client measure open-peak \
  >/dev/null
tool=${tool:-$bin/zembrant}
[[ -x $tool ]] || { echo "run.sh: $tool is not an executable" >&2; exit 2; }

export BENCH_BIN=$bin BENCH_TOOL=$tool BENCH_REPEAT=$repeat
export LATENCY=${LATENCY:-50} HOSTS_PER_AGENT=${HOSTS_PER_AGENT:-32}
export CLIENT_NICE=${CLIENT_NICE:--20} FLEET_NICE=${FLEET_NICE:--20}
export PAUSE_AFTER=${PAUSE_AFTER:-2} PAUSE_SECONDS=${PAUSE_SECONDS:-15} LIMITED_LATENCY=${LIMITED_LATENCY:-1000}
export NPROC_LIMIT=${NPROC_LIMIT:-1500} AGENT_TICKETS=${AGENT_TICKETS:-0} CERT_PER_HOST=${CERT_PER_HOST:-1}
cores_total=$(nproc)

# fleet CLIENT_CORES HOSTS [fleet-sim options...] -- FUNCTION [ARGS...]:
# a fleet on the cores the clients leave free, running FUNCTION of
# inside_fleet.sh in it.
fleet() {
  local client_cores=$1 hosts=$2
  shift 2
  local options=()
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  shift
  nice -n "$FLEET_NICE" taskset -c "$client_cores-$((cores_total - 1))" \
    "$bin/fleet-sim" --quiet --hosts "$hosts" --hosts-per-agent "$HOSTS_PER_AGENT" \
    --agent-tickets "$AGENT_TICKETS" $( ((CERT_PER_HOST)) && echo --cert-per-host) "${options[@]}" -- \
    /bin/bash "$here/run.sh" --inside-fleet "$@" || echo "run.sh: the fleet ended with status $?"
}

echo "tool $tool"
echo "$(nproc) cores; agents answer after $LATENCY ms, send $AGENT_TICKETS session tickets," \
  "$( ((CERT_PER_HOST)) && echo "a certificate per host" || echo "a certificate per $HOSTS_PER_AGENT hosts");" \
  "clients at nice $CLIENT_NICE, fleet at nice $FLEET_NICE"
for case in "${cases[@]}"; do
  echo "=== $case   ($(uptime | sed 's/.*load/load/'))"
  case $case in
    1k) fleet 1 1000 --latency "$LATENCY" -- compare 1000 1 ;;
    10k) fleet 1 10000 --latency "$LATENCY" -- compare 10000 1 ;;
    cores)
      for n in ${CORES_LIST:-1 2 4 8}; do
        echo "--- $n client cores"
        fleet "$n" "${CORES_HOSTS:-10000}" --latency "$LATENCY" -- compare_cores "${CORES_HOSTS:-10000}" "$n"
      done ;;
    50k) fleet "${BIG_CORES:-1}" 50000 --latency "$LATENCY" -- compare 50000 "${BIG_CORES:-1}" ;;
    hostile)
      for kind in ${HOSTILE_KINDS:-huge drip garbage mixed}; do
        n=${HOSTILE_HOSTS:-1000}
        echo "--- $n agents: $kind"
        options=()
        case $kind in
          huge) options=(--agent huge) ;;
          drip) options=(--agent drip=1s) ;;
          garbage) options=(--agent garbage=8388608) ;;
          mixed)
            behaviours=(huge drip=1s garbage=8388608)
            for ((i = 0; i < n; i++)); do options+=(--host-agent "$i=${behaviours[i % 3]}"); done ;;
          *) echo "run.sh: unknown hostile kind $kind" >&2; exit 2 ;;
        esac
        fleet 1 "$n" "${options[@]}" -- tool_only "hostile-$kind" "$n" 1
      done ;;
    pause) fleet 1 3000 --latency "$LIMITED_LATENCY" -- paused 3000 ;;
    nofile) fleet 1 3000 --latency "$LIMITED_LATENCY" -- limited nofile 3000 ;;
    nproc) fleet 1 3000 --latency "$LIMITED_LATENCY" -- limited nproc 3000 ;;
    wan)
      for rtt in ${WAN_RTTS:-50 100 200}; do
        for n in ${WAN_CORES:-1 4}; do
          echo "--- ${WAN_HOSTS:-10000} hosts, $rtt ms round trip, $n client cores"
          fleet "$n" "${WAN_HOSTS:-10000}" --latency "$LATENCY" --rtt "$rtt" -- wan_compare "${WAN_HOSTS:-10000}" "$n"
        done
      done ;;
    large)
      # `seq N` prints 1,000,004 and 3,145,721 bytes (the final line break is not sent).
      echo "--- ${LARGE_1M_HOSTS:-1000} hosts answering 1,000,000 bytes"
      fleet 1 "${LARGE_1M_HOSTS:-1000}" --real-agent -- large_answers large-1m "${LARGE_1M_HOSTS:-1000}" seq 158730
      echo "--- ${LARGE_3M_HOSTS:-500} hosts answering 3 MiB"
      fleet 1 "${LARGE_3M_HOSTS:-500}" --real-agent --agent-arg=--max-output=3145728 -- \
        large_answers large-3m "${LARGE_3M_HOSTS:-500}" seq 465261 ;;
    *) echo "run.sh: unknown case $case" >&2; exit 2 ;;
  esac
done
echo "=== done   ($(uptime | sed 's/.*load/load/'))"
