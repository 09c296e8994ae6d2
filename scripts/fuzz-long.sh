#!/usr/bin/env bash
# Runs every libFuzzer target for MINUTES minutes each (one after another, one
# core), then merges what each run found into its seed corpus in the
# repository (tests/fuzz/corpus/<target>), keeping only inputs that add
# coverage. Prints per target: inputs run, coverage (edges) and features, and
# any crash (saved under build/fuzz-long/artifacts/).
#   scripts/fuzz-long.sh 30            every target, 30 minutes each
#   TARGETS="clientHelloFuzz" scripts/fuzz-long.sh 5
set -euo pipefail
minutes=${1:?usage: fuzz-long.sh MINUTES}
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
summary=()
failed=0
for target in $targets; do
  exe="$build/tests/fuzz/$target"
  corpus="tests/fuzz/corpus/$target"
  work="$out/work/$target"
  mkdir -p "$work" "$corpus"
  log="$out/$target.log"
  echo "=== $target: $minutes min"
  status=0
  "$exe" -max_total_time=$((minutes * 60)) -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/artifacts/$target-" "$work" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo "?")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1)
  cov=$(grep -Eo 'cov: [0-9]+' <<<"$last" | grep -Eo '[0-9]+' || echo "?")
  ft=$(grep -Eo 'ft: [0-9]+' <<<"$last" | grep -Eo '[0-9]+' || echo "?")
  before=$(find "$corpus" -type f | wc -l)
  # Keep what the run found: new inputs that add coverage join the seeds.
  "$exe" -merge=1 -rss_limit_mb=2048 "$corpus" "$work" >>"$log" 2>&1 || true
  after=$(find "$corpus" -type f | wc -l)
  verdict=ok
  if [ "$status" -ne 0 ]; then
    verdict="FAILED (exit $status, see $log and $out/artifacts)"
    failed=1
  fi
  summary+=("$target: $runs inputs, cov $cov, ft $ft, corpus $before -> $after, $verdict")
done

echo
printf '%s\n' "${summary[@]}"
exit $failed
