#!/usr/bin/env bash
# Start-up with and without the translation cache: fxguest streaming the impulse-response
# effect on the worker's JIT under qemu-aarch64 (outside the real-time audio profile),
# timed from the worker's start to the first processed block it sends back. "cold": no
# cache file (automatic saving writes one at exit); "warm": the files the previous run
# saved before; "plain": no cache folder and no saving (nothing is hashed or read). Prints the median of RUNS runs of each, with the statistics of the last run. A
# benchmark, not a test. The runs are pinned to CPU (default 1).
#   aot_start_bench.sh BUILD_DIR [RUNS] [CPU]
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
cpu=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$work/cache"
source "$here/bench_root.sh"
bench_root "$build/cross/armhf" "$root"
echo "load: $(cat /proc/loadavg), pinned to CPU $cpu"
PYTHONPATH="$here" taskset -c "$cpu" python3 - "$root" "$work" "$worker" "$(command -v qemu-aarch64-static)" "$runs" <<'PY'
import os, shutil, statistics, sys, time
import fxguest_stream as fs
root, work, worker, qemu, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
fs.write_ir(root)

def one_run(cache, save=True):
    env = {'TARVO_CACHE': cache, 'TARVO_STATS': '1'}
    if save:
        env['TARVO_AUTO_AOT'] = '1'
    t0 = time.monotonic()
    p, a, err = fs.start(qemu, worker, root, env, work + '/err.txt')
    fs.read_frame(a)  # readiness
    t_ready = time.monotonic()
    a.sendall(fs.process(0, 100, 1))
    fs.read_frame(a)
    t_first = time.monotonic()
    for i in range(1, 8):
        a.sendall(fs.process(i * fs.FRAMES, 100 + i, i + 1))
        fs.read_frame(a)
    fs.finish(p, a, err, 200, 9)
    stats = [l.strip() for l in open(work + '/err.txt') if "blocks_compiled" in l or "translation cache" in l]
    return (t_ready - t0) * 1000, (t_first - t0) * 1000, p.returncode, stats

kinds = ('plain', 'cold', 'warm')
times = {k: ([], [], None) for k in kinds}
one_run(work + '/warm')  # the files the warm runs find
for r in range(runs):  # interleaved, so that the machine's load falls on all alike
    for kind in kinds:
        cache = work + '/' + kind
        if kind == 'cold':
            shutil.rmtree(cache, ignore_errors=True)
            os.makedirs(cache)
        t_r, t_f, rc, stats = one_run(cache, kind != 'plain')
        if rc != 0:
            raise SystemExit('%s run failed with %d' % (kind, rc))
        times[kind][0].append(t_r)
        times[kind][1].append(t_f)
        times[kind] = (times[kind][0], times[kind][1], stats)
results = {k: (statistics.median(v[0]), statistics.median(v[1]), v[2]) for k, v in times.items()}

def instructions(kind):
    """x86 instructions of one run under qemu that stops as soon as it is ready (valgrind's
    cachegrind, no cache simulation): the load-independent figure of the start."""
    cache = work + '/' + kind
    if kind == 'cold':
        shutil.rmtree(cache, ignore_errors=True)
        os.makedirs(cache)
    env = {'TARVO_CACHE': cache}
    if kind != 'plain':
        env['TARVO_AUTO_AOT'] = '1'
    log = work + '/vg.txt'
    vg = ['valgrind', '--tool=cachegrind', '--cache-sim=no', '--cachegrind-out-file=/dev/null', '--log-file=' + log]
    p, a, err = fs.start(vg + [qemu], worker, root, env, work + '/err.txt')
    fs.read_frame(a)
    fs.finish(p, a, err, 200, 1)
    for l in open(log):
        if 'I   refs:' in l or 'I refs:' in l:
            return int(l.split(':')[1].replace(',', ''))
    return 0

have_valgrind = shutil.which('valgrind') is not None
for kind, (r, f, stats) in results.items():
    count = ', %.0f M instructions to readiness and exit' % (instructions(kind) / 1e6) if have_valgrind else ''
    print('%s: ready %.0f ms, first processed block %.0f ms (median of %d)%s' % (kind, r, f, runs, count))
    for l in stats:
        print('   ', l[:160])
PY
