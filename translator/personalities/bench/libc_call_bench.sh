#!/bin/sh
# Library call cost on the JIT under qemu-aarch64: printf of a 200-byte line, a malloc/free
# pair, a mutex lock/unlock pair and an fflush with nothing to flush (the bare cost of one
# library call), through the synthetic libSystem (bench_libc) against the same calls of the
# armhf Linux build's C library on the same engine (bench_libc_linux). Start-up is measured
# with 0 rounds and taken off. A benchmark, not a test.
# Usage: libc_call_bench.sh <build dir> [rounds]
set -eu
build=${1:?build dir}
rounds=${2:-1000000}
. "$(dirname "$0")/worker_bench.sh"
for kind in printf malloc mutex fflush; do
    n=$rounds
    [ "$kind" = printf ] && n=$((rounds / 5))
    ios=$(per_round bench_libc "$n" "$kind")
    linux=$(per_round bench_libc_linux "$n" "$kind")
    ratio=$(awk -v a="$ios" -v b="$linux" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')
    echo "$kind: ios $ios ns, linux $linux ns per round over $n rounds (${ratio}x)"
done
