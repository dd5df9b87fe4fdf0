#!/usr/bin/env bash
# The instruction profile of the worker's JIT (insn_profile.py, counted by the qemu plugin
# insn_count_plugin.c): guest ARM instructions, the worker's AArch64 instructions split
# into translated code, trampoline and its own code by source, and its host system calls,
# against each program's arm64 build, all in one run. Workloads: an empty dynamic C
# program (cold and with a warm translation cache), Debian's lua5.4 (a loop of 1e6
# iterations) and gzip -9 of 4 MiB, the chorus and reverb effects of guest/tests/effects
# over 8 s of audio, the integer kernel (sha_kernel.c, Thumb and ARM) and the
# impulse-response effect's NEON compute. The plugin is built against the qemu plugin
# header of Debian's qemu source package, which scripts/setup.sh fetches. A benchmark, not
# a test: the counts do not depend on the machine's load.
#   insn_profile.sh BUILD_DIR [--detail] [--blocks] [WORKLOAD...]
set -euo pipefail
build=${1:?build directory}
shift
here=$(cd "$(dirname "$0")" && pwd)
source "$here/bench_root.sh"
bench_paths
work=$(mktemp -d)
keep=0
for a in "$@"; do [ "$a" = --blocks ] && keep=1; done
[ "$keep" = 1 ] || trap 'rm -rf "$work"' EXIT
bench_plugin insn_profile "$work/insn_count_plugin.so"
root="$work/root" root64="$work/root64"
bench_root "$build/cross/armhf" "$root"
bench_programs
arm-linux-gnueabihf-gcc -O2 -static -mthumb -o "$root/bin/k_thumb" "$here/sha_kernel.c"
arm-linux-gnueabihf-gcc -O2 -static -marm -o "$root/bin/k_arm" "$here/sha_kernel.c"
aarch64-linux-gnu-gcc -O2 -static -o "$root64/bin/k_a64" "$here/sha_kernel.c"
g="$src/guest"
common=("$here/ir_compute_bench.cpp" "$g/ir_adapter/ir_effect.cpp" "$g/ir_adapter/wav_reader.cpp"
        "$g/ir_adapter/fir_kernel_reference.cpp")
flags=(-std=c++20 -O2 -static -ffp-contract=off -I"$g/ir_adapter" -I"$g/dsp")
arm-linux-gnueabihf-g++ "${flags[@]}" -mthumb -mfpu=neon -o "$root/bin/irb_armhf" "${common[@]}" \
  "$g/ir_adapter/fir_kernel_neon.cpp"
aarch64-linux-gnu-g++ "${flags[@]}" -o "$root64/bin/irb_a64" "${common[@]}" "$g/ir_adapter/fir_kernel_vector.cpp"
bench_inputs
PYTHONPATH="$here" python3 -c 'import fxguest_stream, sys; fxguest_stream.write_ir(sys.argv[1])' "$root"
cp -p "$root/text.txt" "$root/loop.lua" "$root/ir.wav" "$root64/"
echo "load: $(cat /proc/loadavg) (the counts do not depend on it)"
python3 "$here/insn_profile.py" --plugin "$work/insn_count_plugin.so" --worker "$worker" --root "$root" \
  --root64 "$root64" --work "$work" "$@"
[ "$keep" = 0 ] || echo "counts kept in $work"
