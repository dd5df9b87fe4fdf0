#!/usr/bin/env python3
"""Checks the worker's generated warm-up tables against the built guest images.

    check_hint_tables.py --tables <jit_hint_tables.c> --main <program> [--object <file>]...

Every image has a profile with its exact file size and SHA-256 (the program's also with
its text length as the translator's loader sees it); every hint lies on an aligned,
executable address of the image; and where the image keeps its symbols, every hint is
the start of an instruction in the instruction set that its bit 0 names (by the
disassembler). Exits 77 (skipped) when the tables or an image have not been built.
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'translate', 'jit', 'tools'))
import gen_hint_tables  # noqa: E402

SKIP = 77


def parse_tables(text):
    """{basename or 'main': (size, digest bytes, hint words, text length or None)}"""
    arrays = {m.group(1): [int(w, 16) for w in re.findall(r'0x([0-9a-f]{8})u', m.group(2))]
              for m in re.finditer(r'static const uint32_t (\w+)\[\] = \{(.*?)\};', text, re.S)}
    row = r'\{(\d+)u?, \{([^}]*)\}, (\w+), (\d+)u?\}'

    def profile(m):
        digest = bytes(int(b, 16) for b in re.findall(r'0x([0-9a-f]{2})', m.group(2)))
        hints = arrays.get(m.group(3), [])
        if len(hints) != int(m.group(4)):
            raise AssertionError(f'{m.group(3)}: count {m.group(4)} but {len(hints)} words')
        return int(m.group(1)), digest, hints

    out = {}
    m = re.search(r'orvex_guest_host_profile = ' + row, text)
    length = re.search(r'orvex_guest_host_text_length = (\d+)u', text)
    if m:
        out['main'] = profile(m) + (int(length.group(1)),)
    for m in re.finditer(row + r', /\* (\S+) \*/', text):
        out[m.group(5)] = profile(m) + (None,)
    return out


def instruction_starts(path):
    """{address: thumb} from the disassembler, or None without one."""
    objdump = shutil.which('arm-linux-gnueabihf-objdump')
    if not objdump:
        return None
    listing = subprocess.run([objdump, '-d', path], capture_output=True, text=True, check=True).stdout
    starts = {}
    for line in listing.splitlines():
        m = re.match(r'\s*([0-9a-f]+):\s+([0-9a-f]{4,8})( [0-9a-f]{4})?\s', line)
        if m:
            starts[int(m.group(1), 16)] = len(m.group(2)) == 4
    return starts


def check(path, prof, main):
    failures = []
    size, digest, hints, text_length = prof
    with open(path, 'rb') as f:
        data = f.read()
    if size != len(data) or digest != hashlib.sha256(data).digest():
        failures.append(f'{path}: the table lists {size} bytes and another digest than the built file')
    img = gen_hint_tables.ArmImage(path)
    if main:
        lo, hi = img.text_range()
        if text_length != hi - lo:
            failures.append(f'{path}: text length {text_length}, the image has {hi - lo}')
    starts = instruction_starts(path) if img.mapping else None
    for word in hints:
        thumb, offset = word & 1, word & ~1
        if main:
            addr = offset + img.load_page()
        else:
            seg = next((s for s in img.loads if s[0] <= offset < s[0] + s[2]), None)
            addr = offset - seg[0] + seg[1] if seg else -1
        if addr < 0 or not img.executable(addr) or addr & (1 if thumb else 3):
            failures.append(f'{path}: hint 0x{word:08x} is not an aligned executable address')
        elif starts is not None and starts.get(addr) != bool(thumb):
            failures.append(f'{path}: hint 0x{word:08x} is not the start of a{" Thumb" if thumb else "n A32"} instruction')
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tables', required=True)
    ap.add_argument('--main', required=True)
    ap.add_argument('--object', action='append', default=[])
    args = ap.parse_args()
    for path in [args.tables, args.main] + args.object:
        if not os.path.isfile(path):
            print(f'not built: {path}')
            return SKIP
    with open(args.tables, encoding='utf-8') as f:
        tables = parse_tables(f.read())
    failures = []
    for path, main in [(args.main, True)] + [(o, False) for o in args.object]:
        prof = tables.get('main' if main else os.path.basename(path))
        if prof is None:
            failures.append(f'{path}: no profile in {args.tables}')
            continue
        if not prof[2]:
            failures.append(f'{path}: its profile lists no hints')
        failures += check(path, prof, main)
    for line in failures[:40]:
        print(line)
    print(f'{len(failures)} problems in {len(tables)} profiles')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
