#!/usr/bin/env bash
# Builds the project and runs the demo.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/release" -j "$(nproc)"
tool="$root/build/release/tools/quicclient/quicclient"
if [ -x "$tool" ] && [ -f "$tool" ]; then
  exec "$tool" demo "$@"
fi
echo "The library is built: $root/build/release/quicclient/libNaloQuicClientLib.so"
