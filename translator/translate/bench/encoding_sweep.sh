#!/usr/bin/env bash
# The whole encoding sweep (tests/encoding_sweep.hpp): words drawn from every class of the
# interpreter's decoder tables (A32, its unconditional space, T16, T32) and of the VFP and
# Advanced SIMD space, each run as one instruction from one fixed state by the interpreter
# and translated, in the direct and the soft-TLB memory regimes. Prints, for each set and
# regime, how many words were drawn, how the interpreter ended them (ran, refused, fault,
# breakpoint; "not compared": a loop onto itself or a store into its own code), and how
# many the engines disagree on: beyond the table of known disagreements ("differ", the
# first of each set shown in full) and within it ("known"). The test a32_encoding_sweep_test
# runs a share of it (128 words a class).
# Then the third opinion: the words both engines agree on (direct regime) that binutils'
# disassembler does not mark unpredictable or undefined run under qemu-arm from the same
# start (sweep_native.c); its "QEMU" lines count those compared and those where qemu ends
# otherwise or leaves other registers, flags or memory.
# A benchmark, not a test: the counts do not depend on the machine's load.
#   encoding_sweep.sh BUILD_DIR [WORDS_PER_CLASS (default 4096)]
set -euo pipefail
build=${1:?build directory}
per=${2:-4096}
here=$(cd "$(dirname "$0")" && pwd)
sweep=""
for d in "$build/cross/aarch64" "$build"; do
  if [ -x "$d/translator/translate/jit/a32_encoding_sweep_test" ]; then
    sweep="$d/translator/translate/jit/a32_encoding_sweep_test"
    break
  fi
done
[ -n "$sweep" ] || { echo "encoding_sweep: build a32_encoding_sweep_test in the aarch64 tree first" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "words per class: $per"
A32_SWEEP_DUMP="$work/sweep" A32_SWEEP_PER_CLASS=$per qemu-aarch64-static -L /usr/aarch64-linux-gnu "$sweep" \
  --gtest_brief=1 | grep -E '^(REGIME|COUNTS|DIFFERS|KNOWN ENTRY|[a-z0-9 ]+ jit=|outcome|mem |fault at)' || true

# the third opinion
arm-linux-gnueabihf-gcc -O1 -Wall -static -marm -mfpu=neon -Wl,-Ttext-segment=0x01000000 -o "$work/native" "$here/sweep_native.c"
python3 - "$work/sweep.direct.words" "$work/defined.words" <<'PY'
import subprocess, sys, tempfile, os
lines = [l for l in open(sys.argv[1]) if l.strip()]
keep = set()
for sets, machine in (((0, 1), ["-marm"]), ((2, 3, 4), ["-marm", "-Mforce-thumb"])):
    chosen = [(i, l.split()) for i, l in enumerate(lines) if int(l.split()[0]) in sets]
    blob = bytearray()
    at = {}
    for i, f in chosen:
        w = int(f[1], 16)
        at[len(blob)] = i
        if f[0] == "2":
            blob += w.to_bytes(2, "little") + (0xBF00).to_bytes(2, "little")  # and a nop
        elif f[0] in ("3", "4"):
            blob += (w >> 16).to_bytes(2, "little") + (w & 0xFFFF).to_bytes(2, "little")
        else:
            blob += w.to_bytes(4, "little")
    with tempfile.NamedTemporaryFile(delete=False) as t:
        t.write(blob)
    out = subprocess.run(["arm-linux-gnueabihf-objdump", "-D", "-b", "binary"] + machine + [t.name],
                         capture_output=True, text=True).stdout
    os.unlink(t.name)
    for row in out.splitlines():
        head, _, rest = row.partition(":")
        try:
            off = int(head.strip(), 16)
        except ValueError:
            continue
        if off in at and not any(k in rest for k in ("UNPREDICTABLE", "undefined", "UNDEFINED", ".word", ".short", "illegal")):
            keep.add(at[off])
with open(sys.argv[2], "w") as o:
    for i in sorted(keep):
        o.write(lines[i])
print("third opinion: %d of %d agreed words are defined forms by the disassembler" % (len(keep), len(lines)))
PY
qemu-arm-static -L /usr/arm-linux-gnueabihf "$work/native" "$work/sweep.start" "$work/defined.words" "${SWEEP_SHOWN:-20}"
