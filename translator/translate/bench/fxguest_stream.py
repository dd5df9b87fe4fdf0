"""Driving fxguest's stream mode from the benchmarks: the impulse response file, the
stream's frames (48-byte header "KOVA", version 1.0, then the payload) and a worker
started on one end of a socket pair."""

import math
import os
import socket
import struct
import subprocess

FRAMES = 128


def write_ir(root):
    """A decaying 1024-tap impulse response, mono 16-bit at 44100 Hz, as root/ir.wav."""
    taps = [int(round(32000 * math.exp(-0.004 * i) * math.cos(0.3 * i))) for i in range(1024)]
    data = b''.join(struct.pack('<h', v) for v in taps)
    head = (b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' +
            struct.pack('<IHHIIHH', 16, 1, 1, 44100, 88200, 2, 16))
    with open(root + '/ir.wav', 'wb') as f:
        f.write(head + b'data' + struct.pack('<I', len(data)) + data)


def header(kind, payload, message, seq):
    return (b'KOVA' + bytes([1, 0]) + struct.pack('<HHHI', 48, kind, 1, payload) +
            struct.pack('<QQQQ', 1, message, 0, seq))


def process(position, message, seq):
    """A PROCESS frame of FRAMES samples of a sine, mono in and out."""
    samples = [0.5 * math.sin(0.031 * (position + i)) for i in range(FRAMES)]
    p = bytearray(40)
    struct.pack_into('<QQ', p, 0, 7, position)
    struct.pack_into('<HBB', p, 24, FRAMES, 1, 1)
    struct.pack_into('<I', p, 32, 4 * FRAMES)
    p += b''.join(struct.pack('<f', s) for s in samples)
    return header(512, len(p), message, seq) + bytes(p)


def stop(message, seq):
    return header(0x7F00, 0, message, seq)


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


def start(qemu, worker, root, env_extra, err_path, effect='/orvex-veltrix-ir.so', files=('0=/ir.wav',)):
    """The worker (under qemu, a command word or list) streaming an effect of root (by default the impulse-response effect with
    root/ir.wav); returns (process, socket, open standard error file). Worker and profile
    variables of the caller are left out."""
    a, b = socket.socketpair()
    env = {k: v for k, v in os.environ.items() if not k.startswith(('TARVO_', 'ORVEX_NATIVE_ARM_'))}
    env.update(env_extra)
    prefix = list(qemu) if isinstance(qemu, (list, tuple)) else [qemu]  # the emulator, maybe under a tool
    args = prefix + [worker, '--sysroot', root, root + '/fxguest', 'stream', '--effect', effect,
            '--sample-rate', '44100', '--channels', '1', '--block-frames', str(FRAMES), '--timeout-ms', '600000']
    for f in files:
        args += ['--file', f]
    err = open(err_path, 'w')
    p = subprocess.Popen(args, stdin=b, stdout=b, stderr=err, env=env)
    b.close()
    return p, a, err


def finish(p, a, err, message, seq):
    a.sendall(stop(message, seq))
    try:
        read_frame(a)
    except RuntimeError:
        pass
    a.close()
    p.wait()
    err.close()
