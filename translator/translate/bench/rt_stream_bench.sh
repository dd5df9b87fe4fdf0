#!/usr/bin/env bash
# Block times in the real-time audio profile (128-frame periods at 44100 Hz): fxguest
# streams an effect on the worker's JIT under qemu-aarch64, STREAMS streams of BLOCKS
# blocks each, one block sent when the previous one came back, for each of three effects:
# the impulse-response effect (1024 taps) and the two effects of guest/tests/effects that
# call libm (a chorus and a reverb, built -O2 -mthumb here). The worker runs pinned to CPU
# (default 1).
# Prints, per stream, the median and worst block time (after the first block), the block
# where the worst happened, and the blocks over one period (2.9 ms) and over three times
# the stream's median. A benchmark, not a test: the figures are relative to the machine
# and its load (printed from /proc/loadavg).
#   rt_stream_bench.sh BUILD_DIR [STREAMS] [BLOCKS] [CPU]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
streams=${2:-10}
blocks=${3:-2000}
cpu=${4:-1}
src=$(cd "$here/../../.." && pwd)
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
source "$here/bench_root.sh"
bench_root "$build/cross/armhf" "$root"
for fx in modulation reverb; do
  arm-linux-gnueabihf-g++ -O2 -mthumb -shared -fPIC -fvisibility=hidden -I"$src/guest/dsp" \
    -o "$root/$fx.so" "$src/guest/tests/effects/${fx}_effect.cpp"
done
echo "load: $(cat /proc/loadavg), pinned to CPU $cpu"
PYTHONPATH="$here" taskset -c "$cpu" python3 - "$root" "$worker" "$(command -v qemu-aarch64-static)" "$streams" "$blocks" <<'PY'
import statistics, sys, time
import fxguest_stream as fs
root, worker, qemu, streams, blocks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
fs.write_ir(root)
effects = (('impulse response', '/orvex-veltrix-ir.so', ('0=/ir.wav',)), ('chorus', '/modulation.so', ()),
           ('reverb', '/reverb.so', ()))
period_ms = 1000.0 * fs.FRAMES / 44100
frames_out = [fs.process(i * fs.FRAMES, 100 + i, i + 1) for i in range(blocks)]
sched = None
for fx_name, effect, files in effects:
  print(fx_name)
  for n in range(streams):
    errp = root + '/err.txt'
    p, a, err = fs.start(qemu, worker, root, {'ORVEX_NATIVE_ARM_PERIOD_FRAMES': '128',
                                              'ORVEX_NATIVE_ARM_SAMPLE_RATE': '44100', 'TARVO_STATS': '1'}, errp,
                         effect, files)
    fs.read_frame(a)  # readiness
    times = []
    for i in range(blocks):
        t0 = time.monotonic()
        a.sendall(frames_out[i])
        fs.read_frame(a)
        times.append((time.monotonic() - t0) * 1000)
    fs.finish(p, a, err, 99999, blocks + 1)
    lines = open(errp).read().splitlines()
    if sched is None:
        sched = [l for l in lines if 'scheduling' in l][:1]
    stat = [l for l in lines if l.startswith('[tarvo stats]')]
    rest = times[1:]
    med = statistics.median(rest)
    worst = max(rest)
    at = rest.index(worst) + 1
    over_period = sum(1 for t in rest if t > period_ms)
    over3 = [i + 1 for i, t in enumerate(rest) if t > 3 * med]
    print('stream %2d: first %.1f ms, median %.2f ms, worst %.1f ms at block %d, over the period %d, '
          'over 3x median %d %s' % (n, times[0], med, worst, at, over_period, len(over3), over3[:8]))
    if stat:
        compiled = [f for f in stat[0].split() if f.startswith('blocks_compiled=')]
        print('           ', compiled[0] if compiled else '')
for l in sched:
    print(l)
PY
