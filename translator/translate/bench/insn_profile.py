"""Instruction profile of programs run through the worker's JIT, against the same programs'
arm64 builds, by instructions executed (insn_count_plugin.c under qemu-user): for each
workload, in one run of this script,
- the guest ARM instructions the program executes (its armhf build under qemu-arm),
- the AArch64 instructions of the worker running it, split into translated code, the entry
  trampoline, and the worker's own code by source (dispatcher, translator, interpreter,
  runtime, personalities, C library), with its host system calls,
- the AArch64 instructions and system calls of the program's arm64 build.
insn_profile.sh sets up the programs and calls this; a benchmark, not a test.

  insn_profile.py --plugin SO --worker W --root R --root64 R64 --work DIR [--detail] [NAME...]
"""

import argparse
import bisect
import collections
import os
import re
import shutil
import subprocess
import sys

# name: (guest program and arguments, arm64 program and arguments, extra worker
# environment, note). Paths are inside the roots; '{cache}' is a cache folder of the run.
WORKLOADS = collections.OrderedDict([
    ('empty', ('/bin/empty', '/bin/empty', {}, 'an empty dynamic C program')),
    ('empty-warm', ('/bin/empty', '/bin/empty', {'TARVO_CACHE': '{cache}', 'TARVO_AUTO_AOT': '1'},
                    'the same with the translation cache its previous run saved')),
    ('lua', ('/bin/lua5.4 /loop.lua 1000000', '/bin/lua5.4 /loop.lua 1000000', {},
             "Debian's lua5.4, a loop of 1e6 iterations")),
    ('gzip', ('/bin/gzip -9 -c /text.txt', '/bin/gzip -9 -c /text.txt', {}, "Debian's gzip -9 of 4 MiB")),
    ('chorus', ('/bin/modulation 3000', '/bin/modulation 3000', {},
                'the chorus effect, scalar float C++ (sinf per voice per sample), 8 s of audio')),
    ('reverb', ('/bin/reverb 3000', '/bin/reverb 3000', {}, 'the reverb effect, 8 s of audio')),
    ('int-thumb', ('/bin/k_thumb 200', '/bin/k_a64 200', {}, 'the integer kernel (sha_kernel.c) as Thumb')),
    ('int-arm', ('/bin/k_arm 200', '/bin/k_a64 200', {}, 'the integer kernel as ARM')),
    ('neon', ('/bin/irb_armhf /ir.wav 2048', '/bin/irb_a64 /ir.wav 2048', {},
              "the impulse-response effect's NEON compute, 2048 blocks")),
])

CATEGORIES = ('dispatcher', 'translator', 'interpreter', 'runtime', 'personalities', 'C library')


def category_of(path):
    if not path or path.startswith('??'):
        return 'C library'
    if path.endswith('/translate/jit/jit_dispatch.c'):
        return 'dispatcher'
    if '/translate/jit/' in path:
        return 'translator'
    if '/translator/translate/' in path:
        return 'interpreter'
    if '/translator/runtime/' in path:
        return 'runtime'
    if '/translator/personalities/' in path:
        return 'personalities'
    return 'C library'


def syscall_names():
    names = {}
    for header in ('/usr/aarch64-linux-gnu/include/asm-generic/unistd.h',):
        try:
            text = open(header).read()
        except OSError:
            continue
        for m in re.finditer(r'#define __NR(?:3264)?_(\w+)\s+(\d+)', text):
            names.setdefault(int(m.group(2)), m.group(1))
    return names


class Program:
    """Symbols of an AArch64 ELF file and the source file of each."""

    def __init__(self, path, tools='aarch64-linux-gnu-'):
        self.path = path
        out = subprocess.run([tools + 'readelf', '-lW', path], capture_output=True, text=True).stdout
        self.exec_vaddr = 0
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 8 and f[0] == 'LOAD' and 'E' in f[6:-1]:
                self.exec_vaddr = int(f[2], 16)
                break
        syms = []
        out = subprocess.run([tools + 'nm', '-n', '--defined-only', path], capture_output=True, text=True).stdout
        for line in out.splitlines():
            f = line.split()
            if len(f) == 3 and f[1] in 'tTwWi':
                syms.append((int(f[0], 16), f[2]))
        self.starts = [s[0] for s in syms]
        self.names = [s[1] for s in syms]
        # the outermost frame of each address (-i lists the frames a function inlined first)
        self.files = []
        out = subprocess.run([tools + 'addr2line', '-a', '-i', '-e', path] + ['0x%x' % a for a in self.starts],
                             capture_output=True, text=True).stdout.splitlines() if syms else []
        for line in out:
            if line.startswith('0x'):
                self.files.append('')
            elif self.files:
                self.files[-1] = line.split(':')[0]
        self.files += [''] * (len(syms) - len(self.files))

    def symbol(self, vaddr):
        i = bisect.bisect_right(self.starts, vaddr) - 1
        return (self.names[i], self.files[i]) if i >= 0 else ('?', '')


