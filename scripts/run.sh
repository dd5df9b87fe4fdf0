#!/usr/bin/env bash
# Installs what is needed, builds everything, then opens the desktop application with a demo
# board (a neural amp model) that plays live through the real engine service and its
# workers. Without a display it plays a plucked-guitar clip of ours through a demo board (a
# neural amp model, a cabinet impulse response and an ARM boost pedal) in the VST3 plug-in,
# hosted by our own host, instead; writes build/board-demo.wav (and the dry
# build/guitar-clip.wav) and prints the board, the route of each node and the real-time
# factor.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${ORVEX_JOBS:-$(nproc)}
. scripts/ccache_env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
# With a display, the desktop application opens with a demo board and plays it live through
# the engine service; without one, the demo clip is rendered through the plug-in instead.
if [ -n "${DISPLAY:-}" ] && xdotool getdisplaygeometry >/dev/null 2>&1; then
  exec build/app/orvex-desktop-demo
fi
echo "No display: rendering the demo clip through the plug-in instead of opening the application."
exec build/app/plugin/host/orvex-board-demo "$PWD/build/board-demo.wav"
