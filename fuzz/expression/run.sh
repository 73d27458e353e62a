#!/usr/bin/env bash
# Builds the expression fuzzer with Clang, ASan and UBSan in build-fuzz/ and
# runs it for the given number of seconds (default 300) on fuzz/expression/corpus.
#   fuzz/expression/run.sh [seconds] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-300}
shift || true
here=$PWD/fuzz/expression
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEMBRANT_SANITIZE=address,undefined \
  -DCMAKE_CXX_FLAGS="-isystem $here/compat -fsanitize=fuzzer-no-link" >/dev/null
cmake --build build-fuzz --target expression_fuzz
mkdir -p build-fuzz/corpus build-fuzz/artifacts
# Logs of -jobs runs and crash inputs stay in build-fuzz/.
cd build-fuzz
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  bin/expression_fuzz -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -max_len=4096 -dict="$here/expression.dict" -artifact_prefix=artifacts/ "$@" corpus "$here/corpus"
