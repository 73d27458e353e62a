# shellcheck shell=bash disable=SC1090,SC2154,SC2046  # sourced; figure files are sourced; pid lists split on purpose
# The measuring half of bench/fanout/run.sh, sourced by it inside a running
# fleet (FLEET_SIM_DIR, FLEET_SIM_AGENT_PIDS), with BENCH_BIN, BENCH_TOOL,
# BENCH_REPEAT and the knobs of run.sh in the environment. Client cores are
# always 0..P-1; the fleet runs on the others.

work=$FLEET_SIM_DIR
tls=$FLEET_SIM_DIR/tls

# measured LABEL CORES COMMAND...: runs COMMAND pinned to CORES at the
# clients' niceness under measure; figures land in $work/LABEL.m.
measured() {
  local label=$1 cores=$2
  shift 2
  nice -n "$CLIENT_NICE" taskset -c "$cores" "$BENCH_BIN/measure" --agents "$FLEET_SIM_AGENT_PIDS" \
    --out "$work/$label.m" "$label" "$@"
}

# Hosts answered and failed in the tool's JSON lines.
tool_counts() {
  local out=$1
  answered=$(grep -c '"state":' "$out" || true)
  failed=$(($(grep -c '"host":' "$out" || true) - answered))
}

# Every process below PID, deepest first.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do descendants "$child"; echo "$child"; done
}

