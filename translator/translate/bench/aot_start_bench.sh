#!/usr/bin/env bash
# Start-up with and without the translation cache: fxguest streaming the impulse-response
# effect on the worker's JIT under qemu-aarch64 (outside the real-time audio profile),
# timed from the worker's start to the first processed block it sends back. "cold": no
# cache file (automatic saving writes one at exit); "warm": the files the previous run
# saved before; "plain": no cache folder and no saving (nothing is hashed or read). Prints the median of RUNS runs of each, with the statistics of the last run. A
# benchmark, not a test.
#   aot_start_bench.sh BUILD_DIR [RUNS]
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
worker="$build/cross/aarch64/translator/runtime/orvex-native-arm-worker"
armhf="$build/cross/armhf"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root" "$work/cache"
cp -r "$armhf/translator/tests/syscall_programs/SyscallSysroot/lib" "$root/lib"
cp /usr/arm-linux-gnueabihf/lib/libstdc++.so.6 "$root/lib/"
cp "$armhf/guest/fxguest/fxguest" "$armhf/guest/ir_adapter/orvex-veltrix-ir.so" "$root/"
python3 - "$root" "$work" "$worker" "$(command -v qemu-aarch64-static)" "$runs" <<'PY'
import math, os, shutil, socket, statistics, struct, subprocess, sys, time
root, work, worker, qemu, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
taps = [int(round(32000 * math.exp(-0.004 * i) * math.cos(0.3 * i))) for i in range(1024)]
data = b''.join(struct.pack('<h', v) for v in taps)
head = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, 44100, 88200, 2, 16)
open(root + '/ir.wav', 'wb').write(head + b'data' + struct.pack('<I', len(data)) + data)
frames = 128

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

def one_run(cache, save=True):
    a, b = socket.socketpair()
    env = {k: v for k, v in os.environ.items() if not k.startswith(('TARVO_', 'ORVEX_NATIVE_ARM_'))}
    env.update(TARVO_CACHE=cache, TARVO_STATS='1')
    if save:
        env['TARVO_AUTO_AOT'] = '1'
    args = [qemu, worker, '--sysroot', root, root + '/fxguest', 'stream', '--effect', '/orvex-veltrix-ir.so',
            '--sample-rate', '44100', '--channels', '1', '--block-frames', str(frames), '--timeout-ms', '600000',
            '--file', '0=/ir.wav']
    err = open(work + '/err.txt', 'w')
    t0 = time.monotonic()
    p = subprocess.Popen(args, stdin=b, stdout=b, stderr=err, env=env)
    b.close()
    read_frame(a)  # readiness
    t_ready = time.monotonic()
    a.sendall(process(0, 100, 1))
    read_frame(a)
    t_first = time.monotonic()
    for i in range(1, 8):
        a.sendall(process(i * frames, 100 + i, i + 1))
        read_frame(a)
    a.sendall(header(0x7F00, 0, 200, 9))
    try:
        read_frame(a)
    except RuntimeError:
        pass
    a.close()
    p.wait()
    err.close()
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
for kind, (r, f, stats) in results.items():
    print('%s: ready %.0f ms, first processed block %.0f ms (median of %d)' % (kind, r, f, runs))
    for l in stats:
        print('   ', l[:160])
PY
