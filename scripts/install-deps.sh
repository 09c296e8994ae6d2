#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent.
#   --bench  also the packages of the kernel-level link benchmark
#            (bench-apt-packages.txt)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$here/apt-packages.txt")
if [ "${1:-}" = "--bench" ]; then lists+=("$here/bench-apt-packages.txt"); fi
packages=$(cat "${lists[@]}" | grep -v -E '^\s*(#|$)' | tr '\n' ' ')
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $packages
