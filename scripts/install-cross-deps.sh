#!/usr/bin/env bash
# Installs what the AArch64 cross build needs, on top of install-deps.sh: the
# aarch64-linux-gnu compiler, the arm64 multiarch development packages the
# build links, and qemu-user to run the results. Idempotent: nothing is
# fetched when everything is already there.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  g++-aarch64-linux-gnu
  qemu-user
  file
  libngtcp2-dev:arm64
  libngtcp2-crypto-gnutls-dev:arm64
  libgnutls28-dev:arm64
  zlib1g-dev:arm64
  libbrotli-dev:arm64
  libgtest-dev:arm64
  libgmock-dev:arm64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $SUDO dpkg --add-architecture arm64
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
