#!/usr/bin/env bash
# What the reference interpreter costs, by the worker's AArch64 instructions executed
# (counted by the qemu plugin insn_count_plugin.c over the whole worker): Debian's bzip2 -9
# of 256 KiB and the Lua loop of insn_profile.sh (3e5 iterations) under --interp, and the
# empty dynamic program with the default engine, whose blocks are interpreted on their
# first visits. Each output is checked against qemu-arm's run of the same program. A
# benchmark, not a test: the counts do not depend on the machine's load.
#   interp_count_bench.sh BUILD_DIR [WORKLOAD...]   (bzip2 lua empty)
set -euo pipefail
build=${1:?build directory}
shift
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(bzip2 lua empty)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench_root.sh"
bench_paths
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench_plugin interp_count_bench "$work/plugin.so"
root="$work/root" root64="$work/root64"
bench_root "$build/cross/armhf" "$root"
bench_programs
bench_inputs
for d in "$armhf_debs"/{bzip2,libbz2-1.0}_*_armhf.deb; do dpkg-deb -x "$d" "$work/bz"; done
cp "$work/bz/bin/bzip2" "$root/bin/"
cp -an "$work/bz/lib/arm-linux-gnueabihf/." "$root/lib/"
head -c 262144 "$root/text.txt" > "$root/text256.txt"

workload() {  # name: engine option and the program's words
  case $1 in
    bzip2) echo "--interp /bin/bzip2 -9 -c /text256.txt" ;;
    lua) echo "--interp /bin/lua5.4 /loop.lua 300000" ;;
    empty) echo "--dbt /bin/empty" ;;
    *) echo "interp_count_bench: no workload $1 (bzip2 lua empty)" >&2; exit 2 ;;
  esac
}
echo "load: $(cat /proc/loadavg) (the counts do not depend on it)"
for n in "${names[@]}"; do
  read -r engine prog args <<< "$(workload "$n")"
  read -ra argv <<< "${args:-}"
  qemu-arm -L "$root" "$root$prog" "${argv[@]}" > "$work/want" 2> /dev/null || true
  qemu-aarch64 -plugin "$work/plugin.so,out=$work/counts,jit=on" "$worker" "$engine" --sysroot "$root" \
    "$root$prog" "${argv[@]}" > "$work/got" 2> "$work/err" || true
  cmp -s "$work/want" "$work/got" || echo "  ($n: the worker's output differs from qemu-arm's: $(tail -c 300 "$work/err"))"
  printf '%-6s %-9s %12.2f M AArch64 instructions\n' "$n" "$engine" \
    "$(awk '$1 == "total" { print $2 / 1e6 }' "$work/counts")"
done
