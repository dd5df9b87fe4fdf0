#!/usr/bin/env python3
"""The hottest blocks of translated code, each host instruction with its execution count.

Reads what `insn_profile.sh BUILD --blocks WORKLOAD` keeps in its work folder: the plugin's
per-block counts (blocks-NAME.txt: "ADDR INSNS EXECUTIONS" per emulator block) and the
worker's map of its code cache at exit (map-NAME.txt, written through TARVO_JIT_DUMP: "B host
bytes guest_start guest_end thumb", "W host words...", "S host_start host_end guest_pc").
Prints the share of each class of host instruction over all counted blocks, then the N
hottest guest blocks with their host code disassembled (aarch64-linux-gnu-objdump) beside
each instruction's count and the guest pc it belongs to.

  jit_profile.py BLOCKS MAP [--top N] [--min-share PERCENT]
A benchmark aid, not a test: the counts do not depend on the machine's load.
"""
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys
import tempfile


def read_map(path):
    blocks, words, sides = [], {}, []
    with open(path) as f:
        for line in f:
            p = line.split()
            if not p:
                continue
            if p[0] == 'B':
                blocks.append((int(p[1], 16), int(p[2], 16), int(p[3], 16), int(p[4], 16), int(p[5])))
            elif p[0] == 'T':
                blocks.append((int(p[1], 16), int(p[2], 16), None, None, 0))
            elif p[0] == 'W':
                words[int(p[1], 16)] = [int(w, 16) for w in p[2:]]
            elif p[0] == 'S':
                sides.append((int(p[1], 16), int(p[2], 16), int(p[3], 16)))
    blocks.sort()
    sides.sort()
    return blocks, words, sides


def word_counts(path):
    counts = collections.Counter()
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) != 3:
                continue
            addr, n, execs = int(p[0], 16), int(p[1]), int(p[2])
            for k in range(n):
                counts[addr + 4 * k] += execs
    return counts


def disassemble(words, base):
    with tempfile.NamedTemporaryFile(suffix='.bin', delete=False) as t:
        for w in words:
            t.write(w.to_bytes(4, 'little'))
        name = t.name
    try:
        out = subprocess.run(['aarch64-linux-gnu-objdump', '-D', '-b', 'binary', '-m', 'aarch64',
                              '--adjust-vma=0x%x' % base, name], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=False).stdout.decode(errors='replace')
    finally:
        os.unlink(name)
    text = {}
    for line in out.splitlines():
        m = re.match(r'\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+(.*)$', line)
        if m:
            text[int(m.group(1), 16)] = m.group(2).strip()
    return text


CLASSES = [
    ('VFP context load/store', re.compile(r'^(ldr|str|ldp|stp)\s+[sdq]\d+,.*\[x19')),
    ('core context load/store', re.compile(r'^(ldr|str|ldp|stp|ldrb|strb|ldrh|strh)\s+[wx]\d+,.*\[x19')),
    ('VFP memory access', re.compile(r'^(ld|st)(r|ur|p|1|2|3|4)\w*\s+[sdqv]')),
    ('core memory access', re.compile(r'^(ld|st)\w*\s+[wx]')),
    ('branch', re.compile(r'^(b|bl|br|blr|ret|cbz|cbnz|tbz|tbnz)(\.\w+)?\b')),
    ('flags transfer', re.compile(r'^(mrs|msr|rmif|setf8|setf16|cfinv)\b')),
    ('FP move', re.compile(r'^(fmov|mov|ins|dup|umov|smov)\s+[sdqv]|^(fmov|umov|smov)\s+[wx]\d+, [sdv]')),
    ('floating point', re.compile(r'^f\w+|^(scvtf|ucvtf)\b|^[a-z]+\s+v\d+\.')),
    ('integer', re.compile(r'.')),
]


def class_of(text):
    for name, rx in CLASSES:
        if rx.search(text):
            return name
    return 'integer'


def main():
    p = argparse.ArgumentParser()
    p.add_argument('blocks')
    p.add_argument('map')
    p.add_argument('--top', type=int, default=12)
    p.add_argument('--min-share', type=float, default=0.0, help='leave out instructions below this share of the block')
    a = p.parse_args()
    blocks, words, sides = read_map(a.map)
    counts = word_counts(a.blocks)
    starts = [b[0] for b in blocks]
    side_starts = [s[0] for s in sides]
    per_block = collections.Counter()
    for addr, c in counts.items():
        i = bisect.bisect_right(starts, addr) - 1
        if i >= 0 and addr < blocks[i][0] + blocks[i][1]:
            per_block[i] += c
    total = sum(per_block.values())
    if not total:
        sys.exit('jit_profile: no counted instruction lies in a block of the map')
    classes = collections.Counter()
    texts = {}
    for i in per_block:
        host = blocks[i][0]
        texts[i] = disassemble(words.get(host, []), host)
        for addr, t in texts[i].items():
            classes[class_of(t)] += counts.get(addr, 0)
    print('counted %.2f M host instructions in %d blocks' % (total / 1e6, len(per_block)))
    for name, c in classes.most_common():
        print('  %-24s %6.1f %%' % (name, 100.0 * c / total))
    for i, c in per_block.most_common(a.top):
        host, size, gs, ge, thumb = blocks[i]
        what = 'trampoline' if gs is None else 'guest %08x-%08x %s' % (gs, ge, 'Thumb' if thumb else 'ARM')
        print('\n%s: %.2f M (%.1f %%), host %x, %d words' % (what, c / 1e6, 100.0 * c / total, host, size // 4))
        for addr in sorted(texts[i]):
            n = counts.get(addr, 0)
            if c and 100.0 * n / c < a.min_share:
                continue
            j = bisect.bisect_right(side_starts, addr) - 1
            gpc = '%08x' % sides[j][2] if j >= 0 and addr < sides[j][1] else ''
            print('  %12d  %8s  %s' % (n, gpc, texts[i][addr]))


if __name__ == '__main__':
    main()
