#!/usr/bin/env bash
# Installs what is needed, builds everything, then plays a plucked-guitar clip of ours
# through a demo board (a neural amp model, a cabinet impulse response and an ARM boost
# pedal) in the VST3 plug-in, hosted by our own host, through the real engine service and
# its workers; writes build/board-demo.wav (and the dry build/guitar-clip.wav) and prints
# the board, the route of each node and the real-time factor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${ORVEX_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvex-ccache}
# Let clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
exec build/app/plugin/host/orvex-board-demo "$PWD/build/board-demo.wav"