run_tool() {  # LABEL HOSTS P [PREFIX...]
  local label=$1 hosts=$2 p=$3
  shift 3
  local out=$work/$label.out
  # TOOL_RUN: what the tool runs on every host (words), `uptime` by default.
  # shellcheck disable=SC2086
  measured "$label" "0-$((p - 1))" "$@" env LOGGING.JSON=true "$BENCH_TOOL" run ${TOOL_RUN:-uptime} >"$out" &
  local measuring=$! done_at="" killed=""
  # A tool that has logged every host but does not end within EXIT_GRACE
  # seconds is killed, so that one hang does not stop the whole benchmark.
  while kill -0 "$measuring" 2>/dev/null; do
    sleep 0.5
    if [[ -z $done_at ]] && (($(grep -c '"host":' "$out" || true) >= hosts)); then done_at=$SECONDS; fi
    if [[ -n $done_at ]] && ((SECONDS - done_at >= ${EXIT_GRACE:-5})) && [[ -z $killed ]]; then
      killed=yes
      # Below the shell of `measured` runs measure, and below it the tool.
      local measure_pid
      for measure_pid in $(ps -o pid= --ppid "$measuring"); do
        kill -KILL $(descendants "$measure_pid") 2>/dev/null || true
      done
    fi
  done
  wait "$measuring" || true
  tool_counts "$out"
  # When the tool wrote its last host line, from its start.
  local last start
  last=$(grep '"host":' "$out" | tail -1 | sed 's/.*"timestamp":"\([^"]*\)".*/\1/')
  start=$( (. "$work/$label.m"; echo "${start:-0}") 2>/dev/null || echo 0)
  last_line=$(awk -v a="$(date -d "$last" +%s.%N 2>/dev/null || echo 0)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')
  echo "           $answered of $hosts hosts answered, $failed failed, $(grep -c . "$out") lines;" \
    "last host line after $last_line s"
  killed_tool=$killed
  if [[ -n $killed ]]; then
    echo "           DID NOT EXIT within ${EXIT_GRACE:-5} s of its last host line: killed (its wall time is the kill)"
  fi
  if ((failed > 0)); then
    grep '"host":' "$work/$label.out" | grep -v '"state":' | sed 's/.*"message":"\(.*\)"}$/\1/' |
      sed 's/[0-9]\{1,3\}\.[0-9]\{1,3\}\.[0-9]\{1,3\}\.[0-9]\{1,3\}/IP/g' | sort | uniq -c | sort -rn | head -5 |
      sed 's/^/             /'
  fi
}

run_floor() {  # LABEL HOSTS P: one floor process per core, the hosts split
  local label=$1 hosts=$2 p=$3
  local script='
    for ((k = 0; k < $1; k++)); do
      taskset -c $k "$2/floor-client" --ca "$3/ca.crt" --cert "$3/cert.crt" --key "$3/key.key" \
        --hosts "$4" --concurrency 1000 --part "$k/$1" &
    done
    wait'
  measured "$label" "0-$((p - 1))" /bin/bash -c "$script" floor "$p" "$BENCH_BIN" "$tls" "$hosts" \
    >"$work/$label.out" || true
  local ok=0 bad=0 a f
  while read -r _ _ _ a _ f _; do ok=$((ok + a)); bad=$((bad + f)); done < <(grep '^floor-client:' "$work/$label.out")
  echo "           $ok of $hosts hosts answered, $bad failed ($p floor processes)"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2fx", a / b; else printf "-" }'; }

compare() {  # HOSTS P
  local hosts=$1 p=$2 r
  for ((r = 1; r <= BENCH_REPEAT; r++)); do
    run_tool zembrant "$hosts" "$p"
    run_floor floor "$hosts" "$p"
    local tw tc tp fw fc fp
    tw=$(. "$work/zembrant.m"; echo "$wall") tc=$(. "$work/zembrant.m"; echo "$cpu") tp=$(. "$work/zembrant.m"; echo "$peak_mb")
    [[ -z $killed_tool ]] || tw=$last_line
    fw=$(. "$work/floor.m"; echo "$wall") fc=$(. "$work/floor.m"; echo "$cpu") fp=$(. "$work/floor.m"; echo "$peak_mb")
    echo "  RESULT $hosts hosts, $p client cores: tool/floor wall $(ratio "$tw" "$fw")  cpu $(ratio "$tc" "$fc")" \
      " (tool $tw s / $tc s / $tp MB, floor $fw s / $fc s / $fp MB per process)" \
      "${killed_tool:+ -- tool killed after its last line: its wall is the time to that line}"
  done
}

tool_only() {  # LABEL HOSTS P
  local r
  for ((r = 1; r <= BENCH_REPEAT; r++)); do run_tool "$1" "$2" "$3"; done
}

# The tool stopped for PAUSE_SECONDS once PAUSE_AFTER seconds have passed.
paused() {  # HOSTS
  local hosts=$1 r
  for ((r = 1; r <= BENCH_REPEAT; r++)); do
    run_tool paused "$hosts" 1 /bin/bash -c '
      "$@" &
      tool=$!
      sleep "$PAUSE_AFTER"
      kill -STOP "$tool"
      sleep "$PAUSE_SECONDS"
      kill -CONT "$tool"
      wait "$tool"' pause
    echo "           $(grep -c '"host":.*context deadline exceeded' "$work/paused.out" || true) healthy hosts logged" \
      "\"context deadline exceeded\" after a ${PAUSE_SECONDS} s pause"
  done
}

# The tool under a low open-file limit (nofile) or, as user nobody, a low
# limit of processes and threads (nproc).
limited() {  # KIND HOSTS
  local kind=$1 hosts=$2 r
  for ((r = 1; r <= BENCH_REPEAT; r++)); do
    if [[ $kind == nofile ]]; then
      echo "           ulimit -n 256"
      run_tool nofile "$hosts" 1 /bin/bash -c 'ulimit -n 256 && exec "$@"' limit
    else
      echo "           user nobody, ulimit -u $NPROC_LIMIT"
      chmod -R a+rX "$FLEET_SIM_DIR"
      run_tool nproc "$hosts" 1 /bin/bash -c 'ulimit -u "$NPROC_LIMIT" && exec setpriv --reuid=65534 --regid=65534 \
        --clear-groups env HOME="$HOME" "$@"' limit
    fi
    grep -v '"host":' "$work/$kind.out" | grep -i 'warn' | head -2 | sed 's/^/           /' || true
  done
}

# FUNCTION LABEL ARGS...: FUNCTION (run_tool or run_floor) with open-peak
# counting the connections meanwhile, on the fleet's cores; the most open at
# once lands in $most_open.
counted() {
  local run=$1 label=$2
  shift 2
  "$BENCH_BIN/open-peak" --out "$work/$label.open" &
  local sampler=$!
  "$run" "$label" "$@"
  kill -TERM "$sampler" 2>/dev/null || true
  wait "$sampler" 2>/dev/null || true
  most_open=$(cat "$work/$label.open" 2>/dev/null || echo 0)
}

# Tool and floor over a network with a round trip (fleet-sim --rtt): wall,
# CPU and the most connections open at once for each, and the ratios.
wan_compare() {  # HOSTS P
  local hosts=$1 p=$2 r
  for ((r = 1; r <= BENCH_REPEAT; r++)); do
    counted run_tool zembrant "$hosts" "$p"
    local to=$most_open
    counted run_floor floor "$hosts" "$p"
    local fo=$most_open tw tc fw fc
    tw=$(. "$work/zembrant.m"; echo "$wall") tc=$(. "$work/zembrant.m"; echo "$cpu")
    [[ -z $killed_tool ]] || tw=$last_line
    fw=$(. "$work/floor.m"; echo "$wall") fc=$(. "$work/floor.m"; echo "$cpu")
    echo "  RESULT wan $hosts hosts, $p client cores: tool/floor wall $(ratio "$tw" "$fw")  cpu $(ratio "$tc" "$fc")" \
      " (tool $tw s / $tc s / $to open at most, floor $fw s / $fc s / $fo open at most)" \
      "${killed_tool:+ -- tool killed after its last line: its wall is the time to that line}"
  done
}

# The tool alone against agents with large answers: peak memory, hosts failed.
large_answers() {  # LABEL HOSTS COMMAND...
  local label=$1 hosts=$2 r
  shift 2
  for ((r = 1; r <= BENCH_REPEAT; r++)); do
    TOOL_RUN="$*" run_tool "$label" "$hosts" 1
    local w c m
    w=$(. "$work/$label.m"; echo "$wall") c=$(. "$work/$label.m"; echo "$cpu") m=$(. "$work/$label.m"; echo "$peak_mb")
    echo "  RESULT large $label: $hosts hosts, $failed failed, peak memory $m MB (wall $w s, cpu $c s)"
  done
}

run_floor_threads() {  # LABEL HOSTS P CONTEXTS: one floor process of P threads
  local label=$1 hosts=$2 p=$3 contexts=$4
  measured "$label" "0-$((p - 1))" "$BENCH_BIN/floor-client" --ca "$tls/ca.crt" --cert "$tls/cert.crt" \
    --key "$tls/key.key" --hosts "$hosts" --concurrency 1000 --threads "$p" --contexts "$contexts" \
    >"$work/$label.out" || true
  local ok=0 bad=0 a f
  while read -r _ _ _ a _ f _; do ok=$((ok + a)); bad=$((bad + f)); done < <(grep '^floor-client:' "$work/$label.out")
  echo "           $ok of $hosts hosts answered, $bad failed (1 floor process of $p threads, contexts: $contexts)"
}

# The tool beside the floor in its three forms on P cores: P single-threaded
# processes, one process of P threads sharing libcrypto's default library
# context, and one of P threads with a library context each.
compare_cores() {  # HOSTS P
  local hosts=$1 p=$2 r label
  for ((r = 1; r <= BENCH_REPEAT; r++)); do
    run_tool zembrant "$hosts" "$p"
    run_floor floor "$hosts" "$p"
    run_floor_threads floor-shared "$hosts" "$p" shared
    run_floor_threads floor-own "$hosts" "$p" own
    local tw tc tp
    tw=$(. "$work/zembrant.m"; echo "$wall") tc=$(. "$work/zembrant.m"; echo "$cpu") tp=$(. "$work/zembrant.m"; echo "$peak_mb")
    [[ -z $killed_tool ]] || tw=$last_line
    echo "  RESULT $hosts hosts, $p client cores: wall s / CPU s / peak MB, and the tool's wall and CPU over each floor" \
      "${killed_tool:+ -- tool killed after its last line: its wall is the time to that line}"
    printf '    %-42s %7s / %7s / %5s\n' "tool" "$tw" "$tc" "$tp"
    for label in floor floor-shared floor-own; do
      local fw fc fp name
      fw=$(. "$work/$label.m"; echo "$wall") fc=$(. "$work/$label.m"; echo "$cpu") fp=$(. "$work/$label.m"; echo "$peak_mb")
      case $label in
        floor) name="floor, $p processes" ;;
        floor-shared) name="floor, $p threads, one library context" ;;
        floor-own) name="floor, $p threads, a library context each" ;;
      esac
      printf '    %-42s %7s / %7s / %5s   wall %s  cpu %s\n' "$name" "$fw" "$fc" "$fp" "$(ratio "$tw" "$fw")" "$(ratio "$tc" "$fc")"
    done
  done
}
