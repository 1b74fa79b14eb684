#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz", clang) and runs each on a scratch copy of its seed corpus
# for a bounded time. Usage, from the source folder: run_fuzzers.sh SECONDS TARGET...
# Fails on the first crash, leak, time-out or undefined behaviour; the input that caused it is kept
# under build-fuzz/findings/ and its path printed.
set -euo pipefail
seconds=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

bin=build-fuzz/tests/fuzz
findings=$PWD/build-fuzz/findings
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for t in "$@"; do
  mkdir -p "$scratch/$t"
  cp "$here/corpus/$t/"* "$scratch/$t/"
  log="$scratch/$t.log"
  echo "fuzz_$t: ${seconds} s on $(ls "$here/corpus/$t" | wc -l) seeds"
  if "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$findings/$t-" "$scratch/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz_$t: clean, $runs executions, $cov, corpus $(ls "$scratch/$t" | wc -l) inputs"
  else
    status=1
    echo "fuzz_$t: FAILED"
    tail -n 60 "$log"
  fi
done
exit $status
