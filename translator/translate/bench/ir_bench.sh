#!/usr/bin/env bash
# The impulse-response effect's compute (a 1024-tap response, 128-frame blocks), all under
# qemu-aarch64 in one run: through fxguest (process mode) on the worker's JIT and on
# --interp, with the share of guest instructions that ran translated (TARVO_STATS: the
# interpreter's executed instructions against the JIT's undefined exits, each of which
# interprets one instruction); then the effect's own compute built for armhf (through the
# JIT) and for AArch64 (run directly), and fxguest under qemu-arm for reference. Checks
# that the JIT's samples equal the interpreter's and qemu-arm's bit for bit, and that the
# compute built for AArch64 gives the same samples as the one built for armhf. Last, the
# load-independent figures: AArch64 instructions executed per block of compute (qemu
# -singlestep -d exec,nochain, the difference between 1 and 1 + COUNT_BLOCKS blocks, as in
# insn_count_bench.sh), native against the JIT; and, where valgrind is installed, the x86
# instructions qemu itself executes per block (callgrind, between 8 and 8 + HOST_BLOCKS
# blocks), which include its softfloat helpers: native, native with FPCR in the
# flush-to-zero mode the JIT runs ARMv7 NEON arithmetic in, and the JIT. A benchmark, not
# a test.
#   ir_bench.sh BUILD_DIR [BLOCKS] [COUNT_BLOCKS] [HOST_BLOCKS]   (0: no such counts)
set -euo pipefail
build=${1:?build directory}
blocks=${2:-256}
count_blocks=${3:-32}
host_blocks=${4:-96}
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
armhf="$build/cross/armhf"
qemu=$(command -v qemu-aarch64-static)
qemu_arm=$(command -v qemu-arm-static)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
source "$here/bench_root.sh"
bench_root "$armhf" "$root"
python3 - "$root" "$blocks" <<'PY'
import math, random, struct, sys
root, blocks = sys.argv[1], int(sys.argv[2])
taps = [int(round(32000 * math.exp(-0.004 * i) * math.cos(0.3 * i) * (0.9 if i % 3 else -0.6))) for i in range(1024)]
data = b''.join(struct.pack('<h', v) for v in taps)
head = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 44100, 88200, 2, 16)
open(root + '/ir.wav', 'wb').write(head + b'data' + struct.pack('<I', len(data)) + data)
random.seed(5)
for name, n in (('in.f32', blocks * 128), ('in_short.f32', max(1, blocks // 16) * 128)):
    x = [0.5 * math.sin(0.01 * i) + 0.1 * (random.random() - 0.5) for i in range(n)]
    open(root + '/' + name, 'wb').write(b''.join(struct.pack('<f', v) for v in x))
PY
elapsed() { grep -o '"processing_complete","fields":{[^}]*' "$1" | grep -o '"elapsed_ms":[0-9.]*' | cut -d: -f2; }
stat_of() { grep -o "$2=[0-9,]*" "$1" | head -1 | cut -d= -f2; }
process() {  # engine input output log
  TARVO_STATS=1 "$qemu" "$worker" $1 --sysroot "$root" "$root/fxguest" process --effect /orvex-veltrix-ir.so \
    --input "/$2" --output "/$3" --file 0=/ir.wav --block-frames 128 > "$work/$4.json" 2> "$work/$4.err"
}
process --dbt in.f32 jit.f32 jit
process --dbt in_short.f32 jit_short.f32 jit_short
process --interp in_short.f32 interp_short.f32 interp
"$qemu_arm" -L "$root" "$root/fxguest" process --effect "$root/orvex-veltrix-ir.so" --input "$root/in.f32" \
  --output "$root/ref.f32" --file "0=$root/ir.wav" --block-frames 128 > "$work/ref.json" 2> "$work/ref.err"
cmp -s "$root/jit.f32" "$root/ref.f32" || { echo "JIT samples differ from fxguest under qemu-arm" >&2; exit 1; }
cmp -s "$root/jit_short.f32" "$root/interp_short.f32" || { echo "JIT samples differ from the interpreter's" >&2; exit 1; }
short=$(( blocks / 16 > 0 ? blocks / 16 : 1 ))
jit_ms=$(elapsed "$work/jit.err"); interp_ms=$(elapsed "$work/interp.err"); ref_ms=$(elapsed "$work/ref.err")
jit_block=$(echo "$jit_ms / $blocks" | bc -l); interp_block=$(echo "$interp_ms / $short" | bc -l)
total=$(stat_of "$work/interp.err" blocks_executed)
exits=$(stat_of "$work/jit_short.err" exits); undef=$(echo "$exits" | cut -d, -f4)
printf 'fxguest process, %d blocks of 128 frames, 1024 taps (ms per block):\n' "$blocks"
printf '  jit %.3f   interp %.3f   jit/interp %.1fx   qemu-arm %.3f\n' "$jit_block" "$interp_block" \
  "$(echo "$interp_block / $jit_block" | bc -l)" "$(echo "$ref_ms / $blocks" | bc -l)"
printf '  guest instructions (whole run of %d blocks): %s, interpreted on the JIT: %s (%.5f%% translated)\n' \
  "$short" "$total" "$undef" "$(echo "100 - 100 * $undef / $total" | bc -l)"
g="$src/guest"
common=("$here/ir_compute_bench.cpp" "$g/ir_adapter/ir_effect.cpp" "$g/ir_adapter/wav_reader.cpp" "$g/ir_adapter/fir_kernel_reference.cpp")
# the effect's own flags (guest/ir_adapter/CMakeLists.txt): no contraction into fused
# multiply-adds, so that every build computes the same samples
flags=(-std=c++20 -O2 -static -ffp-contract=off -I"$g/ir_adapter" -I"$g/dsp")
arm-linux-gnueabihf-g++ "${flags[@]}" -mthumb -mfpu=neon -o "$work/irb_armhf" "${common[@]}" "$g/ir_adapter/fir_kernel_neon.cpp"
aarch64-linux-gnu-g++ "${flags[@]}" -o "$work/irb_a64" "${common[@]}" "$g/ir_adapter/fir_kernel_vector.cpp"
aarch64-linux-gnu-g++ "${flags[@]}" -o "$work/irb_a64_fz" "${common[@]}" "$g/ir_adapter/fir_kernel_vector.cpp" \
  "$here/ir_compute_fz.cpp"
n=$(( blocks * 4 ))
"$qemu" "$work/irb_a64" "$root/ir.wav" "$n" > "$work/a64.out"
"$qemu" "$worker" "$work/irb_armhf" "$root/ir.wav" "$n" > "$work/jit.out"
digest() { grep -o 'digest=[0-9a-f]*' "$1"; }
[ "$(digest "$work/a64.out")" = "$(digest "$work/jit.out")" ] || { echo "the AArch64 build's samples differ from the armhf build's on the JIT" >&2; exit 1; }
a64=$(grep -o 'ns_per_block=[0-9]*' "$work/a64.out" | cut -d= -f2)
jit=$(grep -o 'ns_per_block=[0-9]*' "$work/jit.out" | cut -d= -f2)
interp=$("$qemu" "$worker" --interp "$work/irb_armhf" "$root/ir.wav" $(( n / 64 > 0 ? n / 64 : 1 )) | grep -o 'ns_per_block=[0-9]*' | cut -d= -f2)
printf 'compute alone, %d blocks (ms per block):\n' "$n"
printf '  aarch64 native %.3f   jit %.3f   interp %.3f   jit/interp %.1fx   native/jit %.2f\n' \
  "$(echo "$a64 / 1000000" | bc -l)" "$(echo "$jit / 1000000" | bc -l)" "$(echo "$interp / 1000000" | bc -l)" \
  "$(echo "$interp / $jit" | bc -l)" "$(echo "$a64 / $jit" | bc -l)"
if [ "$count_blocks" -gt 0 ]; then
count() {  # blocks command...
  local blocks=$1; shift
  rm -f "$work/trace"; mkfifo "$work/trace"
  grep -c '^Trace' "$work/trace" > "$work/count" &
  "$qemu" -singlestep -d exec,nochain -D "$work/trace" "$@" "$root/ir.wav" "$blocks" > /dev/null
  wait
  cat "$work/count"
}
# the translator's own work at start-up varies by a few 100000 instructions from run to
# run: the difference is taken over many blocks
per_block() { echo $(( ($(count $(( 1 + count_blocks )) "$@") - $(count 1 "$@")) / count_blocks )); }
native_n=$(per_block "$work/irb_a64")
jit_n=$(per_block "$worker" "$work/irb_armhf")
printf 'compute alone, AArch64 instructions per block (over %d blocks):\n' "$count_blocks"
printf '  aarch64 native %d   jit %d   native/jit %.2f\n' "$native_n" "$jit_n" "$(echo "$native_n / $jit_n" | bc -l)"
fi
[ "$host_blocks" -gt 0 ] && command -v valgrind > /dev/null || exit 0
host_count() {  # blocks command...
  local blocks=$1; shift
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$qemu" "$@" "$root/ir.wav" "$blocks" 2>&1 |
    grep -o 'Collected : [0-9]*' | awk '{ print $3 }'
}
host_per_block() { echo $(( ($(host_count $(( 8 + host_blocks )) "$@") - $(host_count 8 "$@")) / host_blocks )); }
native_h=$(host_per_block "$work/irb_a64")
fz_h=$(host_per_block "$work/irb_a64_fz")
jit_h=$(host_per_block "$worker" "$work/irb_armhf")
printf 'compute alone, x86 instructions of qemu per block (over %d blocks):\n' "$host_blocks"
printf '  aarch64 native %d   native in NEON mode %d   jit %d   native/jit %.3f   NEON-mode native/jit %.3f\n' \
  "$native_h" "$fz_h" "$jit_h" "$(echo "$native_h / $jit_h" | bc -l)" "$(echo "$fz_h / $jit_h" | bc -l)"
