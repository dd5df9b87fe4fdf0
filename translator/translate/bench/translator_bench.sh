#!/usr/bin/env bash
# The translator's speed, all under qemu-aarch64 in one run: an integer kernel of ours
# (sha_kernel.c) built for armhf as Thumb and as ARM, run through the worker on the JIT and
# on the interpreter, and the same C built for AArch64 and run directly. A benchmark, not a
# test.
#   translator_bench.sh BUILD_DIR [ROUNDS [REPEATS]]
# Times are CPU seconds (user + system) of ROUNDS rounds minus those of ROUNDS/20 rounds,
# which takes start-up and translation out; the runs of one repeat are interleaved and the
# summary gives the median of the repeats. The interpreter, far slower, runs once, for a
# fiftieth of the rounds (minus one round), scaled up. Pinned to core BENCH_CORE (4).
set -euo pipefail
build=${1:?build directory}
rounds=${2:-2000}
repeats=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
qemu=$(command -v qemu-aarch64-static)
pin=()
if command -v taskset > /dev/null; then pin=(taskset -c "${BENCH_CORE:-4}"); fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
arm-linux-gnueabihf-gcc -O2 -static -mthumb -o "$work/k_thumb" "$here/sha_kernel.c"
arm-linux-gnueabihf-gcc -O2 -static -marm -o "$work/k_arm" "$here/sha_kernel.c"
aarch64-linux-gnu-gcc -O2 -static -o "$work/k_a64" "$here/sha_kernel.c"

# cpu seconds of one run; its output is kept in $work/out
cpu() {
  local TIMEFORMAT='%3U %3S'
  { time "${pin[@]}" "$qemu" "$@" > "$work/out" 2> "$work/err"; } 2> "$work/time"
  awk '{ print $1 + $2 }' "$work/time"
}
# the digest of the last run must be the AArch64 build's for as many rounds
same_digest() {
  [ -f "$work/ref_$1" ] || "$qemu" "$work/k_a64" "$1" > "$work/ref_$1"
  cmp -s "$work/out" "$work/ref_$1" || { echo "$2 printed another digest" >&2; exit 1; }
}
# cpu seconds of n rounds minus those of n/20 rounds
steady() {
  local n=$1; shift
  local long short
  long=$(cpu "$@" "$n")
  same_digest "$n" "$*"
  short=$(cpu "$@" $(( n / 20 > 0 ? n / 20 : 1 )))
  echo "$long - $short" | bc -l
}
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf 'rounds %d, %d repeats, core %s\n' "$rounds" "$repeats" "${BENCH_CORE:-4}"
all_native="" all_thumb="" all_arm=""
for i in $(seq "$repeats"); do
  n=$(steady "$rounds" "$work/k_a64")
  t=$(steady "$rounds" "$worker" "$work/k_thumb")
  a=$(steady "$rounds" "$worker" "$work/k_arm")
  all_native="$all_native $n" all_thumb="$all_thumb $t" all_arm="$all_arm $a"
  printf 'repeat %d: aarch64 %7.3f s   thumb jit %7.3f s (%.2f)   arm jit %7.3f s (%.2f)\n' "$i" "$n" \
    "$t" "$(echo "$n / $t" | bc -l)" "$a" "$(echo "$n / $a" | bc -l)"
done
native=$(echo "$all_native" | median)
printf 'aarch64 build            %8.3f s\n' "$native"
for isa in thumb arm; do
  if [ "$isa" = thumb ]; then jit=$(echo "$all_thumb" | median); else jit=$(echo "$all_arm" | median); fi
  k=$(( rounds / 50 > 2 ? rounds / 50 : 2 ))
  long=$(cpu "$worker" --interp "$work/k_$isa" "$k")
  same_digest "$k" "the $isa build on the interpreter"
  one=$(cpu "$worker" --interp "$work/k_$isa" 1)
  interp=$(echo "($long - $one) * $rounds / ($k - 1)" | bc -l)
  printf '%-6s jit %8.3f s   interp (scaled) %9.3f s   jit/interp %6.1fx   aarch64/jit %5.2f\n' \
    "$isa" "$jit" "$interp" "$(echo "$interp / $jit" | bc -l)" "$(echo "$native / $jit" | bc -l)"
done
