#!/usr/bin/env bash
# Real programs through the worker's JIT against the same programs' arm64 Debian builds,
# both under qemu-aarch64 in one run: gzip -9 of 4 MiB of text, a Lua loop of 1e6
# iterations (a call, table stores and loads, integer arithmetic), and the two effects of
# guest/tests/effects that call libm (a chorus and a reverb, scalar float C++ built -O2
# -mthumb for armhf and -O2 for AArch64, dynamically linked, 3000 blocks of 128 frames).
# For each, the time (pinned to CPU, default 1) and the x86 instructions qemu executes
# (valgrind's cachegrind without cache simulation: the load-independent figure), of the
# whole run and less the same program's run on an empty input (its start-up), and
# arm64/armhf: the speed of the translated program as a share of the arm64 build's. Then
# the start of an empty dynamic C program on both. A benchmark, not a test.
#   native_ratio_bench.sh BUILD_DIR [CPU]
set -euo pipefail
build=${1:?build directory}
cpu=${2:-1}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
qemu=$(command -v qemu-aarch64-static)
armhf_debs=${ORVEX_ARMHF_DEBS:-$HOME/.cache/orvex-armhf-debs}
arm64_debs=${ORVEX_ARM64_DEBS:-$HOME/.cache/orvex-arm64-debs}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root" root64="$work/root64"
source "$here/bench_root.sh"
bench_root "$build/cross/armhf" "$root"
bench_programs
bench_inputs
: > "$root/empty.txt"
cp -p "$root/text.txt" "$root/loop.lua" "$root/empty.txt" "$root64/"

echo "load: $(cat /proc/loadavg), pinned to CPU $cpu"
run32=("$qemu" "$worker" --sysroot "$root")
run64=("$qemu" -L "$root64" -E LD_LIBRARY_PATH=/lib)
# seconds of one run, output to $work/out.<side>
timed() {  # side command...
  local side=$1 t0 t1; shift
  t0=$(date +%s.%N)
  taskset -c "$cpu" "$@" > "$work/out.$side"
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}
insns() {  # command...
  taskset -c "$cpu" valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
    sed -n 's/.*I *refs: *//p' | tr -d ,
}
# name | guest program and arguments | the same on an empty input
benches=(
  "gzip -9|/bin/gzip -9 -c /text.txt|/bin/gzip -9 -c /empty.txt"
  "lua loop 1e6|/bin/lua5.4 /loop.lua 1000000|/bin/lua5.4 /loop.lua 0"
  "chorus 3000 blocks|/bin/modulation 3000|/bin/modulation 0"
  "reverb 3000 blocks|/bin/reverb 3000|/bin/reverb 0"
)
path64() {  # guest words -> the arm64 side's host words
  local w out=()
  for w in "$@"; do
    if [[ $w == /* && -e $root64$w ]]; then out+=("$root64$w"); else out+=("$w"); fi
  done
  printf '%s\n' "${out[@]}"
}
printf '%-20s %9s %9s %7s %7s | %10s %10s %7s %7s\n' program 'armhf s' 'arm64 s' ratio 'net' \
  'armhf Gi' 'arm64 Gi' ratio 'net'
for b in "${benches[@]}"; do
  IFS='|' read -r name full empty <<< "$b"
  read -ra g_full <<< "$full"
  read -ra g_empty <<< "$empty"
  mapfile -t h_full < <(path64 "${g_full[@]}")
  mapfile -t h_empty < <(path64 "${g_empty[@]}")
  g_full[0]=$root${g_full[0]} g_empty[0]=$root${g_empty[0]}
  t32=$(timed 32 "${run32[@]}" "${g_full[@]}")
  t64=$(timed 64 "${run64[@]}" "${h_full[@]}")
  # float effects built with fused multiply-add on arm64 may end a few digits apart
  cmp -s "$work/out.32" "$work/out.64" ||
    echo "  ($name: the outputs differ: $(head -c 80 "$work/out.32" | tr -d '\0') / $(head -c 80 "$work/out.64" | tr -d '\0'))"
  e32=$(timed 32 "${run32[@]}" "${g_empty[@]}")
  e64=$(timed 64 "${run64[@]}" "${h_empty[@]}")
  i32=$(insns "${run32[@]}" "${g_full[@]}")
  i64=$(insns "${run64[@]}" "${h_full[@]}")
  j32=$(insns "${run32[@]}" "${g_empty[@]}")
  j64=$(insns "${run64[@]}" "${h_empty[@]}")
  printf '%-20s %9.2f %9.2f %7.2f %7.2f | %10.2f %10.2f %7.2f %7.2f\n' "$name" "$t32" "$t64" \
    "$(echo "$t64 / $t32" | bc -l)" "$(echo "($t64 - $e64) / ($t32 - $e32)" | bc -l)" \
    "$(echo "$i32 / 1000000000" | bc -l)" "$(echo "$i64 / 1000000000" | bc -l)" "$(echo "$i64 / $i32" | bc -l)" \
    "$(echo "($i64 - $j64) / ($i32 - $j32)" | bc -l)"
done
# start-up: an empty dynamic C program, median of 5 runs
start_of() {
  local i ts=()
  for i in 1 2 3 4 5; do ts+=("$(timed s "$@")"); done
  printf '%s\n' "${ts[@]}" | sort -n | sed -n 3p
}
s32=$(start_of "${run32[@]}" "$root/bin/empty")
s64=$(start_of "${run64[@]}" "$root64/bin/empty")
i32=$(insns "${run32[@]}" "$root/bin/empty")
i64=$(insns "${run64[@]}" "$root64/bin/empty")
printf 'empty dynamic program: armhf %.3f s, arm64 %.3f s (%.1fx); %.0f M against %.0f M instructions (%.1fx)\n' \
  "$s32" "$s64" "$(echo "$s32 / $s64" | bc -l)" "$(echo "$i32 / 1000000" | bc -l)" "$(echo "$i64 / 1000000" | bc -l)" \
  "$(echo "$i32 / $i64" | bc -l)"
