#!/usr/bin/env bash
# Block times in the real-time audio profile (128-frame periods at 44100 Hz): fxguest
# streams the impulse-response effect (1024 taps) on the worker's JIT under qemu-aarch64,
# STREAMS streams of BLOCKS blocks each, one block sent when the previous one came back.
# Prints, per stream, the median and worst block time (after the first block), the block
# where the worst happened, and the blocks over one period (2.9 ms) and over three times
# the stream's median. A benchmark, not a test: the figures are relative to the machine
# and its load (printed from /proc/loadavg).
#   rt_stream_bench.sh BUILD_DIR [STREAMS] [BLOCKS]
set -euo pipefail
build=${1:?build directory}
streams=${2:-10}
blocks=${3:-2000}
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
armhf="$build/cross/armhf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"
cp -r "$armhf/translator/tests/syscall_programs/SyscallSysroot/lib" "$root/lib"
cp /usr/arm-linux-gnueabihf/lib/libstdc++.so.6 "$root/lib/"
cp "$armhf/guest/fxguest/fxguest" "$armhf/guest/ir_adapter/orvex-veltrix-ir.so" "$root/"
echo "load: $(cat /proc/loadavg)"
python3 - "$root" "$worker" "$(command -v qemu-aarch64-static)" "$streams" "$blocks" <<'PY'
import math, os, socket, statistics, struct, subprocess, sys, time
root, worker, qemu, streams, blocks = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
taps = [int(round(32000 * math.exp(-0.004 * i) * math.cos(0.3 * i))) for i in range(1024)]
data = b''.join(struct.pack('<h', v) for v in taps)
head = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 44100, 88200, 2, 16)
open(root + '/ir.wav', 'wb').write(head + b'data' + struct.pack('<I', len(data)) + data)
frames = 128
period_ms = 1000.0 * frames / 44100

def header(kind, payload, message, seq):
    return (b'KOVA' + bytes([1, 0]) + struct.pack('<HHHI', 48, kind, 1, payload) + struct.pack('<QQQQ', 1, message, 0, seq))

def process(position, message, seq):
    samples = [0.5 * math.sin(0.031 * (position + i)) for i in range(frames)]
    p = bytearray(40)
    struct.pack_into('<QQ', p, 0, 7, position)
    struct.pack_into('<HBB', p, 24, frames, 1, 1)
    struct.pack_into('<I', p, 32, 4 * frames)
    p += b''.join(struct.pack('<f', s) for s in samples)
    return header(512, len(p), message, seq) + bytes(p)

def read_exact(s, n):
    b = b''
    while len(b) < n:
        k = s.recv(n - len(b))
        if not k:
            raise RuntimeError('stream closed')
        b += k
    return b

def read_frame(s):
    h = read_exact(s, 48)
    n = struct.unpack_from('<I', h, 12)[0]
    return h, read_exact(s, n) if n else b''

frames_out = [process(i * frames, 100 + i, i + 1) for i in range(blocks)]
sched = None
for n in range(streams):
    a, b = socket.socketpair()
    env = {k: v for k, v in os.environ.items() if not k.startswith(('TARVO_', 'ORVEX_NATIVE_ARM_'))}
    env.update(ORVEX_NATIVE_ARM_PERIOD_FRAMES='128', ORVEX_NATIVE_ARM_SAMPLE_RATE='44100', TARVO_STATS='1')
    args = [qemu, worker, '--sysroot', root, root + '/fxguest', 'stream', '--effect', '/orvex-veltrix-ir.so',
            '--sample-rate', '44100', '--channels', '1', '--block-frames', str(frames), '--timeout-ms', '600000',
            '--file', '0=/ir.wav']
    errp = root + '/err.txt'
    err = open(errp, 'w')
    p = subprocess.Popen(args, stdin=b, stdout=b, stderr=err, env=env)
    b.close()
    read_frame(a)  # readiness
    times = []
    for i in range(blocks):
        t0 = time.monotonic()
        a.sendall(frames_out[i])
        read_frame(a)
        times.append((time.monotonic() - t0) * 1000)
    a.sendall(header(0x7F00, 0, 99999, blocks + 1))
    try:
        read_frame(a)
    except RuntimeError:
        pass
    a.close()
    p.wait()
    err.close()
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
