#!/usr/bin/env bash
# Runs every libFuzzer target for MINUTES minutes each, then merges what each
# run found into its seed corpus in the repository (tests/fuzz/corpus/<target>),
# keeping only inputs that add coverage. Prints per target: inputs run,
# coverage (edges) and features, corpus growth, and any crash (saved under
# build/fuzz-long/artifacts/).
# JOBS targets run at once (default 1: one after another, one core); with
# JOBS=6 every target runs for the same wall time side by side, each getting
# a share of the cores.
#   scripts/fuzz-long.sh 30                      every target, 30 minutes each
#   JOBS=6 nice -n 19 scripts/fuzz-long.sh 30    all side by side, low priority
#   TARGETS="clientHelloFuzz" scripts/fuzz-long.sh 5
set -euo pipefail
minutes=${1:?usage: fuzz-long.sh MINUTES}
jobs=${JOBS:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/fuzz
out=build/fuzz-long

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNALO_FUZZ=ON \
  -DNALO_BUILD_TESTS=OFF -DNALO_BUILD_BENCH=OFF -DNALO_BUILD_TOOLS=OFF >/dev/null
targets=${TARGETS:-$(cd tests/fuzz && ls ./*Fuzz.cpp | sed 's|^\./||; s|\.cpp$||')}
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

mkdir -p "$out/artifacts"

# Fuzzes one target, merges its finds into the seeds and writes its summary
# line to $out/<target>.summary; the exit status says whether it failed.
run_target() {
  local target=$1
  local exe="$build/tests/fuzz/$target"
  local corpus="tests/fuzz/corpus/$target"
  local work="$out/work/$target"
  local log="$out/$target.log"
  mkdir -p "$work" "$corpus"
  echo "=== $target: $minutes min"
  local status=0
  "$exe" -max_total_time=$((minutes * 60)) -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$target-" "$work" "$corpus" >"$log" 2>&1 || status=$?
  local runs last cov ft before after
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo "?")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(grep -Eo 'cov: [0-9]+' <<<"$last" | grep -Eo '[0-9]+' || echo "?")
  ft=$(grep -Eo 'ft: [0-9]+' <<<"$last" | grep -Eo '[0-9]+' || echo "?")
  before=$(find "$corpus" -type f | wc -l)
  # Keep what the run found: new inputs that add coverage join the seeds.
  "$exe" -merge=1 -rss_limit_mb=2048 "$corpus" "$work" >>"$log" 2>&1 || true
  after=$(find "$corpus" -type f | wc -l)
  local verdict=ok
  if [ "$status" -ne 0 ]; then
    verdict="FAILED (exit $status, see $log and $out/artifacts)"
  fi
  echo "$target: $runs inputs, cov $cov, ft $ft, corpus $before -> $after, $verdict" >"$out/$target.summary"
  cat "$out/$target.summary"
  return "$status"
}

failed=0
running=0
for target in $targets; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

echo
for target in $targets; do
  cat "$out/$target.summary"
done
exit $failed
