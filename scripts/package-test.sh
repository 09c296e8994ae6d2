#!/usr/bin/env bash
# Installs the library into a temporary prefix, checks the installed headers
# (installed-headers-test.sh), builds an out-of-tree consumer against it twice
# (CMake package, then pkg-config), starts the sample media server and runs
# both consumers against it. Exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d "${TMPDIR:-/tmp}/nalo-package.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "--- build and install into $work/prefix"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target NaloQuicClientLib nalo-media-server
cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(dirname "$(find "$work/prefix" -name 'libNaloQuicClientLib.so' | head -n1)")
test -n "$libdir" || { echo "the library was not installed"; exit 1; }
test -f "$work/prefix/include/quicclient/client/NaloQuicClient.h" || { echo "headers missing"; exit 1; }
if find "$work/prefix/include" -path '*/detail/*' | grep -q .; then echo "detail headers installed"; exit 1; fi
export PKG_CONFIG_PATH="$libdir/pkgconfig"
"$root/scripts/installed-headers-test.sh" "$work/prefix" "$libdir" "$work"

echo "--- consumer via find_package"
cmake -S "$root/examples/consumer/project" -B "$work/consumer-cmake" \
  -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer-cmake" -j "$jobs" >/dev/null

echo "--- the examples via find_package"
cmake -S "$root/examples" -B "$work/examples" -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/examples" -j "$jobs" >/dev/null

echo "--- consumer via pkg-config, linked with the package's rpath (it runs without LD_LIBRARY_PATH)"
# shellcheck disable=SC2046
c++ -std=c++17 -o "$work/consumer-pc" "$root/examples/consumer/project/consumer.cpp" \
  $(pkg-config --cflags --libs naloquicclient) $(pkg-config --variable=rpath naloquicclient)

echo "--- sample media server"
"$build/tools/mediaserver/nalo-media-server" --quiet >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^ca=' "$work/server.out" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err"; echo "the media server did not start"; exit 1; }
  sleep 0.1
done
port=$(sed -n 's/^port=//p' "$work/server.out")
ca=$(sed -n 's/^ca=//p' "$work/server.out")
test -n "$port" && test -n "$ca" || { cat "$work/server.err"; echo "the media server reported no port"; exit 1; }

echo "--- run the consumers against 127.0.0.1:$port"
run_consumer() { # name, program, environment...; the library's own log goes to a file shown on failure
  local name=$1 program=$2
  shift 2
  if ! env SSL_CERT_FILE="$ca" "$@" timeout 60 "$program" 127.0.0.1 "$port" >/dev/null 2>"$work/$name.log"; then
    tail -n 40 "$work/$name.log"
    echo "the $name consumer failed"
    exit 1
  fi
  tail -n 1 "$work/$name.log"
}
run_consumer cmake "$work/consumer-cmake/nalo-consumer" LD_LIBRARY_PATH="$libdir"
run_consumer pkg-config "$work/consumer-pc"
run_consumer streaming-example "$work/examples/nalo-streaming-example" LD_LIBRARY_PATH="$libdir"
echo "package test passed"
