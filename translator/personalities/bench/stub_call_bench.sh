#!/bin/sh
# Stub call cost on the JIT under qemu-aarch64: strlen through its native leaf against
# strlen through its trapping stub (svc 0x81), N calls each. A benchmark, not a test.
# Usage: stub_call_bench.sh <build dir> [calls]
set -eu
build=${1:?build dir}
calls=${2:-2000000}
worker=$build/cross/aarch64/translator/runtime/orvex-native-arm-worker
prog=$build/cross/armhf/translator/tests/macho/bench_stub
for how in leaf stub; do
    start=$(date +%s%N)
    qemu-aarch64-static "$worker" --dbt "$prog" "$calls" "$how" || true
    end=$(date +%s%N)
    echo "$how: $(( (end - start) / calls )) ns per call over $calls calls (start-up included)"
done
