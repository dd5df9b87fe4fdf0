#!/usr/bin/env bash
# Register-offset accesses whose sums pass 4 GiB (the host addressing forms with the window
# at 0), in counts: K sites run round-robin (8, 16, 64, 400 and 1500 of them) and the wraps
# they take, from the translator's shapes test; then Debian's bzip2 -9 of an input of SIZE
# bytes (text, runs and noise) translated whole, with the worker's blocks compiled, wraps,
# noted sites and dropped blocks from its statistics. A benchmark, not a test.
#   wrap_sites_bench.sh BUILD_DIR [SIZE]
set -euo pipefail
build=${1:?build directory}
size=${2:-204800}
debs=${ORVEX_ARMHF_DEBS:-$HOME/.cache/orvex-armhf-debs}
qemu=$(command -v qemu-aarch64-static)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
shapes="$build/cross/aarch64/translator/translate/jit/a32_jit_shapes_test"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "load: $(cat /proc/loadavg)"
"$qemu" -L /usr/aarch64-linux-gnu "$shapes" --gtest_filter='*every_wrapping_site*direct' 2>/dev/null | grep ' sites, ' || true

root="$work/root"
mkdir -p "$root/bin" "$work/u"
for d in "$debs"/{bzip2,libbz2-1.0}_*_armhf.deb; do dpkg-deb -x "$d" "$work/u"; done
cp -r "$build/cross/armhf/translator/tests/syscall_programs/SyscallSysroot/lib" "$root/lib"
cp -an "$work/u/lib/arm-linux-gnueabihf/." "$root/lib/" 2>/dev/null || true
cp -an "$work/u/usr/lib/arm-linux-gnueabihf/." "$root/lib/" 2>/dev/null || true
cp "$work/u/bin/bzip2" "$root/bin/"
python3 - "$root/input" "$size" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2])
out, x, blk = bytearray(), 12345, 0
while len(out) < size:
    out += ''.join(str((blk * 7919 + i * 31) % 100003) + (' ' if i % 13 else '\n') for i in range(1500)).encode()
    out += bytes([ord('a') + blk % 26]) * (2000 + blk * 50)
    for i in range(1500):
        x = (x * 1103515245 + 12345) & 0xffffffff
        out.append(x >> 24)
    blk += 1
open(path, 'wb').write(out[:size])
PY
TARVO_STATS=1 "$qemu" "$worker" --sysroot "$root" "$root/bin/bzip2" -9 -c /input 2> "$work/err" > "$work/out.bz2" || true
echo "bzip2 -9 of $size bytes: $(wc -c < "$work/out.bz2") bytes out"
grep -o 'blocks_compiled=[0-9]*' "$work/err" | head -1
grep '\[tarvo stats-jit\]' "$work/err" || grep -o 'exits=[0-9,]*' "$work/err"