def parse(path):
    r = {'total': 0, 'syscalls': 0, 'syscall': {}, 'start_code': 0, 'jit': [], 'code': []}
    for line in open(path):
        f = line.split()
        if f[0] in ('total', 'syscalls'):
            r[f[0]] = int(f[1])
        elif f[0] == 'syscall':
            r['syscall'][int(f[1])] = int(f[2])
        elif f[0] == 'start_code':
            r['start_code'] = int(f[1], 16)
        elif f[0] == 'jit':
            r['jit'].append((int(f[1], 16), int(f[2]), int(f[3])))
        elif f[0] == 'code':
            r['code'].append((int(f[1], 16), int(f[2])))
    return r


class Runner:
    def __init__(self, a):
        self.a = a
        self.qemu64 = shutil.which('qemu-aarch64')
        self.qemu32 = shutil.which('qemu-arm')
        if not self.qemu64 or not self.qemu32:
            raise SystemExit('insn_profile: qemu-aarch64 and qemu-arm of Debian\'s qemu-user are needed '
                             '(scripts/setup.sh installs them)')
        self.worker = Program(a.worker)
        self.sysnames = syscall_names()
        self.seq = 0

    def counted(self, qemu, cmd, env=None, jit=False, blocks=None):
        self.seq += 1
        out = os.path.join(self.a.work, 'count.%d' % self.seq)
        opts = 'out=' + out + (',jit=on' if jit else '') + (',blocks=' + blocks if blocks else '')
        run_env = {k: v for k, v in os.environ.items() if not k.startswith(('TARVO_', 'ORVEX_NATIVE_ARM_'))}
        run_env.update(env or {})
        argv = [qemu, '-plugin', self.a.plugin + ',' + opts] + cmd
        p = subprocess.run(argv, env=run_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if p.returncode != 0:
            raise SystemExit('insn_profile: %s exited with %d: %s' % (' '.join(cmd), p.returncode,
                                                                       p.stderr.decode(errors='replace')[-400:]))
        return parse(out), p.stdout

    def host_words(self, root, words):
        return [root + w if w.startswith('/') and os.path.exists(root + w) else w for w in words]

    def profile(self, name):
        guest, native, env, note = WORKLOADS[name]
        a = self.a
        cache = os.path.join(a.work, 'cache-' + name)
        env = {k: v.replace('{cache}', cache) for k, v in env.items()}
        g = guest.split()
        n = native.split()
        if '{cache}' in ''.join(WORKLOADS[name][2].values()):
            shutil.rmtree(cache, ignore_errors=True)
            os.makedirs(cache)
            self.counted(self.qemu64, [a.worker, '--sysroot', a.root, a.root + g[0]] + g[1:], env, jit=True)
        arm, arm_out = self.counted(self.qemu32, ['-L', a.root] + self.host_words(a.root, g))
        a64, a64_out = self.counted(self.qemu64, ['-L', a.root64, '-E', 'LD_LIBRARY_PATH=/lib'] +
                                    self.host_words(a.root64, n))
        blocks = os.path.join(a.work, 'blocks-' + name + '.txt') if a.blocks else None
        code_map = os.path.join(a.work, 'map-' + name + '.txt') if a.blocks else None
        jit_env = dict(env, TARVO_JIT_DUMP=code_map) if code_map else env
        jit, jit_out = self.counted(self.qemu64, [a.worker, '--sysroot', a.root, a.root + g[0]] + g[1:], jit_env,
                                    jit=True, blocks=blocks)
        timing = re.compile(rb'ns_per_block=[0-9]+')  # the NEON kernel's own clock
        if timing.sub(b'', jit_out) != timing.sub(b'', arm_out):
            print('  (%s: the output on the JIT differs from qemu-arm\'s)' % name)
        parts = collections.OrderedDict((k, 0) for k in ('translated', 'trampoline') + CATEGORIES + ('other',))
        for start, length, count in jit['jit']:
            parts['trampoline' if length <= 4096 else 'translated'] += count
        bias = jit['start_code'] - self.worker.exec_vaddr
        funcs = collections.Counter()
        for vaddr, count in jit['code']:
            off = vaddr - bias
            if off < 0 or off > self.worker.starts[-1] + 0x100000:
                parts['other'] += count
                continue
            sym, path = self.worker.symbol(off)
            parts[category_of(path)] += count
            funcs[(sym, category_of(path))] += count
        own = sum(parts[c] for c in CATEGORIES)
        m = lambda v: v / 1e6
        per = lambda v: v / arm['total'] if arm['total'] else 0.0
        print('%s: %s' % (name, note))
        print('  guest %.2f M ARM instructions, arm64 build %.2f M (guest/arm64 %.2f)' %
              (m(arm['total']), m(a64['total']), arm['total'] / max(1, a64['total'])))
        print('  JIT run %.2f M AArch64: translated %.2f M (%.2f per guest instruction), trampoline %.2f M '
              '(with it %.2f per guest instruction)' %
              (m(jit['total']), m(parts['translated']), per(parts['translated']), m(parts['trampoline']),
               per(parts['translated'] + parts['trampoline'])))
        print('  worker\'s own code %.2f M: %s%s' % (m(own), ', '.join('%s %.2f M' % (c, m(parts[c])) for c in CATEGORIES),
                                                 (', elsewhere %.2f M' % m(parts['other'])) if parts['other'] else ''))
        print('  arm64 build / JIT run %.3f; system calls: JIT run %d, arm64 build %d, guest under qemu-arm %d' %
              (a64['total'] / max(1, jit['total']), jit['syscalls'], a64['syscalls'], arm['syscalls']))
        if a.detail:
            print('  worker functions: ' + ', '.join('%s (%s) %.3f M' % (f, c, m(v)) for (f, c), v in funcs.most_common(a.top)))
            calls = sorted(jit['syscall'].items(), key=lambda kv: -kv[1])[:12]
            print('  worker system calls: ' + ', '.join('%s %d' % (self.sysnames.get(k, str(k)), v) for k, v in calls))
        if blocks:
            print('  blocks of translated code, most executed first: %s (code map %s; read both with '
                  'jit_profile.py)' % (blocks, code_map))
        sys.stdout.flush()
        return {'name': name, 'guest': arm['total'], 'arm64': a64['total'], 'jit': jit['total'], **parts,
                'own': own, 'syscalls': jit['syscalls'], 'syscalls64': a64['syscalls']}


def main():
    p = argparse.ArgumentParser()
    for o in ('--plugin', '--worker', '--root', '--root64', '--work'):
        p.add_argument(o, required=True)
    p.add_argument('--detail', action='store_true')
    p.add_argument('--top', type=int, default=12, help='functions listed with --detail')
    p.add_argument('--blocks', action='store_true', help='keep the per-block counts of translated code')
    p.add_argument('names', nargs='*')
    a = p.parse_args()
    names = a.names or list(WORKLOADS)
    for n in names:
        if n not in WORKLOADS:
            raise SystemExit('insn_profile: no workload %s (%s)' % (n, ', '.join(WORKLOADS)))
    r = Runner(a)
    rows = [r.profile(n) for n in names]
    print()
    print('%-11s %9s %9s %6s %9s %6s %6s %8s %8s %6s %6s' % ('workload', 'guest M', 'arm64 M', 'g/a64', 'JIT M',
                                                            'xl/g', '+tramp', 'own M', 'a64/JIT', 'sys', 'sys64'))
    for w in rows:
        g = max(1, w['guest'])
        print('%-11s %9.2f %9.2f %6.2f %9.2f %6.2f %6.2f %8.2f %8.3f %6d %6d' % (
            w['name'], w['guest'] / 1e6, w['arm64'] / 1e6, w['guest'] / max(1, w['arm64']), w['jit'] / 1e6,
            w['translated'] / g, (w['translated'] + w['trampoline']) / g, w['own'] / 1e6,
            w['arm64'] / max(1, w['jit']), w['syscalls'], w['syscalls64']))


if __name__ == '__main__':
    main()
