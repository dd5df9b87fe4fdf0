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
# A benchmark, not a test: the counts do not depend on the machine's load.
#   encoding_sweep.sh BUILD_DIR [WORDS_PER_CLASS (default 4096)]
set -euo pipefail
build=${1:?build directory}
per=${2:-4096}
sweep=""
for d in "$build/cross/aarch64" "$build"; do
  if [ -x "$d/translator/translate/jit/a32_encoding_sweep_test" ]; then
    sweep="$d/translator/translate/jit/a32_encoding_sweep_test"
    break
  fi
done
[ -n "$sweep" ] || { echo "encoding_sweep: build a32_encoding_sweep_test in the aarch64 tree first" >&2; exit 1; }
echo "words per class: $per"
A32_SWEEP_PER_CLASS=$per qemu-aarch64-static -L /usr/aarch64-linux-gnu "$sweep" --gtest_brief=1 \
  | grep -E '^(REGIME|COUNTS|DIFFERS|KNOWN ENTRY|\[ +RUN|[a-z0-9 ]+ jit=|outcome|mem |fault at)'
exit 0
