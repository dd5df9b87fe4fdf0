#!/bin/sh
# BSD call cost on the JIT under qemu-aarch64: getpid through svc 0x80 and a 4 KiB read,
# against the Linux personality's getpid and read (svc 0) on the same engine, and a
# kevent scan over 32 registrations. Start-up is measured with 0 calls and taken off.
# A benchmark, not a test. Usage: bsd_call_bench.sh <build dir> [calls]
set -eu
build=${1:?build dir}
calls=${2:-1000000}
. "$(dirname "$0")/worker_bench.sh"
per_call() { # label program calls what
    echo "$1: $(per_round "$2" "$3" "$4") ns per call over $3 calls"
}
per_call "ios getpid" bench_bsd "$calls" getpid
per_call "linux getpid" bench_bsd_linux "$calls" getpid
per_call "ios read 4 KiB" bench_bsd $((calls / 4)) read
per_call "linux read 4 KiB" bench_bsd_linux $((calls / 4)) read
per_call "ios kevent scan of 32" bench_bsd $((calls / 20)) kevent
