#!/usr/bin/env bash
# Installs every Debian package the build and the tests need.
# Idempotent and non-interactive; returns quickly when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  libeigen3-dev nlohmann-json3-dev
  libseccomp-dev
  g++-arm-linux-gnueabihf libc6-dev-armhf-cross
  g++-aarch64-linux-gnu libc6-dev-arm64-cross
  qemu-user-static
  openssl coreutils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
