#!/usr/bin/env bash
# Builds the project in several configurations and runs the test suite in each:
#   release  - every test (unit, loopback end-to-end, interop with Debian's peers)
#   asan     - every test under AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     - the QUIC tests (label "quic") under ThreadSanitizer
#   fuzz     - each libFuzzer target for a short run (clang)
#   package  - install, then build and run an out-of-tree consumer
#   cross    - AArch64 build (library, tests, tools) whose tests run under
#              qemu-user; installs its cross packages first when missing
# STAGES="release asan" ./scripts/test.sh runs a subset; JOBS=N sets the parallelism
# of builds and ctest (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${JOBS:-$(nproc)}
stages=${STAGES:-"release asan tsan fuzz package cross"}
failed=()
total_passed=0
total_failed=0

configure_build() { # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

run_ctest() { # name, dir, ctest args...
  local name=$1 dir=$2; shift 2
  echo "=== ctest ($name) ==="
  local log="$dir/ctest-summary.log"
  if ! ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@" | tee "$log"; then
    failed+=("$name")
  fi
  # "NN% tests passed, F tests failed out of T" feeds the suite's closing totals.
  local line f t
  line=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_passed=$((total_passed + t - f))
    total_failed=$((total_failed + f))
  else
    total_failed=$((total_failed + 1))
  fi
}

for stage in $stages; do
  case "$stage" in
    release)
      configure_build build/release
      run_ctest release build/release ;;
    asan)
      CC=clang CXX=clang++ configure_build build/asan -DNALO_SANITIZE=address,undefined -DNALO_BUILD_BENCH=OFF
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest asan build/asan ;;
    tsan)
      CC=clang CXX=clang++ configure_build build/tsan -DNALO_SANITIZE=thread -DNALO_BUILD_BENCH=OFF
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan build/tsan -L quic ;;
    fuzz)
      CC=clang CXX=clang++ configure_build build/fuzz -DNALO_FUZZ=ON -DNALO_BUILD_TESTS=OFF -DNALO_BUILD_BENCH=OFF -DNALO_BUILD_TOOLS=OFF
      run_ctest fuzz build/fuzz -L fuzz ;;
    package)
      if [ -x "$root/scripts/package-test.sh" ]; then
        echo "=== package ==="
        if "$root/scripts/package-test.sh"; then
          total_passed=$((total_passed + 1))
        else
          failed+=(package)
          total_failed=$((total_failed + 1))
        fi
      fi ;;
    cross)
      "$root/scripts/install-cross-deps.sh"
      configure_build build/aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" \
        -DNALO_BUILD_BENCH=OFF
      library=$(find build/aarch64/quicclient -maxdepth 1 -name 'libNaloQuicClientLib.so.*.*' | head -n 1)
      if [ -z "$library" ] || ! file -L "$library" | grep -q 'ARM aarch64'; then
        echo "cross: ${library:-libNaloQuicClientLib.so} is not an ARM aarch64 library" >&2
        failed+=(cross-arch)
        total_failed=$((total_failed + 1))
      fi
      # Cases labelled qemu_slow are too slow under emulation (see docs/building.md).
      run_ctest cross build/aarch64 -LE qemu_slow ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done

echo
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}"
  echo "tests: $total_passed passed, $total_failed failed"
  exit 1
fi
echo "all stages passed: $stages"
echo "tests: $total_passed passed, $total_failed failed"
