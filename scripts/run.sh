#!/usr/bin/env bash
# Installs what is needed, builds everything and reports what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${ORVEX_JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/orvex-ccache}
# Let clones in other folders share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "Built programs and libraries:"
find build -type f \( -perm -u+x -o -name '*.so' -o -name '*.a' \) \
  -not -path '*/CMakeFiles/*' -not -path '*/googletest/*' -not -name '*.sh' | sort | sed 's/^/  /'
