#!/usr/bin/env bash
# Instructions per call of the target filter, counted by callgrind. Unlike
# the timings of expression_bench, the counts do not move with the load of a
# shared machine, so two builds compare exactly; they leave out what
# instruction counts cannot see (cache misses, branch prediction).
#
#   bench/expression/instructions.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
command -v valgrind >/dev/null || { echo "instructions: valgrind is not installed" >&2; exit 2; }
cmake --build "$build" --target expression_bench >/dev/null
bench=$PWD/$build/bin/expression_bench
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# measure BENCHMARK FUNCTION SECONDS: instructions per call of FUNCTION (a
# callgrind function pattern) while BENCHMARK runs for about SECONDS of
# benchmark time (slowed down some fifty times by callgrind).
measure() {
  valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$2" \
    "$bench" --benchmark_filter="^$1\$" --benchmark_min_time="$3" >/dev/null 2>&1
  python3 - "$out" "$1" "$2" <<'PY'
import re, sys
path, name, pattern = sys.argv[1:]
wanted = pattern.split("(")[0]
names, total, calls, counting = {}, 0, 0, False
for line in open(path):
    m = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
    if m:
        if m.group(3):
            names[m.group(2)] = m.group(3)
        counting = m.group(1) == "cfn" and names.get(m.group(2), "").startswith(wanted)
    elif counting and line.startswith("calls="):
        calls += int(line.split("=")[1].split()[0])
        counting = False
    elif line.startswith("totals:") or line.startswith("summary:"):
        total = int(line.split()[1])
if not calls:
    sys.exit(f"instructions: no call of {wanted} in {name}")
print(f"{name:<22} {total / calls:10.1f} instructions per call ({calls} calls)")
PY
}

measure BM_Compile 'zembrant::cloud::Target::Compile(*' 0.2
for expression in 0 1 2; do
  measure "BM_Select/$expression/1000" 'zembrant::cloud::Target::Selects(*' 0.01
done
