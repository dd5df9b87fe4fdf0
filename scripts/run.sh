#!/usr/bin/env bash
# Installs what is needed, builds everything, then starts the engine service in probe-only
# mode at a private location and shows that a client reaches it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${ORVEX_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvex-ccache}
# Let clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
exec sh scripts/run-service-demo.sh build
