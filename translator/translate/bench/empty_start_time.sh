#!/usr/bin/env bash
# Wall-clock time of an empty dynamic C program's start on the worker's JIT under
# qemu-aarch64, with no translation cache ("none") and with the cache its previous run saved
# ("warm"), against the program's arm64 build, all runs interleaved (none, warm, ... for each
# build directory given, then the arm64 build) so that the machine's load falls on all
# alike. Prints the median and the fastest of RUNS runs of each, with the load. A benchmark,
# not a test: the times depend on the machine and its load.
#   empty_start_time.sh RUNS BUILD_DIR [BUILD_DIR...]
set -euo pipefail
runs=${1:?runs}
shift
[ $# -ge 1 ] || { echo "empty_start_time: a build directory is needed" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
armhf_debs=${ORVEX_ARMHF_DEBS:-$HOME/.cache/orvex-armhf-debs}
arm64_debs=${ORVEX_ARM64_DEBS:-$HOME/.cache/orvex-arm64-debs}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root" root64="$work/root64"
source "$here/bench_root.sh"
bench_root "$1/cross/armhf" "$root"
bench_programs
workers=()
for b in "$@"; do workers+=("$(cd "$b" && pwd)/cross/aarch64/translator/runtime/orvex-native-arm-worker"); done
python3 - "$runs" "$root" "$root64" "$work" "${workers[@]}" <<'PY'
import os, statistics, subprocess, sys, time
runs, root, root64, work, workers = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
base = {k: v for k, v in os.environ.items() if not k.startswith(('TARVO_', 'ORVEX_NATIVE_ARM_'))}

def timed(argv, env):
    t0 = time.perf_counter()
    subprocess.run(argv, env=env, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t0

kinds = []
for i, w in enumerate(workers):
    cache = os.path.join(work, 'cache-%d' % i)  # each build its own: files carry the build's identity
    os.makedirs(cache)
    warm = dict(base, TARVO_CACHE=cache, TARVO_AUTO_AOT='1')
    argv = ['qemu-aarch64', w, '--sysroot', root, root + '/bin/empty']
    timed(argv, warm)  # writes the cache
    kinds += [('%s none' % w, argv, dict(base)), ('%s warm' % w, argv, warm)]
kinds.append(('arm64 build', ['qemu-aarch64', '-L', root64, '-E', 'LD_LIBRARY_PATH=/lib', root64 + '/bin/empty'],
              dict(base)))
times = {k[0]: [] for k in kinds}
load0 = open('/proc/loadavg').read().split()[:3]
for _ in range(runs):
    for name, argv, env in kinds:
        times[name].append(timed(argv, env))
print('load before %s, after %s' % (' '.join(load0), ' '.join(open('/proc/loadavg').read().split()[:3])))
for name, _, _ in kinds:
    v = times[name]
    print('%-90s median %7.1f ms, fastest %7.1f ms (%d runs)' % (name, statistics.median(v) * 1e3, min(v) * 1e3,
                                                                  len(v)))
PY
