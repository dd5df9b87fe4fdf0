#!/usr/bin/env bash
# What a rewrite of translated code costs (rewrite_kernel.c): host instructions per rewrite
# (write, instruction-cache flush, 8 calls), counted by the qemu plugin insn_count_plugin.c
# over the whole worker, as the difference between two runs of different lengths so that
# start-up drops out. Two figures:
#   - one thread, no other blocks kept: the average over 1 600 and over 6 400 rewrites (a
#     cost that grows with the rewrites before shows as the 6 400 figure above the other);
#   - 2 000 blocks kept on other pages, with 1 and with 4 threads each rewriting a function
#     of its own (each invalidation's cost, with threads as without);
#   - the same 2 000 blocks on the pages just before the rewritten ones, whose functions
#     begin their pages (a rewrite there costs what the blocks it reaches hold, not what
#     the page before holds).
# A benchmark, not a test: the counts do not depend on the machine's load.
#   rewrite_bench.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
source "$here/bench_root.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_plugin rewrite_bench "$work/plugin.so"
arm-linux-gnueabihf-gcc -O2 -static -marm -pthread -o "$work/rewrite" "$here/rewrite_kernel.c"
count() {  # rounds threads kept [adjacent]: the host instructions of one run
  qemu-aarch64 -plugin "$work/plugin.so,out=$work/counts,jit=on" "$worker" "$work/rewrite" "$@" > /dev/null
  awk '$1 == "total" { print $2 }' "$work/counts"
}
per() {  # label threads kept rounds_small rounds_large [adjacent]
  local a b
  a=$(count "$4" "$2" "$3" ${6:-})
  b=$(count "$5" "$2" "$3" ${6:-})
  printf '%-34s %9d host instructions per rewrite\n' "$1" $(( (b - a) / (($5 - $4) * $2) ))
}
echo "load: $(cat /proc/loadavg) (the counts do not depend on it)"
per "1 thread, 1600 rewrites"             1 0    0 1600
per "1 thread, 6400 rewrites"             1 0    0 6400
per "1 thread, 2000 blocks kept"         1 2000 200 1000
per "4 threads, 2000 blocks kept"        4 2000 200 1000
per "1 thread, 2000 blocks just before"  1 2000 200 1000 1
per "4 threads, 2000 blocks just before" 4 2000 200 1000 1
