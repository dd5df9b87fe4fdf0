#!/usr/bin/env bash
# Host instructions per round of the integer kernel (sha_kernel.c), the stable figure of the
# translator's speed: qemu-aarch64 counts every executed instruction (-singlestep -d
# exec,nochain), and the difference between 1 and 2 rounds removes start-up. Runs the
# kernel built for armhf as Thumb and as ARM through the worker's JIT and the same C built
# for AArch64 directly, and prints the counts and native/JIT. A benchmark, not a test;
# each ISA takes about a minute.
#   insn_count_bench.sh BUILD_DIR
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")" && pwd)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
qemu=$(command -v qemu-aarch64-static)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
arm-linux-gnueabihf-gcc -O2 -static -mthumb -o "$work/k_thumb" "$here/sha_kernel.c"
arm-linux-gnueabihf-gcc -O2 -static -marm -o "$work/k_arm" "$here/sha_kernel.c"
aarch64-linux-gnu-gcc -O2 -static -o "$work/k_a64" "$here/sha_kernel.c"
count() {  # rounds command...
  local rounds=$1; shift
  "$qemu" -singlestep -d exec,nochain -D "$work/log" "$@" "$rounds" > /dev/null
  grep -c '^Trace' "$work/log"
  rm -f "$work/log"
}
per_round() { echo $(( $(count 2 "$@") - $(count 1 "$@") )); }
native=$(per_round "$work/k_a64")
printf 'aarch64 native  %9d host instructions per round\n' "$native"
for isa in arm thumb; do
  jit=$(per_round "$worker" "$work/k_$isa")
  printf '%-6s jit      %9d host instructions per round   native/jit %.2f\n' "$isa" "$jit" \
    "$(echo "$native / $jit" | bc -l)"
done
