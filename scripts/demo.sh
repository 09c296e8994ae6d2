#!/usr/bin/env bash
# Builds what the demo needs (the library and the tools, not the tests and
# benchmarks) and runs it. JOBS=N sets the build's parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The demo runs the sample servers in its own process; the standalone servers
# come along so that `quicclient stream` has a peer to talk to afterwards.
cmake --build "$root/build/release" -j "$jobs" --target NaloQuicClientLib quicclient nalo-media-server nalo-content-server
tool="$root/build/release/tools/quicclient/quicclient"
if [ -x "$tool" ] && [ -f "$tool" ]; then
  exec "$tool" demo "$@"
fi
echo "The library is built: $root/build/release/quicclient/libNaloQuicClientLib.so"
