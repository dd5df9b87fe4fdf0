#!/usr/bin/env bash
# The translator's speed, all under qemu-aarch64 in one run: an integer kernel of ours
# (sha_kernel.c) built for armhf as Thumb and as ARM, run through the worker on the JIT and
# on the interpreter, and the same C built for AArch64 and run directly. Prints seconds and
# the ratios; a benchmark, not a test.
#   translator_bench.sh BUILD_DIR [ROUNDS]
set -euo pipefail
build=${1:?build directory}
rounds=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
qemu=$(command -v qemu-aarch64-static)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
arm-linux-gnueabihf-gcc -O2 -static -mthumb -o "$work/k_thumb" "$here/sha_kernel.c"
arm-linux-gnueabihf-gcc -O2 -static -marm -o "$work/k_arm" "$here/sha_kernel.c"
aarch64-linux-gnu-gcc -O2 -static -o "$work/k_a64" "$here/sha_kernel.c"
secs() { local t0 t1; t0=$(date +%s.%N); "$@" > "$work/out" 2>"$work/err"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }
native=$(secs "$qemu" "$work/k_a64" "$rounds"); ref=$(cat "$work/out")
printf 'aarch64 native           %8.3f s\n' "$native"
for isa in thumb arm; do
  jit=$(secs "$qemu" "$worker" "$work/k_$isa" "$rounds")
  [ "$(cat "$work/out")" = "$ref" ] || { echo "the $isa build on the JIT printed another digest" >&2; exit 1; }
  interp_rounds=$(( rounds / 10 > 0 ? rounds / 10 : 1 ))
  interp=$(secs "$qemu" "$worker" --interp "$work/k_$isa" "$interp_rounds")
  interp=$(echo "$interp * $rounds / $interp_rounds" | bc -l)
  printf '%-6s jit %8.3f s   interp (scaled) %8.3f s   jit/interp %6.1fx   native/jit %5.2f\n' \
    "$isa" "$jit" "$interp" "$(echo "$interp / $jit" | bc -l)" "$(echo "$native / $jit" | bc -l)"
done
